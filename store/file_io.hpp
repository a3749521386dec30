#pragma once
// Whole-file reads and crash-safe whole-file writes. Errors are the system's own
// description of the cause, without the path.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vardel::store {

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Writes `content` to a new temporary file in the same directory (named after the
// file, the writer's process id and a counter: "NAME.PID.N.tmp"), flushes it to disk
// and renames it over `path`, so that readers see the old content or the new one,
// never a part. On Linux the file is readable and writable by the owner only.
// After a successful save the temporary files of that file left by writers that no
// longer run (killed mid-save) are removed; those of running writers stay.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content);

// The process id in the name of a temporary file of `target_file_name`
// ("NAME.PID.N.tmp"); nothing for any other name.
std::optional<std::uint32_t> temporary_file_writer(std::string_view file_name, std::string_view target_file_name);

// Creates the directory with every missing parent; directories created here are private
// to the user on Linux (0700).
std::expected<void, std::string> create_private_directories(const std::filesystem::path& path);

}  // namespace vardel::store
