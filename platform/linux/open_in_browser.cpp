#include "platform/open_in_browser.hpp"

#include <mutex>
#include <vector>

#include "platform/child_process.hpp"

namespace vardel::platform {

namespace {

// The openers started so far: each is reaped once it has ended, at the next opening.
std::mutex openers_lock;
std::vector<ChildProcess> openers;

}  // namespace

std::expected<void, std::string> open_in_browser(const std::filesystem::path& file) {
  SpawnRequest request;
  request.program = "xdg-open";
  request.arguments = {file.string()};
  auto opener = spawn_child(request);
  if (!opener) return std::unexpected("failed to start xdg-open: " + opener.error());
  std::lock_guard hold(openers_lock);
  std::erase_if(openers, [](ChildProcess& child) {
    auto ended = child.has_exited();
    if (!ended || !*ended) return false;
    child.wait();
    return true;
  });
  openers.push_back(std::move(*opener));
  return {};
}

}  // namespace vardel::platform
