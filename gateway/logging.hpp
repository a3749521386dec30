#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vardel::gateway {

inline constexpr const char* logger_name = "vardel.desktop.gateway";
inline constexpr std::size_t log_max_bytes = 5242880;
inline constexpr std::size_t log_backups = 3;

// Attaches the rotating log file and the standard-error output to the gateway's
// logger; does nothing when the logger already has outputs. Creates the log
// file's directory with its missing parents.
std::expected<void, std::string> configure_logging(const std::filesystem::path& log_path);

// Records go nowhere until configure_logging has run. A failing write is dropped
// and never stops the caller.
void log_info(std::string_view message);
void log_warning(std::string_view message);

}  // namespace vardel::gateway
