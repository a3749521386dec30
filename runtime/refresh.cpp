#include "runtime/refresh.hpp"

namespace vardel::runtime {

void refresh_runtime_status(RuntimeState& state, const store::StoragePaths& /*paths*/) {
  // A connection without a helper is over.
  if (!state.helper && state.phase == ConnectionPhase::connected) {
    state.phase = ConnectionPhase::disconnected;
    state.message = "Disconnected";
  }
}

}  // namespace vardel::runtime
