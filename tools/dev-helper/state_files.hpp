#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vardel::dev_helper {

std::uint32_t current_process_id();

// {"http_port": N, "socks_port": M}
std::string listen_state_text(std::uint16_t http_port, std::uint16_t socks_port);

// Writes `text` to a temporary file beside `path` and renames it over `path`,
// so a reader sees either the old file, no file, or the whole new text.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path,
                                                         const std::string& text);

std::expected<void, std::string> write_pid_file(const std::filesystem::path& path, std::uint32_t pid);

std::expected<void, std::string> write_listen_state(const std::filesystem::path& path,
                                                    std::uint16_t http_port, std::uint16_t socks_port);

}  // namespace vardel::dev_helper
