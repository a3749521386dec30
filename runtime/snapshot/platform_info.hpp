#pragma once
// What the page needs to know about the platform this build runs on.
#include <string>

namespace vardel::runtime {

struct PlatformInfo {
  std::string os;  // "windows" or "linux"
  bool system_mode_supported = false;
  bool tunnel_mode_supported = false;
};

// Asked once per process: whether the session's desktop has a proxy-settings store does
// not change while it runs, and asking opens the desktop's settings (on dconf without a
// session bus, GIO tries to start one each time). A switch to system mode asks afresh.
PlatformInfo current_platform_info();

}  // namespace vardel::runtime
