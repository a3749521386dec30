#pragma once
// What the uninstaller asks of the program before it removes its files.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vardel::shell::windows {

// Ends what Vardel left running on this user's data root, as Disconnect does: the share
// gateways, the engine and the helper that a run left behind, each checked to be ours
// first, and puts back a system proxy that a run switched and did not restore. Fails,
// changing nothing, while a running desktop-shell holds the data root (its text names it).
std::expected<void, std::string> end_for_uninstall(const std::optional<std::filesystem::path>& resource_dir);

}  // namespace vardel::shell::windows
