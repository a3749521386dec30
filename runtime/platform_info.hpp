#pragma once
// What the page needs to know about the platform this build runs on.
#include <string>

namespace vardel::runtime {

struct PlatformInfo {
  std::string os;  // "windows" or "linux"
  bool system_mode_supported = false;
  bool tunnel_mode_supported = false;
};

PlatformInfo current_platform_info();

}  // namespace vardel::runtime
