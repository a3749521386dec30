/*
 * Keeps waiting connections in a map under rising ids, so begin() is the oldest; a cap of 0 means
 * no limit.
 */
#include "shell/page_server/stranger_cap.hpp"

#include <utility>

namespace vardel::shell::page_server {

void StrangerCap::Slot::leave() {
  if (cap_ == nullptr) return;
  cap_->waiting_.erase(id_);
  cap_ = nullptr;
}

StrangerCap::Slot StrangerCap::admit(std::function<void()> end) {
  while (cap_ > 0 && waiting_.size() >= cap_) {
    // Taken out before its `end` runs, so a leave() from inside that call finds nothing to erase.
    auto oldest = waiting_.extract(waiting_.begin());
    oldest.mapped()();
  }
  const std::uint64_t id = next_id_++;
  waiting_.emplace(id, std::move(end));
  return Slot{*this, id};
}

}  // namespace vardel::shell::page_server
