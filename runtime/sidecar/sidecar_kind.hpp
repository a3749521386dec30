#pragma once
// The three kinds of sidecar this program runs, and the names that go with each.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vardel::runtime {

enum class SidecarKind : std::uint8_t {
  helper,   // vardel-helper: the local HTTP and SOCKS ports
  engine,   // vardel-tunnel: the TUN engine of tunnel mode
  gateway,  // vardel-gateway: one share's listener
};

// The runtime kind text: "helper", "tunnel", "gateway".
std::string_view kind_text(SidecarKind kind);

// The kind a runtime kind text names (exact, case-sensitive); "unknown runtime kind"
// for any other text.
std::expected<SidecarKind, std::string> sidecar_kind(std::string_view text);

// "vardel-helper", "vardel-tunnel", "vardel-gateway".
std::string sidecar_base_name(SidecarKind kind);
// The same for the three runtime kind texts (exact, case-sensitive); "runtime-helper"
// for any other text.
std::string sidecar_base_name(std::string_view kind);

}  // namespace vardel::runtime
