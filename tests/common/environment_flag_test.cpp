/*
 * Runs one table of values through environment_flag_on. On are 1, true, yes and on, in upper,
 * lower or mixed case and with whitespace around them; the remaining rows, the unset one included,
 * are off.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/environment_flag.hpp"

namespace vardel::common {
namespace {

TEST(EnvironmentFlag, TrimmedAnyCaseOneTrueYesOn) {
  // The last row gives the length 2 explicitly to keep its NUL byte: "1" followed by NUL must be
  // off.
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {"1", true},          {"true", true},        {"yes", true},          {"on", true},
      {"ON", true},       {"TRUE", true},       {"Yes", true},         {"oN", true},           {" Yes ", true},
      {"\tTrue\n", true},   {" on", true},         {"\r\n1\v\f", true},    {std::nullopt, false},
      {"", false},          {" ", false},          {"0", false},           {"false", false},
      {"no", false},        {"off", false},        {"2", false},           {"01", false},
      {"y", false},         {"o n", false},        {"yes please", false},  {"+1", false},
      {std::string("1\0", 2), false},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value ? '"' + *c.value + '"' : "(unset)";
    EXPECT_EQ(environment_flag_on(c.value), c.on) << shown;
    // Repeats the check with a string_view; an unset value has no text to view.
    if (c.value) {
      EXPECT_EQ(environment_flag_on(std::string_view(*c.value)), c.on) << shown;
    }
  }
}

}  // namespace
}  // namespace vardel::common
