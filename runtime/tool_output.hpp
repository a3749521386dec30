#pragma once
// Readers of what the Windows tools print and of pid files. Pure functions: no I/O.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/utf8.hpp"

namespace vardel::runtime {

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD; and the check.
using store::decode_utf8_lossy;
using store::is_valid_utf8;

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

// The pid a pid file holds, after trimming surrounding whitespace.
std::optional<std::uint32_t> pid_from_pid_file(std::string_view text);

// The elevation check's answer: "True" (any case) after trimming.
bool elevation_answer_is_true(std::string_view output);

// Whether a lower-cased image name belongs to this program or one of the sidecars
// it may leave behind, the stand-in helper included (the tunnel engine is not among
// them).
bool is_own_sidecar_image(std::string_view lower_image_name);

}  // namespace vardel::runtime
