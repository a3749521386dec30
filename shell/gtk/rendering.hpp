#pragma once
// How the window's web view draws: on the CPU unless the user asks for the GPU.
#include <optional>
#include <string>
#include <string_view>

namespace vardel::shell::gtk {

// The variable that turns WebKit's hardware acceleration back on.
inline constexpr std::string_view kHardwareAccelerationVariable = "VARDEL_HARDWARE_ACCELERATION";

enum class HardwareAcceleration {
  off,             // WebKit never composites on the GPU: the default
  webkit_default,  // WebKit's own policy (its GPU paths, DMA-BUF included)
};

// A value that switches the flag on (common/environment_flag.hpp: "1", "on", "true"
// or "yes", trimmed, any case) asks for WebKit's own policy; anything else, or no
// value, keeps acceleration off.
HardwareAcceleration hardware_acceleration_from(const std::optional<std::string>& value);

}  // namespace vardel::shell::gtk
