/*
 * Supplies the Windows side of the sidecar lookup: no extra installed folder, a fixed text when
 * the checkout has no engine, and a Python script as the checkout's gateway. The signatures are
 * shared with Linux, which is why unused parameters are cast to void.
 */
#include "runtime/sidecar/sidecar_places.hpp"

#include "platform/environment.hpp"

namespace vardel::runtime {

namespace fs = std::filesystem;

void add_prefix_candidate(const fs::path& executable_dir, const std::string& file, std::vector<fs::path>& candidates) {
  (void)executable_dir;
  (void)file;
  (void)candidates;
}

std::string no_engine_in_checkout(const std::string& file, const std::vector<fs::path>& searched) {
  (void)file;
  (void)searched;
  return "no source-mode tunnel runtime is available; build or bundle the Windows tunnel sidecar";
}

// A checkout runs the gateway's Python script.
std::optional<LaunchCommand> checkout_gateway(const SidecarLayout& layout, const fs::path& root,
                                              const std::string& file, const fs::path& config_path) {
  (void)layout;
  (void)file;
  fs::path script = root / "desktop_client" / "socks_gateway.py";
  if (entry_exists(script)) {
    return LaunchCommand{"py", {platform::display_path(script), "--config", platform::display_path(config_path)}, root};
  }
  return std::nullopt;
}

std::string checkout_gateway_program(const std::string& file) {
  (void)file;
  // Must stay the same text as the program in checkout_gateway; launch_sidecar adds "-3" for
  // exactly this name.
  return "py";
}

}  // namespace vardel::runtime
