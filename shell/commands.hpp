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

// Names in registration order.
std::span<const std::string_view> command_names();

// Runs one call to completion on the calling thread (a worker, never the UI thread):
// decodes the arguments ("invalid args `KEY` for command `NAME`: ..."), runs the
// body, and answers with the snapshot or the error text. A body that ends by an
// exception answers with the command's job-failure prefix plus the description.
// An unknown name answers "unknown command `NAME`".
CommandAnswer invoke_command(AppState& state, std::string_view name, const nlohmann::json& args);

}  // namespace vardel::shell
