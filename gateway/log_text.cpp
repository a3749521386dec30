/*
 * Turns arbitrary bytes into one-line log text by escaping control characters and undecodable
 * bytes. The two UTF-8 functions share escaped_utf8 and differ only in the length limit, while
 * loggable_latin1 takes each byte as one character and converts it to UTF-8.
 */
#include "gateway/log_text.hpp"

#include <cstdint>
#include <limits>

#include "gateway/text.hpp"

namespace vardel::gateway {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

bool is_control(std::uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

void append_escape(std::string& out, std::uint32_t code) {
  switch (code) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      // Two digits suffice, since callers pass only control codes and single bytes, all below
      // 0x100: 0x1B becomes \x1b.
      out += "\\x";
      out += hex_digits[(code >> 4) & 0xF];
      out += hex_digits[code & 0xF];
  }
}

// Byte 0xE9, for example, becomes the two bytes 0xC3 0xA9.
void append_latin1_as_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else {
    // Only Latin-1 characters come here.
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Escapes as loggable_utf8 does; once the next character would take the text past
// `limit` bytes, the cut mark ends it instead.
std::string escaped_utf8(std::string_view utf8, std::size_t limit) {
  std::string out;
  std::string piece;
  while (!utf8.empty()) {
    piece.clear();
    const auto character = first_utf8_character(utf8);
    // An undecodable byte is taken alone, so decoding resumes at the very next one.
    const std::size_t taken = character ? character->size : 1;
    if (!character) {
      append_escape(piece, static_cast<unsigned char>(utf8[0]));
    } else if (is_control(character->code)) {
      append_escape(piece, character->code);
    } else {
      piece.assign(utf8.substr(0, taken));
    }
    // Pieces are added whole, so a cut never splits a character or an escape; the mark comes on
    // top of the limit.
    if (out.size() + piece.size() > limit) {
      out += logged_name_cut_mark;
      return out;
    }
    out += piece;
    utf8.remove_prefix(taken);
  }
  return out;
}

}  // namespace

std::string loggable_utf8(std::string_view utf8) {
  return escaped_utf8(utf8, std::numeric_limits<std::size_t>::max());
}

std::string loggable_user_name(std::string_view utf8) { return escaped_utf8(utf8, logged_name_limit); }

std::string loggable_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char byte : bytes) {
    const auto code = static_cast<unsigned char>(byte);
    if (is_control(code)) {
      append_escape(out, code);
    } else {
      append_latin1_as_utf8(out, code);
    }
  }
  return out;
}

}  // namespace vardel::gateway
