/*
 * Byte-level text helpers that use no locale. UTF-8 checking rests on first_utf8_character, which
 * is_valid_utf8 applies from front to back; the Latin-1 and ASCII helpers work byte by byte, and
 * constant_time_equals serves for comparing secrets.
 */
#include "gateway/text.hpp"

#include <algorithm>
#include <cstdint>

namespace vardel::gateway {
namespace {

// Takes unsigned char because 0x85 and 0xA0 would be negative in a signed char and never match.
bool is_latin1_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
         c == 0xA0;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The lead byte gives the size and the top bits, and each continuation byte adds six more: E2 82
// AC starts with 2, becomes 0x82, then 0x20AC.
std::optional<Utf8Character> first_utf8_character(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return Utf8Character{1, lead};
  std::size_t size = 0;
  std::uint32_t code = 0;
  std::uint32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    size = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < size) return std::nullopt;
  for (std::size_t k = 1; k < size; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  // The bit patterns alone let these through: C0 AF decodes to 0x2F, below the two-byte minimum of
  // 0x80, and ED A0 80 to the surrogate 0xD800.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Utf8Character{size, code};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Plain ASCII runs need no decoding.
    if (static_cast<unsigned char>(bytes[0]) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    const auto character = first_utf8_character(bytes);
    if (!character) return false;
    bytes.remove_prefix(character->size);
  }
  return true;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto code = static_cast<unsigned char>(byte);
    if (code < 0x80) {
      out += byte;
    } else {
      // 0xE9 becomes C3 A9: the top two bits go here, the low six in the next byte.
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

std::string_view trim_latin1(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_latin1_space(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && is_latin1_space(static_cast<unsigned char>(text[end - 1]))) --end;
  // A view into the caller's bytes, empty when all of them are whitespace.
  return text.substr(begin, end - begin);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower_ascii);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Walk the longer text completely and fold every difference into one
  // accumulator; there is no early exit on content.
  const std::size_t length = std::max(a.size(), b.size());
  // Starting at 1 on unequal lengths matters because the shorter text is padded with zeros below:
  // "a" and "a" plus a zero byte would otherwise match.
  volatile unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference = static_cast<unsigned char>(difference | (x ^ y));
  }
  return difference == 0;
}

}  // namespace vardel::gateway
