/*
 * Lowers and compares text byte by byte through ascii_lower, so lengths never change and neither
 * comparison builds a lowered copy.
 */
#include "common/ascii_case.hpp"

#include <algorithm>

namespace vardel::common {

std::string ascii_lowercase(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), ascii_lower);
  return lower;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // With equal lengths, a prefix match covers the whole text.
  return a.size() == b.size() && starts_with_ignoring_ascii_case(a, b);
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(prefix, text.substr(0, prefix.size()),
                            [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

}  // namespace vardel::common
