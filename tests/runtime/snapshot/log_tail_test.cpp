/*
 * Checks how a log is split into lines and how its last lines are read back as text. Short inputs
 * are compared with literals, while long ones are compared with reference_tail, which works on the
 * whole text in memory. That reference relies on split_lines, so the literal table for split_lines
 * is what gives the later comparisons their worth.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/snapshot/log_tail.hpp"
#include "tests/support/files.hpp"
#include "tests/support/naming.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::runtime {
namespace {

using test_support::TempDir;
using test_support::write_file;

std::string numbered_lines(int count, std::string_view ending, std::size_t width = 0) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "line " + std::to_string(i) + std::string(width, 'x') + std::string(ending);
  }
  return text;
}

// The straightforward reading: whole file, split, keep the last lines.
std::string reference_tail(std::string_view text, std::size_t count) {
  // The pieces are views into the caller's text, which has to stay alive until the tail is built.
  auto lines = split_lines(text);
  // The sizes are unsigned, so 3 lines with a count of 40 must give 0 here rather than wrap around
  // in the subtraction.
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string tail;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) tail += '\n';
    tail += lines[i];
  }
  return tail;
}

// A final break ends the last line and does not open an empty one after it. A carriage return is
// dropped only directly before a newline, so "a\r" keeps it.
TEST(SplitLines, Table) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"a\r", {"a\r"}},
      {"\r\n\r\n", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
  EXPECT_EQ(last_line("x\nlast words\r\n"), "last words");
  EXPECT_EQ(last_line(""), std::nullopt);
}

struct TailCase {
  const char* label;
  std::string content;
  std::size_t count;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TailCase. Without it, failures would not show the label as the parameter.
void PrintTo(const TailCase& c, std::ostream* out) { *out << c.label; }

class LogTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(LogTail, Table) {
  TempDir temp;
  auto path = temp.path() / "helper.log";
  write_file(path, GetParam().content);
  EXPECT_EQ(read_log_tail(path, GetParam().count), GetParam().expected) << GetParam().label;
}

// Invalid UTF-8 inside the requested lines empties the whole result, even the good line "ok", but
// does no harm in front of them. For "a\n\n\n" and a count of 2, the last two lines are both empty
// and join to a single "\n".
INSTANTIATE_TEST_SUITE_P(
    Table, LogTail,
    ::testing::Values(
        TailCase{"100 lines keep the last 40", numbered_lines(100, "\n"), 40,
                 reference_tail(numbered_lines(100, "\n"), 40)},
        TailCase{"3 lines keep all", "one\ntwo\nthree\n", 40, "one\ntwo\nthree"},
        TailCase{"carriage returns belong to the break", numbered_lines(50, "\r\n"), 40,
                 reference_tail(numbered_lines(50, "\n"), 40)},
        TailCase{"no final break", "a\nb\nc", 2, "b\nc"},
        TailCase{"empty lines count", "a\n\n\n", 2, "\n"},
        TailCase{"empty file", "", 40, ""},
        TailCase{"only a break", "\n", 40, ""},
        TailCase{"invalid UTF-8 in the tail", "ok\nbad \xFF\n", 40, ""},
        TailCase{"invalid UTF-8 before the tail", "bad \xFF\n" + numbered_lines(3, "\n"), 3, "line 1\nline 2\nline 3"},
        TailCase{"multi-byte text", "\xC3\xA4\n\xE6\x97\xA5\n", 1, "\xE6\x97\xA5"},
        TailCase{"a surrogate is not UTF-8", "\xED\xA0\x80\n", 1, ""},
        TailCase{"count zero", "a\n", 0, ""}),
    vardel::test_support::CaseLabel());

// Lines longer than the first read and files much longer than the tail.
TEST(LogTail, AgreesWithTheWholeFileReadingAcrossChunkBoundaries) {
  TempDir temp;
  auto path = temp.path() / "share-s.log";
  // The row with 2 lines and no ending is really one line of 140012 bytes, since each part is
  // "line N" plus 70000 letters.
  struct Case {
    int lines;
    std::size_t width;
    std::size_t count;
    const char* ending;
  } cases[] = {{10, 20000, 3, "\n"}, {5000, 10, 40, "\n"}, {200, 300, 40, "\r\n"}, {2, 70000, 40, ""},
               {41, 8180, 40, "\n"},  {1, 16383, 1, "\n"}};
  for (const auto& c : cases) {
    std::string content = numbered_lines(c.lines, c.ending, c.width);
    write_file(path, content);
    EXPECT_EQ(read_log_tail(path, c.count), reference_tail(content, c.count)) << c.lines << "x" << c.width;
  }
}

// A log that cannot be read gives the same answer as an empty one, not an error.
TEST(LogTail, MissingFileGivesTheEmptyText) {
  TempDir temp;
  EXPECT_EQ(read_log_tail(temp.path() / "nothing.log", 40), "");
  EXPECT_EQ(read_log_tail(temp.path(), 40), "") << "a directory";
}

}  // namespace
}  // namespace vardel::runtime
