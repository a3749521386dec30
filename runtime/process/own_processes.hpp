#pragma once
// What this program records about its own processes: the pid a pid file holds, and
// the image names its sidecars run under. Pure functions: no I/O.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vardel::runtime {

// The pid a pid file holds, after trimming surrounding whitespace.
std::optional<std::uint32_t> pid_from_pid_file(std::string_view text);

// Whether a lower-cased image name belongs to this program or one of the sidecars
// it may leave behind, the stand-in helper included (the tunnel engine is not among
// them).
bool is_own_sidecar_image(std::string_view lower_image_name);

}  // namespace vardel::runtime
