#pragma once

#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace vardel::dev_helper {

// One line per event on standard output, flushed at once so that a log file
// fed from a pipe always ends with the latest event.
template <typename... Args>
void log_event(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, "{}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stdout);
}

template <typename... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, "{}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stderr);
}

}  // namespace vardel::dev_helper
