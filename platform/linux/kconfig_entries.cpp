/*
 * Finds and replaces single entries in KConfig text without parsing the rest. The text is cut into
 * views of its lines, and a walk over them tracks whether the current header is the wanted group,
 * so a group that appears in several places is handled in each. Both the search and the
 * replacement recognise an entry through entry_key, which keeps them agreed on what counts as the
 * key.
 */
#include "platform/linux/kconfig_entries.hpp"

#include <cstddef>
#include <vector>

namespace vardel::platform::kconfig {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The lines without their line feeds; a final line feed ends the last line, it does
// not start another.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // "a\nb\n" gives "a" and "b": after the second line start is 4, the size, and the loop ends.
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_header(std::string_view line) { return trim(line).starts_with('['); }

// "[group]", maybe followed by flags such as "[$i]"; "[group][child]" is another group.
bool is_header_of(std::string_view line, std::string_view group) {
  auto text = trim(line);
  if (!text.starts_with('[') || !text.substr(1).starts_with(group) || !text.substr(1 + group.size()).starts_with(']')) {
    return false;
  }
  // Skips the name and its two brackets. For group "A", "[A][$i]" leaves "[$i]" and matches, while
  // "[A][B]" leaves "[B]" and does not.
  auto rest = text.substr(group.size() + 2);
  return rest.empty() || (rest.starts_with("[$") && rest.ends_with(']'));
}

struct EntryKey {
  std::string_view name;
  bool localized = false;
  bool flagged = false;
};

// The key of an entry line: the name before the first "[", then "[locale]" and
// "[$flags]" blocks. Headers, comments, blank lines and lines that are neither
// "key=value" nor a flagged key alone are no entries.
std::optional<EntryKey> entry_key(std::string_view line) {
  auto text = trim(line);
  if (text.empty() || text.starts_with('#') || text.starts_with('[')) return std::nullopt;
  const auto equals = text.find('=');
  // Without "=" the whole line is the key. Cutting at the first "=" keeps brackets in the value
  // from being taken for blocks.
  auto key = trim(text.substr(0, equals));
  const auto bracket = key.find('[');
  EntryKey entry{trim(key.substr(0, bracket))};
  auto blocks = bracket == std::string_view::npos ? std::string_view() : key.substr(bracket);
  // "key[de][$e]=x" passes twice: "[de]" sets localized, then "[$e]" sets flagged. An unclosed
  // block ends the scan.
  while (!blocks.empty() && blocks.front() == '[') {
    const auto close = blocks.find(']');
    if (close == std::string_view::npos) break;
    (blocks.substr(1).starts_with('$') ? entry.flagged : entry.localized) = true;
    blocks = trim(blocks.substr(close + 1));
  }
  if (equals == std::string_view::npos && !entry.flagged) return std::nullopt;
  return entry;
}

bool is_entry_of(std::string_view line, std::string_view key) {
  auto entry = entry_key(line);
  return entry && !entry->localized && entry->name == key;
}

}  // namespace

std::optional<std::string> flagged_entry_line(std::string_view text, std::string_view group, std::string_view key) {
  std::optional<std::string> found;
  bool inside = false;
  for (auto line : split_lines(text)) {
    if (is_header(line)) {
      inside = is_header_of(line, group);
    } else if (inside && is_entry_of(line, key)) {
      // Each later line of the key overrides the one before, so a plain last line clears a flagged
      // earlier one.
      found.reset();
      if (entry_key(line)->flagged) found.emplace(line);
    }
  }
  return found;
}

bool is_flagged_entry_line(std::string_view line, std::string_view key) {
  if (line.find('\n') != std::string_view::npos) return false;
  auto entry = entry_key(line);
  return entry && entry->flagged && !entry->localized && entry->name == key;
}

std::string with_entry_line(std::string_view text, std::string_view group, std::string_view key,
                            std::string_view line) {
  auto lines = split_lines(text);
  // Holds views into text and line, so both must outlive the joining below.
  std::vector<std::string_view> out;
  bool inside = false;
  bool placed = false;
  std::optional<std::size_t> group_end;  // where a new entry of the group would go in `out`
  for (auto current : lines) {
    if (is_header(current)) {
      inside = is_header_of(current, group);
      out.push_back(current);
      if (inside) group_end = out.size();
      continue;
    }
    if (inside && is_entry_of(current, key)) {
      // The first match is replaced and later ones are dropped, also those in a repeat of the
      // group.
      if (!placed) out.push_back(line);
      placed = true;
      continue;
    }
    out.push_back(current);
    // Blank lines do not move the mark. In "[A]", "x=1", "", "[B]" it stays at 2, so a new entry
    // lands after "x=1" and before the blank line.
    if (inside && !trim(current).empty()) group_end = out.size();
  }
  if (!placed && group_end) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(*group_end), line);
  } else if (!placed) {
    const std::string header = "[" + std::string(group) + "]";
    // A blank line sets the new group off, unless the text is empty or already ends in one.
    if (!out.empty() && !trim(out.back()).empty()) out.push_back({});
    std::string result;
    for (auto piece : out) (result += piece) += '\n';
    return result + header + "\n" + std::string(line) + "\n";
  }
  std::string result;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '\n';
    result += out[i];
  }
  // The loop puts line feeds only between lines, so the final one is added back just when the text
  // had it.
  if (text.ends_with('\n') || text.empty()) result += '\n';
  return result;
}

}  // namespace vardel::platform::kconfig
