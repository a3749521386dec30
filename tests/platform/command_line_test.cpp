// Command-line quoting for CreateProcessW, checked against the C runtime's rules.
#include <gtest/gtest.h>

#include "platform/windows/command_line.hpp"

namespace vardel::platform::windows {
namespace {

// Checks quote_argument one argument at a time: text without blanks or quotes stays bare, and an
// empty argument becomes a pair of quotes so that it is not lost.
TEST(CommandLine, QuotesEachArgumentByTheRuntimeRules) {
  struct Case {
    std::wstring argument;
    std::wstring quoted;
  } cases[] = {
      {L"plain", L"plain"},
      {L"C:\\dir\\file.json", L"C:\\dir\\file.json"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"dir with space\\", L"\"dir with space\\\\\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"\\\\server\\share", L"\\\\server\\share"},
  };
  // Backslashes are doubled only in front of a quote: the two in a\\"b become four, and a fifth
  // escapes the quote, while \\server\share stays as it is.
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.argument), c.quoted);
}

// The program is quoted by the same rule as the arguments.
TEST(CommandLine, JoinsProgramAndArguments) {
  EXPECT_EQ(build_command_line(L"C:\\Program Files\\Vardel\\vardel-helper.exe", {L"--config", L"C:\\a b\\helper.json"}),
            L"\"C:\\Program Files\\Vardel\\vardel-helper.exe\" --config \"C:\\a b\\helper.json\"");
  EXPECT_EQ(build_command_line(L"netstat", {L"-ano", L"-p", L"tcp"}), L"netstat -ano -p tcp");
  EXPECT_EQ(build_command_line(L"tasklist", {L"/FI", L"PID eq 4321", L"/FO", L"CSV", L"/NH"}),
            L"tasklist /FI \"PID eq 4321\" /FO CSV /NH");
}

}  // namespace
}  // namespace vardel::platform::windows
