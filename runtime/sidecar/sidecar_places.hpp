#pragma once
// Where the sidecar lookup looks that differs between the systems (sidecar/linux/ and
// sidecar/windows/), and the helpers of sidecar_command.cpp they share.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/sidecar/sidecar_command.hpp"

namespace vardel::runtime {

bool entry_exists(const std::filesystem::path& path);

// The folders of the candidates, each once, in the order they were searched.
std::string searched_folders(const std::vector<std::filesystem::path>& candidates);

// Linux: an installed <prefix>/bin/desktop-shell keeps its sidecars in
// <prefix>/lib/vardel, searched after the executable's sidecars folder. Windows: none.
void add_prefix_candidate(const std::filesystem::path& executable_dir, const std::string& file,
                          std::vector<std::filesystem::path>& candidates);

// The answer when the checkout holds no engine; `searched` is the installed candidates
// followed by the checkout's own place.
std::string no_engine_in_checkout(const std::string& file, const std::vector<std::filesystem::path>& searched);

// The checkout's gateway, when it has one.
std::optional<LaunchCommand> checkout_gateway(const SidecarLayout& layout, const std::filesystem::path& root,
                                              const std::string& file, const std::filesystem::path& config_path);

// The program the checkout's gateway runs as.
std::string checkout_gateway_program(const std::string& file);

}  // namespace vardel::runtime
