#include "runtime/snapshot/log_tail.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "common/utf8.hpp"

namespace vardel::runtime {

namespace {

constexpr std::streamoff kFirstChunk = 8192;

// Reads the end of the file backwards, doubling the chunk, until the kept part holds
// `count` line feeds before the file's final one, or the whole file is read. Returns
// the bytes after the earliest of those line feeds. Nothing before `floor` is read.
std::optional<std::string> read_tail_bytes(std::ifstream& file, std::streamoff size, std::size_t count,
                                           std::streamoff floor) {
  std::string kept;  // bytes [start, size)
  std::streamoff start = size;
  std::streamoff chunk = kFirstChunk;
  std::size_t breaks = 0;
  while (start > floor) {
    std::streamoff length = std::min(chunk, start - floor);
    start -= length;
    std::string piece(static_cast<std::size_t>(length), '\0');
    file.seekg(start);
    if (!file.read(piece.data(), length)) return std::nullopt;
    // Count the line feeds of the new piece from its end; the file's last byte does not count.
    for (std::size_t i = piece.size(); i-- > 0;) {
      bool final_break = start + static_cast<std::streamoff>(i) == size - 1;
      if (piece[i] != '\n' || final_break) continue;
      if (++breaks == count) return piece.substr(i + 1) + kept;
    }
    kept = piece + kept;
    chunk = std::min<std::streamoff>(chunk * 2, 1 << 24);
  }
  return kept;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string read_log_tail(const std::filesystem::path& path, std::size_t count) { return read_log_tail(path, count, 0); }

std::string read_log_tail(const std::filesystem::path& path, std::size_t count, std::uint64_t from) {
  if (count == 0) return {};
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  file.seekg(0, std::ios::end);
  std::streamoff size = file.tellg();
  if (size <= 0) return {};
  auto floor = static_cast<std::streamoff>(from);
  if (floor > size) floor = 0;
  auto bytes = read_tail_bytes(file, size, count, floor);
  if (!bytes || !common::is_valid_utf8(*bytes)) return {};
  auto lines = split_lines(*bytes);
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string tail;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) tail.push_back('\n');
    tail.append(lines[i]);
  }
  return tail;
}

std::uint64_t log_size(const std::filesystem::path& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

std::optional<std::string> last_line(std::string_view tail) {
  auto lines = split_lines(tail);
  if (lines.empty()) return std::nullopt;
  return std::string(lines.back());
}

}  // namespace vardel::runtime
