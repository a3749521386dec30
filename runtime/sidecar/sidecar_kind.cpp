/*
 * Converts sidecar kinds to and from their text and gives each one's program base name, with
 * kind_text as the link between the two.
 */
#include "runtime/sidecar/sidecar_kind.hpp"

#include <array>

namespace vardel::runtime {

namespace {
// sidecar_kind searches this list, so a kind left out could be written as text but not read back.
constexpr std::array<SidecarKind, 3> kKinds{SidecarKind::helper, SidecarKind::engine, SidecarKind::gateway};
}  // namespace

std::string_view kind_text(SidecarKind kind) {
  switch (kind) {
    case SidecarKind::helper:
      return "helper";
    case SidecarKind::engine:
      // The engine's text is "tunnel"; sidecar_kind therefore rejects "engine".
      return "tunnel";
    case SidecarKind::gateway:
      return "gateway";
  }
  return "helper";
}

std::expected<SidecarKind, std::string> sidecar_kind(std::string_view text) {
  for (SidecarKind kind : kKinds) {
    if (kind_text(kind) == text) return kind;
  }
  return std::unexpected(std::string("unknown runtime kind"));
}

std::string sidecar_base_name(SidecarKind kind) { return sidecar_base_name(kind_text(kind)); }

std::string sidecar_base_name(std::string_view kind) {
  if (kind == "helper") return "vardel-helper";
  if (kind == "tunnel") return "vardel-tunnel";
  if (kind == "gateway") return "vardel-gateway";
  return "runtime-helper";
}

}  // namespace vardel::runtime
