#include "runtime/sidecar/sidecar_places.hpp"

#include "platform/environment.hpp"

namespace vardel::runtime {

namespace fs = std::filesystem;

void add_prefix_candidate(const fs::path& executable_dir, const std::string& file, std::vector<fs::path>& candidates) {
  if (executable_dir.filename() == "bin") {
    candidates.push_back(executable_dir.parent_path() / "lib" / "vardel" / file);
  }
}

// What to set or where to put sing-box, with every folder searched (the installed
// places, then the checkout's own).
std::string no_engine_in_checkout(const std::string& file, const std::vector<fs::path>& searched) {
  return file + " was not found: set VARDEL_TUNNEL_BIN to the path of a sing-box program (the tunnel engine), or " +
         "put sing-box as " + file + " in one of the folders searched (" + searched_folders(searched) + ")";
}

// A checkout runs the gateway its build tree produced.
std::optional<LaunchCommand> checkout_gateway(const SidecarLayout& layout, const fs::path& root,
                                              const std::string& file, const fs::path& config_path) {
  (void)root;
  fs::path built = layout.build_root / "gateway" / file;
  if (!layout.build_root.empty() && entry_exists(built)) {
    return LaunchCommand{built, {"--config", platform::display_path(config_path)}, std::nullopt};
  }
  return std::nullopt;
}

std::string checkout_gateway_program(const std::string& file) { return file; }

}  // namespace vardel::runtime
