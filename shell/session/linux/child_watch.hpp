#pragma once
// Watches the program's sidecars from the main loop through process descriptors:
// an end is noticed at once, with or without a page polling, and the child is left
// unreaped for its ChildProcess, which reads the exit status itself.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <glib.h>

#include "platform/linux/descriptor.hpp"

namespace vardel::shell::session {

struct WatchedChild {
  std::uint32_t pid = 0;
  std::unique_ptr<platform::Descriptor> descriptor;  // null: the process was already gone
};

// Main thread only.
class ChildWatch {
 public:
  using Ended = std::function<void(std::uint32_t pid)>;

  explicit ChildWatch(Ended on_end);
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;
  ~ChildWatch();

  // Watches exactly these children from now on: a pid watched already keeps its
  // watch, a pid no longer listed is dropped, a listed child that was already gone
  // is reported ended at once.
  void watch(std::vector<WatchedChild> children);

  std::size_t watched() const { return sources_.size(); }

 private:
  struct Source;
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer data);
  void ended(std::uint32_t pid);

  Ended on_end_;
  std::map<std::uint32_t, std::unique_ptr<Source>> sources_;
};

}  // namespace vardel::shell::session
