/*
 * Returns the arguments as owned UTF-8 strings, with one implementation for Windows and one for
 * other platforms, chosen at compile time.
 */
#include "gateway/command_line.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

namespace vardel::gateway {

#if defined(_WIN32)

namespace {

std::string utf8_of(const wchar_t* text) {
  const int length = static_cast<int>(wcslen(text));
  // WideCharToMultiByte reports a zero input length as an error, so an empty argument is answered
  // here.
  if (length == 0) return {};
  // The first call only measures. As the length is passed explicitly, no terminating null is
  // counted or written.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If the command line cannot be split, argv is used in whatever encoding it has.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(utf8_of(wide[i]));
  // The pointer array and its strings are one allocation, so a single call frees them, after every
  // string has been copied.
  LocalFree(wide);
  return arguments;
}

#else

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

#endif

}  // namespace vardel::gateway
