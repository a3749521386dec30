#pragma once
// Readers of the /proc files that describe a Linux process. Pure functions on their
// text, built on every system so that they are tested everywhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::platform {

// The fields of /proc/PID/stat that follow the command name, the state first. The
// name (field 2) may hold spaces and parentheses, so fields are counted after its
// last ")"; none when there is no ")".
std::vector<std::string_view> stat_fields_after_name(std::string_view stat);

// Whether the stat text describes a process that has ended (state Z or X), or cannot
// be read as one.
bool stat_says_ended(std::string_view stat);

// The parent's pid (field 4); nothing when the text does not hold one.
std::optional<std::int32_t> parent_from_stat(std::string_view stat);

// The arguments of /proc/PID/cmdline, each ended by a NUL byte (a last one without
// its NUL counts as well).
std::vector<std::string> arguments_from_command_line(std::string_view command_line);

}  // namespace vardel::platform
