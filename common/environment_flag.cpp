/*
 * Trims the value, then looks it up in a short list of words that mean on.
 */
#include "common/environment_flag.hpp"

#include <algorithm>
#include <array>

#include "common/ascii_case.hpp"

namespace vardel::common {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  // Both positions are inclusive, hence the + 1: " on " has first 1 and last 2, so the length is
  // 2.
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace

bool environment_flag_on(std::string_view value) {
  constexpr std::array<std::string_view, 4> kOn{"1", "true", "yes", "on"};
  const std::string_view word = trimmed(value);
  return std::ranges::any_of(kOn, [word](std::string_view on) { return equals_ignoring_ascii_case(word, on); });
}

bool environment_flag_on(const std::optional<std::string>& value) {
  // The explicit string_view selects the overload above; a plain std::string converts to either
  // parameter type, which would be ambiguous.
  return value.has_value() && environment_flag_on(std::string_view(*value));
}

}  // namespace vardel::common
