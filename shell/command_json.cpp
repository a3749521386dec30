#include "shell/command_json.hpp"

namespace vardel::shell {

std::expected<nlohmann::json, CommandJsonFault> parse_command_json(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  bool too_deep = false;
  // `depth` counts the arrays and objects around the one that starts. What lies past the
  // limit is dropped at once; the rest of the text is still read (without recursion)
  // only to finish the parse.
  const nlohmann::json::parser_callback_t watch_depth = [&too_deep](int depth, Event event, nlohmann::json&) {
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxCommandNesting) {
      too_deep = true;
      return false;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, watch_depth, /*allow_exceptions=*/false);
  if (too_deep) return std::unexpected(CommandJsonFault::too_deep);
  if (value.is_discarded()) return std::unexpected(CommandJsonFault::malformed);
  return value;
}

}  // namespace vardel::shell
