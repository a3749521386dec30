#pragma once
// The system-proxy agent and the desktop tools as real processes, with an environment of
// the test's own (the settings backend, the configuration folders, the desktop).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vardel::runtime::testing_agent {

namespace fs = std::filesystem;

struct Finished {
  int exit_code = -1;
  std::string output;
};

// A started process with its standard output on a pipe; stdin is a pipe too, so that
// the agent's "wait" ends only when it is killed.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view item(*entry);
      std::string name(item.substr(0, item.find('=')));
      if (!overrides.contains(name) && name != "GSETTINGS_SCHEMA_DIR") env_text.emplace_back(item);
    }
    for (const auto& [name, value] : overrides) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& item : env_text) envp.push_back(item.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);

    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int spawned = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    output_fd_ = out[0];
    input_fd_ = in[1];
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
  }
  Process(const Process&) = delete;
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_fd_);
    ::close(input_fd_);
  }

  // Reads standard output up to and including the first line feed (or its end).
  std::string read_line() {
    std::string line;
    char byte;
    while (::read(output_fd_, &byte, 1) == 1) {
      line.push_back(byte);
      if (byte == '\n') break;
    }
    return line;
  }

  Finished finish() {
    ::close(input_fd_);
    input_fd_ = -1;
    Finished run;
    std::array<char, 4096> buffer;
    ssize_t n;
    while ((n = ::read(output_fd_, buffer.data(), buffer.size())) > 0) run.output.append(buffer.data(), n);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
  int input_fd_ = -1;
};

inline std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace vardel::runtime::testing_agent
