#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vardel::gateway {

// Paths travel as UTF-8 text (in the configuration, on the command line, in
// messages) and are converted explicitly, never through the C locale or an ANSI
// code page. On Linux both directions keep the bytes.
std::expected<std::filesystem::path, std::string> path_from_utf8(std::string_view text);
std::string utf8_from_path(const std::filesystem::path& path);

}  // namespace vardel::gateway
