/*
 * Turns an optional text into the acceleration choice: "1", "on", "true" and "yes" in any letter
 * case keep WebKit's default; anything else, unset or empty included, means off.
 */
#include "shell/host/rendering.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace vardel::shell::host {

HardwareAcceleration hardware_acceleration_from(const std::optional<std::string>& value) {
  if (!value) return HardwareAcceleration::off;
  std::string word{*value};
  // Taken as unsigned char because std::tolower is undefined for negative values.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::array<std::string_view, 4> kOn{"1", "on", "true", "yes"};
  return std::find(kOn.begin(), kOn.end(), word) != kOn.end() ? HardwareAcceleration::webkit_default
                                                              : HardwareAcceleration::off;
}

}  // namespace vardel::shell::host
