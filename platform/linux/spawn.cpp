/*
 * Starts a child process through posix_spawnp with a fixed, narrow set of inherited things. start
 * first records the file actions and signal attributes in a SpawnSetup, then builds the argument
 * and environment texts with the pointer arrays over them, and spawns last. The error variable
 * runs through the setup: after the first failing call the later ones are skipped, and that error
 * is returned. The caller gets the pid and has to wait for the child itself.
 */
#include "platform/linux/spawn.hpp"

#include "platform/linux/child_capabilities.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

extern char** environ;

namespace vardel::platform::linux_spawn {
namespace {

// Owns the attribute and file-action objects for one spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  // A copy would destroy the same two objects a second time.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// This program's environment with the added entries in place of those of the same name. The "="
// after the name is checked so that adding PATH drops "PATH=/bin" but keeps "PATHEXT=x".
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : added) {
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') replaced = true;
    }
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : added) entries.push_back(name + "=" + value);
  return entries;
}

// The result points into the texts, which must outlive it and stay unchanged. The closing null is
// how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

int redirect(posix_spawn_file_actions_t* actions, int source, int target) {
  if (source < 0) return posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
  // The copy made by dup2 does not carry close-on-exec, so a source opened with O_CLOEXEC still
  // reaches the child as the target.
  return posix_spawn_file_actions_adddup2(actions, source, target);
}

}  // namespace

std::expected<pid_t, std::string> start(const Request& request) {
  SpawnSetup setup;
  int error = posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = redirect(setup.actions(), request.standard_output, STDOUT_FILENO);
  if (error == 0) error = redirect(setup.actions(), request.standard_error, STDERR_FILENO);
  // File actions run in the order they are added. This one must follow the redirections, since it
  // closes the descriptors they copy from.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
  if (error == 0 && request.working_directory) {
    error = posix_spawn_file_actions_addchdir_np(setup.actions(), request.working_directory->c_str());
  }
  // Ignored signals and the signal mask survive exec, so without these flags the child would start
  // with whatever this program had set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t empty;
  sigset_t reset;  // dispositions this program may have set to "ignore"
  sigemptyset(&empty);
  sigemptyset(&reset);
  for (int signal_number : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&reset, signal_number);
  }
  if (error == 0) error = posix_spawnattr_setflags(setup.attributes(), flags);
  if (error == 0) error = posix_spawnattr_setsigmask(setup.attributes(), &empty);
  if (error == 0) error = posix_spawnattr_setsigdefault(setup.attributes(), &reset);
  // Group 0 makes the child the leader of a new group whose id is its own pid, so the whole group
  // can be signalled through that pid.
  if (error == 0 && request.own_process_group) error = posix_spawnattr_setpgroup(setup.attributes(), 0);
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));

  std::vector<std::string> argument_texts;
  argument_texts.push_back(request.program);
  argument_texts.insert(argument_texts.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> environment_texts = environment_with(request.added_environment);
  auto argv = pointers(argument_texts);
  auto envp = pointers(environment_texts);

  pid_t pid = -1;
  // An empty program name is not searched for: it fails like a missing file.
  if (request.program.empty()) return std::unexpected(std::string(std::strerror(ENOENT)));
  // Prepared after every other check, and kept in a local variable so that it lives until the
  // spawn is over.
  auto capabilities = ChildCapabilities::prepare(request.pass_network_rights ? NetworkRights::passed_on
                                                                             : NetworkRights::withheld);
  if (!capabilities) return std::unexpected(capabilities.error());
  error = posix_spawnp(&pid, request.program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                       envp.data());
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  return pid;
}

}  // namespace vardel::platform::linux_spawn
