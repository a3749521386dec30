#pragma once
// ASCII letter case. Only 'A' to 'Z' and 'a' to 'z' change or match across case;
// every other byte, UTF-8 included, stays as it is, whatever the C locale says.
#include <string>
#include <string_view>

namespace vardel::common {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace vardel::common
