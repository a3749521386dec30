#pragma once
// The real desktop-shell in a virtual display, driven through WebKitWebDriver,
// with its data in a temporary root. Later flows (connect, shares) build on this.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"
#include "tests/e2e/webdriver.hpp"

namespace vardel::e2e {

std::filesystem::path shell_binary();
std::filesystem::path artifacts_dir();

// A fresh home for the real program: HOME and the XDG config, data, cache and runtime
// folders inside one folder of the build tree.
class ProgramHome {
 public:
  explicit ProgramHome(const std::string& name);
  ~ProgramHome();
  const std::filesystem::path& path() const { return path_; }
  EnvironmentChanges environment() const;
  // Leaves the folder in place (for a failed test's logs).
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Extra variables for the program (sidecar locations and the like).
  virtual EnvironmentChanges extra_environment() const { return {}; }
  // What WebKitWebDriver starts the program with.
  virtual std::vector<std::string> program_arguments() const { return {"--automation"}; }
  // The environment the window's program runs in (also for later starts of it).
  const std::vector<std::string>& program_environment() const { return environment_; }
  void screenshot(const std::string& step) const;
  // The pid of the desktop-shell that runs on this test's data root, or 0.
  pid_t shell_pid() const;
  // True once that process is gone (or a zombie), checked a bounded number of times.
  static bool wait_for_exit(pid_t pid, int tries = 100);

  std::unique_ptr<ProgramHome> root_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<Session> session_;
  std::vector<std::string> environment_;
};

}  // namespace vardel::e2e
