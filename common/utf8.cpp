/*
 * Walks UTF-8 one sequence at a time: a single scanner returns a positive length for a valid
 * sequence and a negative one for bytes to skip, and both the validator and the lossy decoder
 * advance by it. It never returns zero, so their loops always end. It reads the first byte
 * unchecked, so they call it only while bytes remain.
 */
#include "common/utf8.hpp"

namespace vardel::common {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

int utf8_sequence_length(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  int needed = 0;
  // These bounds apply to the second byte only. Narrowing them refuses overlong forms (after E0
  // and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead == 0xE0) {
    needed = 2, low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    needed = 2;
  } else if (lead == 0xED) {
    needed = 2, high = 0x9F;
  } else if (lead == 0xF0) {
    needed = 3, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    needed = 3;
  } else if (lead == 0xF4) {
    needed = 3, high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= needed; ++i) {
    // The result counts the bytes that were still good: E2 82 at the end of input gives -2, E2 28
    // gives -1.
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    unsigned char next = byte(static_cast<std::size_t>(i));
    if (i == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return -i;
  }
  return needed + 1;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t position = 0;
  while (position < bytes.size()) {
    int length = utf8_sequence_length(bytes.substr(position));
    if (length < 0) return false;
    position += static_cast<std::size_t>(length);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t position = 0;
  while (position < bytes.size()) {
    int length = utf8_sequence_length(bytes.substr(position));
    if (length > 0) {
      text.append(bytes.substr(position, static_cast<std::size_t>(length)));
      position += static_cast<std::size_t>(length);
    } else {
      // One replacement stands for the whole bad prefix, and the byte that broke it is read again:
      // E2 82 41 becomes U+FFFD and "A".
      text.append(kReplacement);
      position += static_cast<std::size_t>(-length);
    }
  }
  return text;
}

}  // namespace vardel::common
