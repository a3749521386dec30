#include "runtime/snapshot/platform_info.hpp"

#include "runtime/system_proxy/system_proxy.hpp"
#include "runtime/this_system.hpp"

namespace vardel::runtime {

PlatformInfo current_platform_info() {
  // System mode needs a proxy-settings store that the session's desktop reads (on
  // Linux GSettings, or kioslaverc in a KDE session); tunnel mode needs the tunnel
  // engine, which runs on both.
  static const bool system_mode_supported = system_proxy_supported();
  return PlatformInfo{kSystemName, system_mode_supported, true};
}

}  // namespace vardel::runtime
