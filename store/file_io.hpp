#pragma once
// Whole-file reads and crash-safe whole-file writes. Errors are the system's own
// description of the cause, without the path.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vardel::store {

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Writes `content` to a new temporary file in the same directory, flushes it to disk
// and renames it over `path`, so that readers see the old content or the new one,
// never a part. On Linux the file is readable and writable by the owner only.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Creates the directory with every missing parent; directories created here are private
// to the user on Linux (0700).
std::expected<void, std::string> create_private_directories(const std::filesystem::path& path);

}  // namespace vardel::store
