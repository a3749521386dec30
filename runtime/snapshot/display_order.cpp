/*
 * Profiles are sorted by a lower-cased copy of their names, which is built once per profile and
 * thrown away afterwards. Lower-casing decodes the UTF-8 text one code point at a time, maps it
 * through the included tables and encodes the result again. Bytes that do not decode are copied
 * through, so any input yields a key.
 */
#include "runtime/snapshot/display_order.hpp"

#include <algorithm>

namespace vardel::runtime {

namespace {

#include "runtime/snapshot/unicode_lowercase_table.inc"

struct Decoded {
  char32_t code_point;
  std::size_t length;  // 0: an invalid byte
};

Decoded decode_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  // The high bits of the lead byte give the length; a stray continuation byte such as 0x80 matches
  // no pattern and gets 0.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return {lead, 0};
  // The mask drops the length bits: for C3 89 it is 0x7F >> 2 = 0x1F, leaving 3, and the loop then
  // forms (3 << 6) | 9 = U+00C9.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {lead, 0};
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  return {c, length};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t simple_lower(char32_t c) {
  // The binary search needs kLowerMappings sorted by `from`; a code point without an entry maps to
  // itself.
  auto it = std::lower_bound(std::begin(kLowerMappings), std::end(kLowerMappings), c,
                             [](const LowerMapping& m, char32_t value) { return m.from < value; });
  return it != std::end(kLowerMappings) && it->from == c ? it->to : c;
}

bool is_cased(char32_t c) {
  // Finds the first range starting after c, so only the range before it can contain c. This needs
  // the ranges sorted and not overlapping.
  auto it = std::upper_bound(std::begin(kCasedRanges), std::end(kCasedRanges), c,
                             [](char32_t value, const CodeRange& r) { return value < r.first; });
  return it != std::begin(kCasedRanges) && c <= std::prev(it)->last;
}

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool previous_cased = false;
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (d.length == 0) {
      out.push_back(text[i]);
      ++i;
      previous_cased = false;
      continue;
    }
    char32_t c = d.code_point;
    i += d.length;
    if (c == 0x0130) {
      out += "i\xCC\x87";  // LATIN CAPITAL LETTER I WITH DOT ABOVE -> i + COMBINING DOT ABOVE
    } else if (c == kCapitalSigma) {
      // i already points past the sigma here. A sigma after a cased letter and before a space or
      // the end becomes final; a sigma standing alone stays the small one.
      bool next_cased = i < text.size() && decode_at(text, i).length > 0 && is_cased(decode_at(text, i).code_point);
      append_utf8(out, previous_cased && !next_cased ? kFinalSigma : kSmallSigma);
    } else {
      append_utf8(out, simple_lower(c));
    }
    previous_cased = is_cased(c);
  }
  return out;
}

void sort_for_display(std::vector<store::ClientProfile>& profiles) {
  if (profiles.size() < 2) return;
  std::vector<std::pair<std::string, store::ClientProfile>> keyed;
  keyed.reserve(profiles.size());
  // std::move is only a cast at this point: the key is complete before the pair's constructor
  // takes the profile's contents.
  for (auto& profile : profiles) keyed.emplace_back(unicode_lowercase(profile.name), std::move(profile));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) profiles[i] = std::move(keyed[i].second);
}

}  // namespace vardel::runtime
