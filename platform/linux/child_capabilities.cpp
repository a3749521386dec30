#include "platform/linux/child_capabilities.hpp"

#include <sys/capability.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace vardel::platform::linux_spawn {
namespace {

constexpr cap_value_t kNetworkCapabilities[2] = {CAP_NET_ADMIN, CAP_NET_RAW};

// Capability sets belong to each thread; the lock only keeps two spawns from
// interleaving their changes should the library ever apply them to every thread.
std::mutex& spawn_capabilities_lock() {
  static std::mutex lock;
  return lock;
}

struct CapFree {
  void operator()(cap_t caps) const { cap_free(caps); }
};
using Capabilities = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

bool has_flag(cap_t caps, cap_value_t capability, cap_flag_t set) {
  cap_flag_value_t value = CAP_CLEAR;
  return cap_get_flag(caps, capability, set, &value) == 0 && value == CAP_SET;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

struct Current {
  ChildCapabilities::State state;
  bool permitted[2] = {false, false};
};

std::expected<Current, std::string> read_current() {
  Capabilities caps(cap_get_proc());
  if (!caps) return std::unexpected(errno_text("cannot read this thread's capabilities"));
  Current current;
  for (int i = 0; i < 2; ++i) {
    current.permitted[i] = has_flag(caps.get(), kNetworkCapabilities[i], CAP_PERMITTED);
    current.state.inheritable[i] = has_flag(caps.get(), kNetworkCapabilities[i], CAP_INHERITABLE);
    // -1: a kernel without ambient capabilities, which then hands none on.
    current.state.ambient[i] = cap_get_ambient(kNetworkCapabilities[i]) == 1;
  }
  return current;
}

ChildCapabilities::State wanted(const Current& current, NetworkRights rights) {
  ChildCapabilities::State state;
  if (rights == NetworkRights::withheld) {
    // An inheritable bit without its permitted one could not be set again afterwards;
    // without the permitted bit there is no ambient one either, so it grants nothing.
    for (int i = 0; i < 2; ++i) state.inheritable[i] = !current.permitted[i] && current.state.inheritable[i];
    return state;
  }
  for (int i = 0; i < 2; ++i) {
    // Only what this program holds can be passed on; the rest stays as it is.
    state.inheritable[i] = current.permitted[i] || current.state.inheritable[i];
    state.ambient[i] = current.permitted[i] || current.state.ambient[i];
  }
  return state;
}

// Lowers what must go from the ambient set first (it needs no right), then sets the
// inheritable set, then raises the ambient capabilities (each needs its inheritable bit).
std::expected<void, std::string> apply(const ChildCapabilities::State& from, const ChildCapabilities::State& to) {
  for (int i = 0; i < 2; ++i) {
    if (from.ambient[i] && !to.ambient[i] && cap_set_ambient(kNetworkCapabilities[i], CAP_CLEAR) != 0) {
      return std::unexpected(errno_text("cannot lower an ambient capability"));
    }
  }
  bool inheritable_changes = false;
  for (int i = 0; i < 2; ++i) inheritable_changes = inheritable_changes || from.inheritable[i] != to.inheritable[i];
  if (inheritable_changes) {
    Capabilities caps(cap_get_proc());
    if (!caps) return std::unexpected(errno_text("cannot read this thread's capabilities"));
    for (int i = 0; i < 2; ++i) {
      cap_value_t capability = kNetworkCapabilities[i];
      if (cap_set_flag(caps.get(), CAP_INHERITABLE, 1, &capability, to.inheritable[i] ? CAP_SET : CAP_CLEAR) != 0) {
        return std::unexpected(errno_text("cannot change the inheritable set"));
      }
    }
    if (cap_set_proc(caps.get()) != 0) return std::unexpected(errno_text("cannot change the inheritable set"));
  }
  for (int i = 0; i < 2; ++i) {
    if (!from.ambient[i] && to.ambient[i] && cap_set_ambient(kNetworkCapabilities[i], CAP_SET) != 0) {
      return std::unexpected(errno_text("cannot raise an ambient capability"));
    }
  }
  return {};
}

}  // namespace

std::expected<ChildCapabilities, std::string> ChildCapabilities::prepare(NetworkRights rights) {
  std::unique_lock lock(spawn_capabilities_lock());
  auto current = read_current();
  if (!current) return std::unexpected(current.error());
  const State target = wanted(*current, rights);
  if (target == current->state) return ChildCapabilities(std::move(lock), current->state, false);
  if (auto applied = apply(current->state, target); !applied) {
    // Whatever was changed before the failure goes back.
    if (auto now = read_current()) (void)apply(now->state, current->state);
    return std::unexpected(applied.error());
  }
  return ChildCapabilities(std::move(lock), current->state, true);
}

ChildCapabilities::ChildCapabilities(ChildCapabilities&& other) noexcept
    : lock_(std::move(other.lock_)), saved_(other.saved_), changed_(std::exchange(other.changed_, false)) {}

ChildCapabilities::~ChildCapabilities() {
  if (!changed_) return;
  if (auto now = read_current()) (void)apply(now->state, saved_);
}

}  // namespace vardel::platform::linux_spawn
