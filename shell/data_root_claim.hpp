#pragma once
// One process per data root. Every process that runs commands (the window, --stdio)
// takes the data root's lock before its first command; a second one is refused
// instead of taking the first one's sidecars for leftovers.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace vardel::shell {

struct AppState;

// "instance.lock" in the runtime directory.
inline constexpr const char* kInstanceLockFile = "instance.lock";

// The folder that holds the runtime directory: what two processes must not share.
std::filesystem::path data_root_of(const std::filesystem::path& runtime_dir);

// The refusal a second process gets: names the data root and says what to do.
std::string data_root_in_use_message(const std::filesystem::path& runtime_dir);

// Takes the data root's lock for as long as the state lives, then ends the share
// gateways an earlier run of the program left serving on this data root (only the
// lock's holder may: they might be a live sibling's otherwise), and looks for its
// helper and engine (look_at_earlier_run). Call once, before the first command is
// served. With a `wait`, a holder that lets go within it (a short run such as the
// login repair) is waited for instead of refused.
std::expected<void, std::string> claim_data_root(AppState& state,
                                                 std::chrono::milliseconds wait = std::chrono::milliseconds{0});

}  // namespace vardel::shell
