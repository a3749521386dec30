/*
 * Writes a fixed xfconf channel file for the panel under the given configuration folder, creating
 * the missing folders on the way.
 */
#include "tests/e2e/xfce_panel_configuration.hpp"

#include "tests/support/files.hpp"

namespace vardel::e2e {

namespace fs = std::filesystem;

void write_panel_configuration(const fs::path& config_home) {
  const auto folder = config_home / "xfce4" / "xfconf" / "xfce-perchannel-xml";
  fs::create_directories(folder);
  // The two lists are tied by number: plugin-ids names 1, and the property plugin-1 says that this
  // plugin is the systray. An id without its matching plugin-N entry would have no type.
  test_support::write_file(folder / "xfce4-panel.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="size" type="uint" value="26"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)");
}

}  // namespace vardel::e2e
