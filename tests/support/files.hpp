#pragma once
// Whole-file reads and writes for the tests, and paths of the build tree.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vardel::test_support {

// The whole file as bytes; the empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file's content with the bytes, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view text);
// How often the needle occurs in the file.
std::size_t count_in_file(const std::filesystem::path& path, std::string_view needle);

// A path as messages show it: with this platform's separators.
std::string native(const std::filesystem::path& path);

// A build-tree path as this platform spells it (Wine sees the Linux root as Z:).
std::filesystem::path native_build_path(const std::string& linux_path);

#if defined(_WIN32)
// Everything a pipe (or file) handle still gives until its end; the handle is a HANDLE.
std::string read_to_end(void* handle);
#endif

}  // namespace vardel::test_support
