#pragma once
// Readers of what the Windows tools print (netstat, tasklist, powershell). Pure
// functions on text, built on every system so that they are tested everywhere.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace vardel::platform {

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD; and the check.
using common::decode_utf8_lossy;
using common::is_valid_utf8;

// Lines split at line feeds, one trailing carriage return removed from each.
std::vector<std::string_view> lines_of(std::string_view text);

// Removes leading and trailing Unicode whitespace (input must be valid UTF-8).
std::string_view trim_whitespace(std::string_view text);
// Fields separated by runs of Unicode whitespace.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Pids of `netstat -ano -p tcp` lines in state LISTENING whose local port is one of
// the ports; each pid once, in order of first appearance.
std::vector<std::uint32_t> listening_pids_from_netstat(std::string_view output,
                                                       std::span<const std::uint16_t> ports);

// The lower-cased image name from the first line of
// `tasklist /FI "PID eq N" /FO CSV /NH`; nothing when no task matched.
std::optional<std::string> image_name_from_tasklist(std::string_view output);

// The elevation check's answer: "True" (any case) after trimming.
bool elevation_answer_is_true(std::string_view output);

}  // namespace vardel::platform
