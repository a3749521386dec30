/*
 * Keeps one main loop source per watched pid, polling that process's descriptor until it turns
 * readable. Each call to watch brings the table in line with a new list, and an end takes its own
 * entry out before the callback hears of it.
 */
#include "shell/session/linux/child_watch.hpp"

#include <glib-unix.h>

#include <set>

namespace vardel::shell::session {

struct ChildWatch::Source {
  ChildWatch* owner = nullptr;
  std::uint32_t pid = 0;
  std::unique_ptr<platform::Descriptor> descriptor;
  guint id = 0;

  ~Source() {
    // Runs before the descriptor member is destroyed, so the loop lets go of the number first.
    if (id != 0) g_source_remove(id);
  }
};

ChildWatch::ChildWatch(Ended on_end) : on_end_(std::move(on_end)) {}

ChildWatch::~ChildWatch() { sources_.clear(); }

void ChildWatch::watch(std::vector<WatchedChild> children) {
  std::set<std::uint32_t> listed;
  std::vector<std::uint32_t> gone;
  for (auto& child : children) {
    listed.insert(child.pid);
    if (sources_.contains(child.pid)) continue;
    if (!child.descriptor) {
      gone.push_back(child.pid);
      continue;
    }
    auto source = std::make_unique<Source>();
    source->owner = this;
    source->pid = child.pid;
    source->descriptor = std::move(child.descriptor);
    source->id = g_unix_fd_add(source->descriptor->get(), G_IO_IN, &ChildWatch::on_readable, source.get());
    sources_.emplace(child.pid, std::move(source));
  }
  std::erase_if(sources_, [&listed](const auto& entry) { return !listed.contains(entry.first); });
  // Reported last, when the table already matches the new list.
  for (auto pid : gone) on_end_(pid);
}

gboolean ChildWatch::on_readable(gint, GIOCondition, gpointer data) {
  auto* source = static_cast<Source*>(data);
  source->id = 0;  // removed by returning G_SOURCE_REMOVE
  source->owner->ended(source->pid);
  return G_SOURCE_REMOVE;
}

void ChildWatch::ended(std::uint32_t pid) {
  // Frees the Source that on_readable was called with; its id is 0 by then, so the destructor
  // leaves the removal to GLib.
  sources_.erase(pid);
  if (on_end_) on_end_(pid);
}

}  // namespace vardel::shell::session
