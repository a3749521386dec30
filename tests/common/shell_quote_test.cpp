// Quoting a path as one word for a POSIX shell.
#include "common/shell_quote.hpp"

#include <gtest/gtest.h>

namespace vardel::common {
namespace {

struct QuoteCase {
  const char* text;
  const char* quoted;
};

class ShellQuoting : public testing::TestWithParam<QuoteCase> {};

TEST_P(ShellQuoting, MakesOneWordOfAnyPath) { EXPECT_EQ(shell_quoted(GetParam().text), GetParam().quoted); }

// Nothing can be escaped inside single quotes, so the quote in o'brien closes the word, adds \'
// and opens it again: 'o'\''brien'. The $(...) stays plain text, and an empty path becomes '' so
// that it still counts as a word.
INSTANTIATE_TEST_SUITE_P(Cases, ShellQuoting,
                         testing::Values(QuoteCase{"/usr/lib/vardel/vardel-tunnel", "'/usr/lib/vardel/vardel-tunnel'"},
                                         QuoteCase{"/opt/My Apps/vardel-tunnel", "'/opt/My Apps/vardel-tunnel'"},
                                         QuoteCase{"/home/o'brien/$(rm -rf)/x", "'/home/o'\\''brien/$(rm -rf)/x'"},
                                         QuoteCase{"", "''"}));

}  // namespace
}  // namespace vardel::common
