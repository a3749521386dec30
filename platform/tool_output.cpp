/*
 * Turns console text into values in two layers. Lines, fields and trimmed text are cut as views
 * into the caller's buffer, which must outlive them; on top of these, the readers at the end pick
 * out pids, an image name or a yes/no answer and return copies. Trimming and field splitting walk
 * the text character by character, so that whitespace of several bytes is recognised and no
 * character is cut in half. No state is kept between calls.
 */
#include "platform/tool_output.hpp"

#include <algorithm>

#include "common/ascii_case.hpp"
#include "common/integer.hpp"
#include "common/utf8.hpp"

namespace vardel::platform {
namespace {

// Length of the valid UTF-8 sequence at the start of bytes, or the length of the
// longest prefix that could still have begun one (at least 1) as a negative number.
int sequence_length(std::string_view bytes) { return common::utf8_sequence_length(bytes); }

// Joins the payload bits of a sequence without checking them, so length must come from
// character_length at the same position: any other value could read past the end of text.
char32_t decode_at(std::string_view text, std::size_t position, int length) {
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[position + i])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the character at position, treating an invalid byte as a character of its own.
int character_length(std::string_view text, std::size_t position) {
  int length = sequence_length(text.substr(position));
  // An invalid byte counts as one character, so each loop that steps by this length moves forward
  // and ends.
  return length > 0 ? length : 1;
}

bool whitespace_at(std::string_view text, std::size_t position, int length) {
  // The second test matters for stray bytes: a lone 0xA0 is invalid UTF-8, yet decoded with length
  // 1 it would look like the no-break space U+00A0. It stays text.
  return is_unicode_whitespace(decode_at(text, position, length)) && sequence_length(text.substr(position)) > 0;
}

}  // namespace

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // The loop ends once nothing is left, so a final line feed adds no empty line: "a\r\nb\n" gives
  // "a" and "b", while "a\n\nb" keeps its empty middle line.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    int length = character_length(text, begin);
    if (!whitespace_at(text, begin, length)) break;
    begin += static_cast<std::size_t>(length);
  }
  std::size_t end = begin;
  // A character's length can only be told from its first byte, so the tail is found by scanning
  // forwards, with end moving past each character that is not whitespace. For " a b " begin is 1
  // and end goes to 2, then 4, leaving "a b". Text of whitespace only leaves begin and end at its
  // size, an empty result.
  for (std::size_t position = begin; position < text.size();) {
    int length = character_length(text, position);
    position += static_cast<std::size_t>(length);
    if (!whitespace_at(text, position - static_cast<std::size_t>(length), length)) end = position;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> fields;
  // npos means that the scan is between fields; any other value is where the current field began.
  std::size_t field_start = std::string_view::npos;
  std::size_t position = 0;
  while (position < text.size()) {
    int length = character_length(text, position);
    bool space = whitespace_at(text, position, length);
    if (space && field_start != std::string_view::npos) {
      fields.push_back(text.substr(field_start, position - field_start));
      field_start = std::string_view::npos;
    } else if (!space && field_start == std::string_view::npos) {
      field_start = position;
    }
    position += static_cast<std::size_t>(length);
  }
  // A field that runs to the end of the text has no whitespace after it to close it.
  if (field_start != std::string_view::npos) fields.push_back(text.substr(field_start));
  return fields;
}

std::vector<std::uint32_t> listening_pids_from_netstat(std::string_view output,
                                                       std::span<const std::uint16_t> ports) {
  std::vector<std::uint32_t> pids;
  for (std::string_view line : lines_of(output)) {
    auto fields = split_whitespace(line);
    if (fields.size() < 5 || !common::equals_ignoring_ascii_case(fields[0], "tcp") ||
        !common::equals_ignoring_ascii_case(fields[3], "LISTENING")) {
      continue;
    }
    std::string_view local = fields[1];
    // The last colon, because an IPv6 address has colons of its own, as in "[::]:8080".
    std::size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto port = common::parse_integer<std::uint16_t>(trim_whitespace(local.substr(colon + 1)));
    if (!port || std::find(ports.begin(), ports.end(), *port) == ports.end()) continue;
    auto pid = common::parse_integer<std::uint32_t>(trim_whitespace(fields[4]));
    if (pid && std::find(pids.begin(), pids.end(), *pid) == pids.end()) pids.push_back(*pid);
  }
  return pids;
}

std::optional<std::string> image_name_from_tasklist(std::string_view output) {
  auto lines = lines_of(output);
  if (lines.empty()) return std::nullopt;
  std::string_view first = trim_whitespace(lines.front());
  // With no matching task, tasklist prints a message starting with "INFO:" instead of a CSV row.
  if (first.empty() || first.starts_with("INFO:")) return std::nullopt;
  while (first.starts_with('"')) first.remove_prefix(1);
  while (first.ends_with('"')) first.remove_suffix(1);
  // The row's outer quotes are gone by now, so "Notepad.exe","1234","Console" has become
  // Notepad.exe","1234","Console, and the first quote-comma-quote ends the name. A comma inside
  // the name does not cut it.
  if (std::size_t cut = first.find("\",\""); cut != std::string_view::npos) first = first.substr(0, cut);
  first = trim_whitespace(first);
  if (first.empty()) return std::nullopt;
  return common::ascii_lowercase(first);
}

bool elevation_answer_is_true(std::string_view output) {
  std::string_view answer = trim_whitespace(output);
  return common::equals_ignoring_ascii_case(answer, "true");
}

}  // namespace vardel::platform
