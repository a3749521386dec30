#pragma once
// Pictures of a virtual display, taken the way a screen grabber takes them.
#include <filesystem>
#include <string>

namespace vardel::e2e {

struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Saves what X display `display` shows inside `area` (clipped to the screen)
// as a PNG file. Throws std::runtime_error when the display or the file fails.
void save_display_picture(const std::string& display, const Area& area, const std::filesystem::path& file);

}  // namespace vardel::e2e
