#pragma once
// Reading the JSON text of a command call, as every transport receives one.
//
// Arrays and objects may nest only so deep: the depth is counted while the text is
// read (nlohmann's parser is iterative, but copying, comparing and writing a value
// recurse), so a hostile call cannot exhaust the stack of the thread that reads it.
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vardel::shell {

// The whole call counts: the call object itself is level 1, its arguments level 2.
inline constexpr int kMaxCommandNesting = 64;

enum class CommandJsonFault {
  malformed,  // not JSON
  too_deep,   // arrays and objects nested deeper than kMaxCommandNesting
};

inline constexpr std::string_view kTooDeepRefusal =
    "request refused: arrays and objects are nested deeper than 64 levels";
static_assert(kMaxCommandNesting == 64, "the refusal names the bound");

std::expected<nlohmann::json, CommandJsonFault> parse_command_json(std::string_view text);

}  // namespace vardel::shell
