#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace vardel::test_support {

// The whole file as bytes; the empty text when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// Replaces the file's content with the bytes.
void write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace vardel::test_support
