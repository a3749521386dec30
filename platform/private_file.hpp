#pragma once
// Files that only their owner may read.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vardel::platform {

// Writes the whole file, readable and writable by the current user alone from the moment
// it exists (mode 0600 on Linux; a symbolic link in its place is refused). The error is
// "failed to write " + path + ": " + cause.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace vardel::platform
