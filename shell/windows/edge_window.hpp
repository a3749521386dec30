#pragma once
// The program's window on Windows: Microsoft Edge in app mode on the page server's launch
// file, with a profile folder of our own; the default browser where Edge is missing; a
// message box with the address when no browser starts at all.
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/windows/spawn.hpp"
#include "shell/page_server/serve.hpp"

namespace vardel::shell::windows {

class EdgeWindow final : public page_server::PageWindow {
 public:
  explicit EdgeWindow(std::filesystem::path profile_folder) : profile_folder_(std::move(profile_folder)) {}

  std::expected<void, std::string> open(const std::filesystem::path& launch_file) override;
  bool browser_running() override;
  void tell_address(const std::string& address) override;

 private:
  std::filesystem::path profile_folder_;
  std::mutex lock_;
  std::vector<platform::windows::Handle> browsers_;  // the Edge processes started, while they run
};

}  // namespace vardel::shell::windows
