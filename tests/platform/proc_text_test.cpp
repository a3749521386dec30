// Reading /proc's stat and cmdline texts: pure tables that run on every platform.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/proc_text.hpp"

namespace vardel::platform {
namespace {

// Feeds fixed texts to the parsers of /proc's stat and cmdline, so no process is needed. Fields of
// stat are counted from the last ")", because the command name before it may itself contain spaces
// and parentheses. Text without a parenthesis counts as an ended process and yields no parent.
TEST(ProcStat, TheStateIsCountedAfterTheLastParenthesis) {
  struct Case {
    const char* name;
    std::string stat;
    bool ended;
  } cases[] = {
      // The command name may hold anything but NUL: here "a) (b c".
      {"running, odd name", "4242 (a) (b c) S 1 4242 4242 0 -1 4194560 150 0 0 0 1 2 0 0 20 0 1 0 123456", false},
      {"zombie", "7 (x) Z 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99 0 0", true},
      {"dead", "7 (x) X 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99 0 0", true},
      {"a name ending in Z", "7 (Z) S 1 7", false},
      {"no parenthesis", "7 x S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(stat_says_ended(c.stat), c.ended) << c.name;
}

TEST(ProcStat, TheParentIsTheFieldAfterTheState) {
  EXPECT_EQ(parent_from_stat("4242 (a) (b c) S 17 4242 4242 0 -1"), 17);
  // A parent of 0 is a real answer, distinct from the nullopt given for a missing or non-numeric
  // field.
  EXPECT_EQ(parent_from_stat("1 (init) S 0 1 1"), 0);
  EXPECT_EQ(parent_from_stat("7 (x) S"), std::nullopt);
  EXPECT_EQ(parent_from_stat("7 (x) S y"), std::nullopt);
  EXPECT_EQ(parent_from_stat("7 x S 1"), std::nullopt);
}

TEST(ProcCmdline, ArgumentsEndInNulBytes) {
  using Arguments = std::vector<std::string>;
  // The length is passed because a plain literal would stop at the first NUL. The three arguments
  // take 2 + 9 + 15 = 26 bytes.
  EXPECT_EQ(arguments_from_command_line(std::string("a\0--config\0/r/helper.json\0", 26)),
            (Arguments{"a", "--config", "/r/helper.json"}));
  EXPECT_EQ(arguments_from_command_line(std::string("a\0b", 3)), (Arguments{"a", "b"}));
  // Two NULs in a row enclose an empty argument, which must keep its place.
  EXPECT_EQ(arguments_from_command_line(std::string("a\0\0b\0", 5)), (Arguments{"a", "", "b"}));
  EXPECT_EQ(arguments_from_command_line(""), Arguments{});
}

}  // namespace
}  // namespace vardel::platform
