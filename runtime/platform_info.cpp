#include "runtime/platform_info.hpp"

#include "platform/proxy_settings.hpp"

namespace vardel::runtime {

PlatformInfo current_platform_info() {
#if defined(_WIN32)
  const char* os = "windows";
#else
  const char* os = "linux";
#endif
  // System mode needs the desktop's proxy-settings store (on Linux the GNOME schema);
  // tunnel mode needs the tunnel engine, which runs on both.
  return PlatformInfo{os, platform::proxy_settings_supported(), true};
}

}  // namespace vardel::runtime
