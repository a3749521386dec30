#pragma once
// Entries of a KConfig file (kioslaverc and the like) found and replaced as lines of
// text, for entries that KConfig's tools cannot read or write as they stand.
//
// The file is lines: "[Group]" headers (a header may carry flags such as "[$i]"
// after the name), "key=value" entries, blank lines and "#" comments. After the key
// an entry may carry a locale ("key[de]=") and flags ("key[$e]=": the value is
// expanded like a shell variable on every read; "key[$d]": deleted). Entries ahead of
// every header belong to no group.
#include <optional>
#include <string>
#include <string_view>

namespace vardel::platform::kconfig {

// The line of `key` (without a locale) in `group` when it carries flags, without its
// line feed; nothing when the entry is missing or plain. A key given twice counts by
// its last line, as KConfig reads it.
std::optional<std::string> flagged_entry_line(std::string_view text, std::string_view group, std::string_view key);

// Whether `line` is one entry line of `key` (without a locale) that carries flags, as
// flagged_entry_line answers it.
bool is_flagged_entry_line(std::string_view line, std::string_view key);

// The text with `line` as the only entry of `key` (without a locale) in `group`: in
// place of the key's first line there, or after the group's last entry, or in a new
// group at the end of the text. Every other line stays as it is.
std::string with_entry_line(std::string_view text, std::string_view group, std::string_view key,
                            std::string_view line);

}  // namespace vardel::platform::kconfig
