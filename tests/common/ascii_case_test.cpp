#include <gtest/gtest.h>

#include <string>

#include "common/ascii_case.hpp"

namespace vardel::common {
namespace {

TEST(AsciiCase, LowercaseChangesOnlyAsciiCapitals) {
  struct Case {
    std::string text;
    std::string lower;
  } cases[] = {
      {"", ""},
      {"HeLLo-123", "hello-123"},
      {"AZaz", "azaz"},
      {"@[`{", "@[`{"},                    // the neighbours of both letter ranges
      {"\xC3\x84\xC3\x96", "\xC3\x84\xC3\x96"},  // "ÄÖ": UTF-8 bytes stay
      {"\xC0\xDE", "\xC0\xDE"},            // capitals of Latin-1 stay too
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_lowercase(c.text), c.lower) << c.text;
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('q'), 'q');
}

TEST(AsciiCase, ComparisonsIgnoreOnlyAsciiCase) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
    bool a_starts_with_b;
  } cases[] = {
      {"", "", true, true},
      {"KDE", "kde", true, true},
      {"LISTENING", "listening", true, true},
      {"kde", "KDEx", false, false},
      {"Proxy-Authorization", "proxy-", false, true},
      {"Pro", "proxy-", false, false},
      {"x", "", false, true},
      {"\xC3\x84", "\xC3\xA4", false, false},  // "Ä" and "ä": not ASCII
      {"[", "{", false, false},                // 0x5B and 0x7B differ by the case bit only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(starts_with_ignoring_ascii_case(c.a, c.b), c.a_starts_with_b) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace vardel::common
