#pragma once
// The network capabilities (CAP_NET_ADMIN, CAP_NET_RAW) a child starts with.
//
// A child started with posix_spawn copies the capability sets of the calling thread,
// and an exec keeps the ambient set. So, for the span of one spawn, the calling thread's
// inheritable and ambient sets are set to what that child may have and put back
// afterwards: the tunnel engine gets what this program holds in its permitted set;
// every other child gets nothing, also when this program itself was started with the
// capabilities in its ambient set (desktop-shell empties that set at start, see
// start_rights.hpp, so that the children other libraries start get nothing either).
#include <expected>
#include <mutex>
#include <string>

namespace vardel::platform::linux_spawn {

enum class NetworkRights {
  withheld,   // the child starts without them
  passed_on,  // the child gets those this program holds (inheritable and ambient)
};

// Sets the calling thread's sets for the next child until destroyed; one at a time in
// the whole program, so nothing else sees the change.
class ChildCapabilities {
 public:
  // The error is the cause, such as the system's refusal to raise the ambient set.
  static std::expected<ChildCapabilities, std::string> prepare(NetworkRights rights);

  ChildCapabilities(ChildCapabilities&& other) noexcept;
  ChildCapabilities& operator=(ChildCapabilities&&) = delete;
  ChildCapabilities(const ChildCapabilities&) = delete;
  ChildCapabilities& operator=(const ChildCapabilities&) = delete;
  ~ChildCapabilities();

  struct State {
    bool inheritable[2] = {false, false};
    bool ambient[2] = {false, false};
    friend bool operator==(const State&, const State&) = default;
  };

 private:
  ChildCapabilities(std::unique_lock<std::mutex> lock, State saved, bool changed)
      : lock_(std::move(lock)), saved_(saved), changed_(changed) {}
  std::unique_lock<std::mutex> lock_;
  State saved_;
  bool changed_ = false;  // whether there is anything to put back
};

}  // namespace vardel::platform::linux_spawn
