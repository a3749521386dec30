#pragma once
// When a page server that stands for the program's window counts the window as closed:
// once no page has its event stream open and no browser it started still runs, for the
// whole grace time. A minimised or hidden page keeps its stream, so it never counts.
#include <chrono>
#include <optional>

namespace vardel::shell::page_server {

inline constexpr auto kClosedWindowGrace = std::chrono::seconds(15);

class ClosedWindowClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // What holds at `now`; true once nothing has held the window open since `now - grace`.
  bool closed(TimePoint now, bool page_open, bool browser_running);

 private:
  std::optional<TimePoint> nothing_open_since_;
};

}  // namespace vardel::shell::page_server
