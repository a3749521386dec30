/*
 * Parses text already read from /proc. The two stat questions both build on
 * stat_fields_after_name, while the command line is split on its own at NUL bytes.
 */
#include "platform/proc_text.hpp"

#include "common/integer.hpp"
#include "platform/tool_output.hpp"

namespace vardel::platform {
namespace {

// Indexes count from the first field after the name, so each is the field number less 3.
constexpr std::size_t kStateField = 0;   // field 3
constexpr std::size_t kParentField = 1;  // field 4

}  // namespace

std::vector<std::string_view> stat_fields_after_name(std::string_view stat) {
  // The last ")" matters: in "7 (a) b) S 1" the name is "a) b", and the fields are "S" and "1".
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  return split_whitespace(stat.substr(close + 1));
}

bool stat_says_ended(std::string_view stat) {
  auto fields = stat_fields_after_name(stat);
  return fields.empty() || fields[kStateField] == "Z" || fields[kStateField] == "X";
}

std::optional<std::int32_t> parent_from_stat(std::string_view stat) {
  auto fields = stat_fields_after_name(stat);
  if (fields.size() <= kParentField) return std::nullopt;
  return common::integer_or_none<std::int32_t>(fields[kParentField]);
}

std::vector<std::string> arguments_from_command_line(std::string_view command_line) {
  std::vector<std::string> arguments;
  while (!command_line.empty()) {
    std::size_t end = command_line.find('\0');
    // Empty arguments are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b".
    arguments.emplace_back(command_line.substr(0, end));
    if (end == std::string_view::npos) break;
    command_line.remove_prefix(end + 1);
  }
  return arguments;
}

}  // namespace vardel::platform
