#pragma once
// posix_spawn with the file actions every child of this program gets.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vardel::platform::linux_spawn {

struct Request {
  std::string program;  // a bare name is searched in PATH
  std::vector<std::string> arguments;
  std::optional<std::filesystem::path> working_directory;
  std::vector<std::pair<std::string, std::string>> added_environment;
  int standard_output = -1;  // -1: /dev/null
  int standard_error = -1;   // -1: /dev/null
  bool own_process_group = false;
  // The tunnel engine: gets this program's CAP_NET_ADMIN and CAP_NET_RAW in its
  // ambient set. Every other child starts without them.
  bool pass_network_rights = false;
};

// Standard input on /dev/null, no descriptors beyond the three standard ones,
// default signal dispositions and an empty signal mask. The error is strerror's text.
std::expected<pid_t, std::string> start(const Request& request);

}  // namespace vardel::platform::linux_spawn
