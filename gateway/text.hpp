#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardel::gateway {

struct Utf8Character {
  std::size_t size;  // bytes
  std::uint32_t code;
};

// The well-formed UTF-8 character at the front of `text` (no overlong form, no
// surrogate, nothing above U+10FFFF); nothing when its first bytes form none.
std::optional<Utf8Character> first_utf8_character(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Each byte read as one ISO-8859-1 character, written as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// Strips the whitespace characters of a Latin-1 text from both ends
// (space, \t \n \v \f \r, \x1c-\x1f, \x85 and \xa0).
std::string_view trim_latin1(std::string_view text);

// ASCII lower-casing; other bytes are left as they are.
std::string to_lower_ascii(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Compares two secrets in time that depends only on their lengths, never on
// where the first differing byte sits.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace vardel::gateway
