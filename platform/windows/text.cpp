/*
 * Converts between UTF-8 and UTF-16 and turns Windows error codes into text. Each conversion calls
 * the system twice, first for the length and then to fill a string of that size. Lengths are
 * passed explicitly, so no terminator is needed or counted.
 */
#include "platform/windows/text.hpp"

namespace vardel::platform::windows {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

namespace {
std::optional<std::string> narrow(std::wstring_view utf16, DWORD flags) {
  // Answered first because the system call rejects a zero length, and empty text would then look
  // like invalid text.
  if (utf16.empty()) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, flags, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (size == 0) return std::nullopt;
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, flags, utf16.data(), static_cast<int>(utf16.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}
}  // namespace

std::string narrow_lossy(std::wstring_view utf16) { return narrow(utf16, 0).value_or(std::string()); }

std::optional<std::string> narrow_strict(std::wstring_view utf16) {
  return narrow(utf16, WC_ERR_INVALID_CHARS);
}

std::string error_message(DWORD code) {
  LPWSTR buffer = nullptr;
  // The system allocates the text and stores its address through the cast pointer, hence the
  // LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
  // passed for them.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) {
    text = narrow_lossy(std::wstring_view(buffer, length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  LocalFree(buffer);
  // On an English system code 5 gives "Access is denied. (os error 5)"; a code without a text
  // falls back to its number.
  if (text.empty()) text = "error " + std::to_string(code);
  return text + " (os error " + std::to_string(code) + ")";
}

// Has to run right after the failing call, before another one replaces the thread's last error.
std::string last_error_message() { return error_message(GetLastError()); }

}  // namespace vardel::platform::windows
