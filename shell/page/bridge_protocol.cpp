/*
 * Carries bridge traffic both ways: a message from the page is parsed and checked into a
 * BridgeCall, and a command's answer is wrapped in the JSON envelope the page settles from. A
 * message of the wrong shape comes back as an error text.
 */
#include "shell/page/bridge_protocol.hpp"

#include <utility>

#include "shell/command_json.hpp"

namespace vardel::shell::page {

std::expected<BridgeCall, std::string> decode_bridge_call(std::string_view message_json) {
  auto message = parse_command_json(message_json);
  // Only too deep nesting gets a refusal of its own; the other parse failures share the text for a
  // message that is not an object.
  if (!message && message.error() == CommandJsonFault::too_deep) return std::unexpected(std::string{kTooDeepRefusal});
  if (!message || !message->is_object()) {
    return std::unexpected(std::string{"bridge message is not a JSON object"});
  }
  const auto command = message->find("command");
  if (command == message->end() || !command->is_string()) {
    return std::unexpected(std::string{"bridge message has no command name"});
  }
  BridgeCall call{command->get<std::string>(), nlohmann::json::object()};
  if (const auto args = message->find("args"); args != message->end() && !args->is_null()) {
    if (!args->is_object()) {
      return std::unexpected("invalid args for command `" + call.command + "`: expected an object");
    }
    call.args = std::move(*args);
  }
  return call;
}

std::string encode_bridge_answer(const CommandAnswer& answer) {
  nlohmann::ordered_json envelope;
  if (answer) {
    envelope["ok"] = true;
    envelope["value"] = *answer;
  } else {
    envelope["ok"] = false;
    envelope["error"] = answer.error();
  }
  // The replace handler turns invalid UTF-8 in a value or error into U+FFFD, where the default
  // handler would make dump() throw.
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vardel::shell::page
