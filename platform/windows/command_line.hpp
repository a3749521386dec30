#pragma once
// Command lines for CreateProcessW, quoted so that the C runtime's parser gives the
// child back exactly the arguments we passed.
#include <string>
#include <string_view>
#include <vector>

namespace vardel::platform::windows {

// One argument in the C runtime's quoting: unchanged when it is non-empty and has
// no space, tab, line break or quote; otherwise enclosed in quotes, with each quote
// escaped and the backslashes before a quote (or before the closing quote) doubled.
std::wstring quote_argument(std::wstring_view argument);

// The program followed by each argument, each quoted as above, separated by spaces.
std::wstring build_command_line(std::wstring_view program, const std::vector<std::wstring>& arguments);

// This process's own arguments after the program, from its UTF-16 command line
// (CommandLineToArgvW), as UTF-8; text that is not valid UTF-16 gets U+FFFD.
std::vector<std::string> own_arguments();

}  // namespace vardel::platform::windows
