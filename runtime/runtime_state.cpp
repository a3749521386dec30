/*
 * Looks up the lower-case name of a connection phase.
 */
#include "runtime/runtime_state.hpp"

#include <array>

namespace vardel::runtime {

std::string_view to_string(ConnectionPhase phase) {
  // Indexed by enumerator value, so the order matters: 2 gives "connected".
  static constexpr std::array<std::string_view, 5> kNames{"disconnected", "connecting", "connected", "disconnecting",
                                                          "error"};
  // at() throws std::out_of_range from 5 up.
  return kNames.at(static_cast<std::size_t>(phase));
}

}  // namespace vardel::runtime
