#pragma once
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/page_server/page_access.hpp"

namespace vardel::shell::page_server {

// A new secret, session value and key from the system's random source (256 bits each).
std::expected<Credentials, std::string> make_credentials();

// The hex text of 32 bytes from the system's random source.
std::expected<std::string, std::string> random_secret();

// The secrets of the launch files, each good for one trade. The oldest unspent ones go
// once there are more than `kLimit` (a launch file is read within moments, or never).
// Any thread.
class OneTimeSecrets {
 public:
  static constexpr std::size_t kLimit = 16;

  void add(std::string secret);
  // True once for a secret that was added; it is spent then.
  bool redeem(std::string_view given);

 private:
  std::mutex mutex_;
  std::deque<std::string> unspent_;
};

}  // namespace vardel::shell::page_server
