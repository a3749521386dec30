/*
 * Times the gap from the first call that finds neither page nor browser, so it needs repeated
 * calls; either one returning restarts the count.
 */
#include "shell/page_server/closed_window.hpp"

namespace vardel::shell::page_server {

bool ClosedWindowClock::closed(TimePoint now, bool page_open, bool browser_running) {
  if (page_open || browser_running) {
    nothing_open_since_.reset();
    return false;
  }
  if (!nothing_open_since_) nothing_open_since_ = now;
  return now - *nothing_open_since_ >= kClosedWindowGrace;
}

}  // namespace vardel::shell::page_server
