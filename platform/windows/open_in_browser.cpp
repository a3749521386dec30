/*
 * Hands a file to the shell's "open" verb, so the program associated with its type shows it, and
 * turns the shell's result code into a message.
 */
#include "platform/open_in_browser.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/text.hpp"

namespace vardel::platform {

std::expected<void, std::string> open_in_browser(const std::filesystem::path& file) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Anything above 32 is success; below, an error code of its own kind.
  if (result <= 32) {
    // SE_ERR_NOASSOC is 31, which as a system error would read as a device failure.
    const std::string cause = result == SE_ERR_NOASSOC ? std::string{"no program is set to open it"}
                                                       : windows::error_message(static_cast<DWORD>(result));
    return std::unexpected("failed to open " + windows::narrow_lossy(file.native()) + " in the browser: " + cause);
  }
  return {};
}

}  // namespace vardel::platform
