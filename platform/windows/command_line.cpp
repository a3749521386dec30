/*
 * Builds command lines that parse back into the same arguments, and reads this process's own.
 * Backslashes need care because they are literal unless a quote follows them.
 */
#include "platform/windows/command_line.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/text.hpp"

namespace vardel::platform::windows {

std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Doubles the pending backslashes and adds one to escape the quote: a\"b has one before its
      // quote, so three are written.
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

std::wstring build_command_line(std::wstring_view program, const std::vector<std::wstring>& arguments) {
  std::wstring line = quote_argument(program);
  for (const auto& argument : arguments) {
    line.push_back(L' ');
    line += quote_argument(argument);
  }
  return line;
}

std::vector<std::string> own_arguments() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> utf8;
  // Index 0 is the program. A failed parse gives a null array and so an empty list.
  for (int i = 1; arguments != nullptr && i < count; ++i) utf8.push_back(narrow_lossy(arguments[i]));
  LocalFree(arguments);
  return utf8;
}

}  // namespace vardel::platform::windows
