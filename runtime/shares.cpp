#include "runtime/shares.hpp"

#include <string>
#include <vector>

namespace vardel::runtime {

void stop_running_share(RuntimeState& state, std::string_view share_id) {
  auto it = state.running_shares.find(share_id);
  if (it == state.running_shares.end()) return;
  ShareProcess share = std::move(it->second);
  state.running_shares.erase(it);
  (void)share.child.terminate();
  share.child.wait();
}

void stop_all_shares(RuntimeState& state) {
  std::vector<std::string> ids;
  for (const auto& [id, share] : state.running_shares) ids.push_back(id);
  for (const auto& id : ids) stop_running_share(state, id);
}

}  // namespace vardel::runtime
