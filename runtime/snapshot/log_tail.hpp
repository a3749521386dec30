#pragma once
// The last lines of a sidecar's log file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::runtime {

inline constexpr std::size_t kLogTailLines = 40;

// Lines split at line feeds (a carriage return before the line feed belongs to the
// break); a final line break starts no extra line; the empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// The last `count` lines joined with line feeds (no break after the last one).
// A missing or unreadable file, or a tail that is not valid UTF-8, gives the empty
// text. Reads backwards from the end only as far as those lines reach.
std::string read_log_tail(const std::filesystem::path& path, std::size_t count);

// The same for what was written after the first `from` bytes: a sidecar's own lines
// when `from` is the log's size at its launch (log_size). A log now shorter than
// `from` was replaced: all of it counts.
std::string read_log_tail(const std::filesystem::path& path, std::size_t count, std::uint64_t from);

// The log's size in bytes; 0 when it is missing or cannot be read.
std::uint64_t log_size(const std::filesystem::path& path);

// The final line of a tail; nothing when the tail has no line.
std::optional<std::string> last_line(std::string_view tail);

}  // namespace vardel::runtime
