#pragma once
// A started child process, owned by whoever started it. Releasing the object closes
// the handles (and reaps a child that has ended); it never stops the process (see
// stop_child_process in runtime/).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vardel::platform {

class ChildProcess {
 public:
  class Impl;  // platform-specific handles
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // Process id as the operating system reports it.
  std::uint32_t pid() const;
  // Asks without waiting: true once the process has ended; an error when the
  // question itself fails. On Linux an ended child is not reaped here, so its id
  // (and its process group's) stays its own until wait().
  std::expected<bool, std::string> has_exited();
  // Ends the process itself (exit code 1 where the platform has one). On Linux, where
  // the child leads a process group of its own, the rest of that group as well, as
  // long as the child has not been reaped.
  std::expected<void, std::string> terminate();
  // Waits without a time limit and reaps the child; failures are ignored by the callers.
  void wait();
  // The exit code once the process was seen to end by has_exited() or wait() (a
  // process ended by a signal reports 128 + the signal number).
  std::optional<int> exit_code() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// An open file handle that a child's output is written to. Move-only; closes on release.
class OutputFile {
 public:
  // Opens the file for appending, creating it when missing. The error is the
  // operating system's cause.
  static std::expected<OutputFile, std::string> open_for_append(const std::filesystem::path& path);
  // A second handle on the same open file.
  std::expected<OutputFile, std::string> duplicate() const;

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // The file descriptor (Linux) or HANDLE (Windows).
  std::intptr_t native() const { return native_; }

 private:
  explicit OutputFile(std::intptr_t native) : native_(native) {}
  std::intptr_t native_;
};

// What to start. Standard input is always the null device.
struct SpawnRequest {
  // A bare name is looked up through the system search path.
  std::string program;
  std::vector<std::string> arguments;
  // Nothing: the child inherits the current directory.
  std::optional<std::filesystem::path> working_directory;
  // Added to (or replacing in) the environment of this process.
  std::vector<std::pair<std::string, std::string>> added_environment;
  // Nothing: the null device.
  const OutputFile* standard_output = nullptr;
  const OutputFile* standard_error = nullptr;
  // Linux: the child gets the CAP_NET_ADMIN and CAP_NET_RAW this program holds, in its
  // ambient set (the tunnel engine); every other child starts without them. Windows:
  // not used.
  bool pass_network_rights = false;
};

// Starts the child without a console window (Windows) in its own process group
// (Linux). The error is the operating system's cause.
std::expected<ChildProcess, std::string> spawn_child(const SpawnRequest& request);

}  // namespace vardel::platform
