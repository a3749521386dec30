#pragma once
// The connections that have not yet shown a request the server accepts, oldest first.
//
// Anyone on the machine can open connections to the page server; those it holds before
// their first request has passed the checks are capped. Admitting one past the cap
// ends the oldest: a browser sends its request at once, so the one that waited longest
// is the likeliest to be idle on purpose.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

namespace vardel::shell::page_server {

class StrangerCap {
 public:
  explicit StrangerCap(std::size_t cap) : cap_(cap) {}
  StrangerCap(const StrangerCap&) = delete;
  StrangerCap& operator=(const StrangerCap&) = delete;

  // A connection's place among the strangers, until it is trusted, ended or gone.
  class Slot {
   public:
    Slot(StrangerCap& cap, std::uint64_t id) : cap_(&cap), id_(id) {}
    Slot(Slot&& other) noexcept : cap_(other.cap_), id_(other.id_) { other.cap_ = nullptr; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() { leave(); }
    // The connection is no stranger any more (or has gone): it can no longer be ended
    // to make room.
    void leave();

   private:
    StrangerCap* cap_;
    std::uint64_t id_;
  };

  // Takes in one more stranger; `end` closes it when it has to make room. When the cap
  // is reached, the oldest stranger is ended first (its `end` runs before this returns).
  Slot admit(std::function<void()> end);

  std::size_t count() const { return waiting_.size(); }
  std::size_t cap() const { return cap_; }

 private:
  std::size_t cap_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiting_;  // by age: the oldest first
};

}  // namespace vardel::shell::page_server
