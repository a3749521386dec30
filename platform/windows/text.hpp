#pragma once
// UTF-8 <-> UTF-16 and Windows error texts.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace vardel::platform::windows {

std::wstring widen(std::string_view utf8);
// Invalid UTF-16 (lone surrogates) becomes U+FFFD.
std::string narrow_lossy(std::wstring_view utf16);
// Nothing when the text is not valid UTF-16.
std::optional<std::string> narrow_strict(std::wstring_view utf16);
std::string error_message(DWORD code);
std::string last_error_message();

}  // namespace vardel::platform::windows
