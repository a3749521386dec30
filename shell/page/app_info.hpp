/*
 * Compile-time constants for the program's names, version and window sizes; the version follows
 * kProjectVersion.
 */
#pragma once
// What the program says about itself.
#include <string_view>

#include "vardel/version.hpp"

namespace vardel::shell::page {

inline constexpr std::string_view kProductName = "Vardel";
inline constexpr std::string_view kVersion = kProjectVersion;
inline constexpr std::string_view kDescription = "Vardel desktop client shell";
inline constexpr std::string_view kApplicationId = "app.vardel.desktop";

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr int kWindowWidth = 1120;
inline constexpr int kWindowHeight = 760;
// Both minimums lie below the sizes above (880 under 1120, 620 under 760); keep that order when
// changing either.
inline constexpr int kWindowMinWidth = 880;
inline constexpr int kWindowMinHeight = 620;

}  // namespace vardel::shell::page
