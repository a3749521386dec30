#pragma once
// The Xfce panel the desktop tests run: its configuration in an XDG configuration folder.
#include <filesystem>

namespace vardel::e2e {

// Writes the panel's configuration into the XDG configuration folder: one panel that
// holds the tray (xfce4-panel asks on its first start otherwise).
void write_panel_configuration(const std::filesystem::path& config_home);

}  // namespace vardel::e2e
