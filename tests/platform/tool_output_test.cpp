// What netstat, tasklist and powershell say, read the way the process layer reads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/tool_output.hpp"

namespace vardel::platform {
namespace {

// `netstat -ano -p tcp` on an English Windows, lines ending in CR LF.
const std::string kNetstat =
    "\r\n"
    "Active Connections\r\n"
    "\r\n"
    "  Proto  Local Address          Foreign Address        State           PID\r\n"
    "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1020\r\n"
    "  TCP    0.0.0.0:1080           0.0.0.0:0              LISTENING       4321\r\n"
    "  TCP    127.0.0.1:21167        0.0.0.0:0              LISTENING       7788\r\n"
    "  TCP    127.0.0.1:28167        0.0.0.0:0              LISTENING       7788\r\n"
    "  TCP    127.0.0.1:28167        127.0.0.1:53012        ESTABLISHED     7788\r\n"
    "  TCP    192.168.1.20:49822     140.82.112.22:443      TIME_WAIT       0\r\n"
    "  TCP    [::]:135               [::]:0                 LISTENING       1020\r\n"
    "  TCP    [::]:1080              [::]:0                 LISTENING       4321\r\n"
    "  TCP    [::1]:49670            [::]:0                 LISTENING       3940\r\n";

// One row of the table. The name becomes part of the test's name, so it must be unique and consist
// of letters, digits and underscores.
struct NetstatCase {
  const char* name;
  std::string output;
  std::vector<std::uint16_t> ports;
  std::vector<std::uint32_t> pids;
};

class NetstatListeners : public ::testing::TestWithParam<NetstatCase> {};

// The comparison covers order as well as content: ids come in the order of their lines in the
// output, each once, whatever the order of the ports.
TEST_P(NetstatListeners, YieldsThePidsListeningOnThePorts) {
  EXPECT_EQ(listening_pids_from_netstat(GetParam().output, GetParam().ports), GetParam().pids);
}

// For ports 1080, 135 and 49670 the result starts with 1020, because the line for 135 comes first.
// 4321 listens on 1080 over both IPv4 and IPv6 but appears once. The port 34463 in the unparsable
// case is 99999 - 65536, so cutting the number to 16 bits would produce a false match. A UDP line
// has no state and only four fields, and is passed over. A leading plus sign is accepted in
// numbers, a minus sign is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetstatListeners,
    ::testing::Values(
        NetstatCase{"ipv4_and_ipv6_line_give_one_pid", kNetstat, {1080}, {4321}},
        NetstatCase{"ipv6_only_listener", "  TCP    [::]:1080              [::]:0                 LISTENING       4321\n",
                    {1080}, {4321}},
        NetstatCase{"loopback_ipv6", kNetstat, {49670}, {3940}},
        NetstatCase{"two_ports_of_one_process", kNetstat, {21167, 28167}, {7788}},
        NetstatCase{"order_of_first_appearance", kNetstat, {1080, 135, 49670}, {1020, 4321, 3940}},
        NetstatCase{"established_is_not_listening", "  TCP    127.0.0.1:28167        127.0.0.1:53012        ESTABLISHED     7788\r\n",
                    {28167}, {}},
        NetstatCase{"time_wait_is_not_listening", kNetstat, {49822}, {}},
        NetstatCase{"remote_port_does_not_count", kNetstat, {443, 53012}, {}},
        NetstatCase{"udp_line", "  UDP    0.0.0.0:5353           *:*                                    2480\r\n", {5353}, {}},
        NetstatCase{"fewer_than_five_fields", "  TCP    0.0.0.0:1080    0.0.0.0:0    LISTENING\r\n", {1080}, {}},
        NetstatCase{"case_of_protocol_and_state_ignored", "tcp 0.0.0.0:1080 0.0.0.0:0 listening 99\n", {1080}, {99}},
        NetstatCase{"plus_sign_port_and_pid", "TCP 0.0.0.0:+1080 0.0.0.0:0 LISTENING +77\n", {1080}, {77}},
        NetstatCase{"unparsable_pid_skipped", "TCP 0.0.0.0:1080 0.0.0.0:0 LISTENING -5\nTCP 0.0.0.0:1080 0.0.0.0:0 LISTENING 6\n",
                    {1080}, {6}},
        NetstatCase{"unparsable_port_skipped", "TCP 0.0.0.0:99999 0.0.0.0:0 LISTENING 5\nTCP 0.0.0.0:x 0.0.0.0:0 LISTENING 5\n",
                    {34463}, {}},
        NetstatCase{"other_unicode_whitespace_separates", "TCP\xC2\xA0" "0.0.0.0:1080\xE3\x80\x80" "0.0.0.0:0 LISTENING 8\n",
                    {1080}, {8}},
        NetstatCase{"no_ports", kNetstat, {}, {}},
        NetstatCase{"empty_output", "", {1080}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The name is taken from the first line only and lowercased, so callers can compare it directly.
// Quotes are optional, as "plain text" shows, which means the INFO notice has to be told apart
// from a name. An empty first line or an empty field gives nothing.
TEST(TasklistImageName, FromTheFirstCsvField) {
  struct Case {
    std::string output;
    std::optional<std::string> image;
  } cases[] = {
      {"\"vardel-gateway.exe\",\"4321\",\"Console\",\"1\",\"9,876 K\"\r\n", "vardel-gateway.exe"},
      {"\"VARDEL-GATEWAY.EXE\",\"4321\",\"Console\",\"1\",\"9,876 K\"\r\n", "vardel-gateway.exe"},
      {"\r\n\"vardel-helper.exe\",\"4321\",\"Console\",\"1\",\"9,876 K\"\r\n", std::nullopt},  // first line only
      {"INFO: No tasks are running which match the specified criteria.\r\n", std::nullopt},
      {"  \"Vardel Helper.exe\",\"1\"\n\"other.exe\",\"2\"\n", "vardel helper.exe"},
      {"\"notepad.exe\"", "notepad.exe"},
      {"plain text", "plain text"},
      {"\"\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_name_from_tasklist(c.output), c.image) << c.output;
}

// Surrounding whitespace and letter case are ignored, but the rest must be exactly the one word.
// Anything else, including empty output from a failed query, counts as not elevated.
TEST(ElevationAnswer, TrueOnlyForTrue) {
  struct Case {
    std::string output;
    bool elevated;
  } cases[] = {
      {"True\r\n", true}, {"true", true}, {"  TRUE \n", true}, {"False\r\n", false}, {"", false},
      {"True True", false}, {"Truee", false}, {"1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(elevation_answer_is_true(c.output), c.elevated) << c.output;
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xFFb"
  // would be read as one escape and not as a byte and a "b".
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // a cut sequence is one replacement
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate half
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
  };
  for (const auto& c : cases) {
    // EF BF BD is U+FFFD, the replacement character. E2 82 is a valid beginning that was cut
    // short, so it gives one. In ED A0 80 the second byte is not allowed after ED, so no valid
    // beginning exists and each of the three bytes gets its own.
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
    // Valid text must pass through decoding unchanged, so each row also gives the expected answer
    // of the validity check: "caf\xC3\xA9" is equal on both sides and valid, while a row with a
    // replacement is not.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
  }
}

}  // namespace
}  // namespace vardel::platform
