#pragma once
// The eleven commands the page calls by name with one JSON argument object.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vardel::shell {

struct AppState;

using CommandAnswer = std::expected<nlohmann::ordered_json, std::string>;

// The names of the commands the desktop session runs itself.
inline constexpr std::string_view kConnectCommand = "connect";
inline constexpr std::string_view kDisconnectCommand = "disconnect";
inline constexpr std::string_view kSetConnectionModeCommand = "set_connection_mode";

// Names in registration order.
std::span<const std::string_view> command_names();

// Runs one call to completion on the calling thread (a worker, never the UI thread):
// decodes the arguments ("invalid args `KEY` for command `NAME`: ..."), runs the
// body, and answers with the snapshot or the error text. An unknown name answers
// "unknown command `NAME`". What a body throws goes on to the caller (the command
// service guards every call, see command_service.hpp).
CommandAnswer invoke_command(AppState& state, std::string_view name, const nlohmann::json& args);

// The answer of a call that ended by an exception: the command's job-failure prefix
// ("snapshot task failed: " for load_snapshot, else the name and " task failed: "),
// then the cause.
std::string command_failure(std::string_view name, std::string_view cause);

}  // namespace vardel::shell
