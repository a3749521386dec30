/*
 * Converts between bytes and Base64 text through a 24-bit group: four characters of 6 bits each
 * become up to three bytes, and the reverse. Both directions share one alphabet, from which the
 * decoding table is built at compile time. Decoding returns an error at the first bad character
 * and gives no partial output.
 */
#include "gateway/base64.hpp"

#include <array>
#include <cstdint>

namespace vardel::gateway {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_decode_table() {
  std::array<int, 256> table{};
  // -1 marks every byte outside the alphabet, "=" included, so padding before the last one or two
  // places fails as an invalid character.
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  return table;
}

constexpr auto decode_table = make_decode_table();

}  // namespace

std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected("base64 length is not a multiple of 4");
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data_end = text.size() - padding;
  for (std::size_t block = 0; block < text.size(); block += 4) {
    std::uint32_t bits = 0;
    int taken = 0;
    for (std::size_t i = block; i < block + 4; ++i) {
      if (i >= data_end) {
        // Padding still shifts, so the data bits keep their place in the group: "TQ==" gives
        // 0x4D0000, whose top byte is "M".
        bits <<= 6;
        continue;
      }
      // The cast matters where char is signed: a byte above 0x7F would otherwise be a negative
      // index.
      const int value = decode_table[static_cast<unsigned char>(text[i])];
      if (value < 0) {
        return std::unexpected("invalid base64 character");
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
      ++taken;
    }
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    // Two data characters carry one whole byte, three carry two and four carry three.
    if (taken >= 3) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (taken >= 4) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      bits = (bits << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // n input bytes need n + 1 characters, and "=" fills the rest: the single byte "M" gives
      // "TQ==".
      out.push_back(k <= n ? alphabet[(bits >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

}  // namespace vardel::gateway
