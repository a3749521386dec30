#pragma once
// What travels between the page's bridge scripts and the host.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/commands.hpp"

namespace vardel::shell::page {

// Name of the script message handler and of the script world that alone sees it.
inline constexpr std::string_view kBridgeHandler = "vardel";
inline constexpr std::string_view kBridgeWorld = "vardel-bridge";

inline constexpr std::string_view kForeignOriginRefusal =
    "command refused: the bridge answers only the page at vardel://app";

struct BridgeCall {
  std::string command;
  nlohmann::json args;  // always an object
};

// Reads the message {command, args}; a missing or null args is the empty object.
std::expected<BridgeCall, std::string> decode_bridge_call(std::string_view message_json);

// The text the page's promise settles from: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string encode_bridge_answer(const CommandAnswer& answer);

}  // namespace vardel::shell::page
