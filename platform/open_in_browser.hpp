#pragma once
// Hands a file to the user's default browser.
#include <expected>
#include <filesystem>
#include <string>

namespace vardel::platform {

// Opens the file as the desktop opens it when the user clicks it (xdg-open on Linux,
// ShellExecuteW on Windows) and returns without waiting for the browser.
std::expected<void, std::string> open_in_browser(const std::filesystem::path& file);

}  // namespace vardel::platform
