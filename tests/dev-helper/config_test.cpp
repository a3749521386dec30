/*
 * Feeds JSON text to parse_helper_config and checks the fields it returns or the exact error it
 * gives, then writes the listen state and pid files into a temp directory and reads them back.
 * Apart from two raw texts, the bad configs are a small valid config with one member changed or
 * removed, so that a row has a single cause for its error. The state file tests compare whole file
 * contents, since other programs may read these files as text.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/dev-helper/helper_config.hpp"
#include "tools/dev-helper/state_files.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::dev_helper {
namespace {

namespace fs = std::filesystem;

// Holds members the test does not look at, such as transport and streaming_up_lanes, next to the
// five it checks; their presence must not make the parser fail.
constexpr const char* full_config = R"({
  "adaptive_upload": {"enabled": true, "lanes": ["data"]},
  "broker_base_url": "https://broker.example",
  "client_token": "secret",
  "http_listen_port": 28167,
  "listen_host": "127.0.0.1",
  "listen_state_path": "/run/vardel/helper-listen-state.json",
  "pid_file": "/run/vardel/helper.pid",
  "socks_listen_port": 21167,
  "streaming_up_lanes": [],
  "transport": "http"
})";

// The smallest config the parser accepts: the error table removes each of these five members in
// turn and expects a failure. It is returned by value, so a caller changes its own copy.
nlohmann::json base_config() {
  return {{"listen_host", "127.0.0.1"}, {"http_listen_port", 1}, {"socks_listen_port", 2},
          {"listen_state_path", "s"}, {"pid_file", "p"}};
}

TEST(HelperConfig, ReadsTheMembersItActsOnAndIgnoresTheRest) {
  const auto config = parse_helper_config(full_config);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->listen_host, "127.0.0.1");
  EXPECT_EQ(config->http_listen_port, 28167);
  EXPECT_EQ(config->socks_listen_port, 21167);
  EXPECT_EQ(config->listen_state_path, fs::path("/run/vardel/helper-listen-state.json"));
  EXPECT_EQ(config->pid_file, fs::path("/run/vardel/helper.pid"));
}

TEST(HelperConfig, AcceptsLoopbackListenHosts) {
  for (const char* host : {"127.0.0.1", "127.0.0.2", "::1"}) {
    auto config = base_config();
    config["listen_host"] = host;
    const auto parsed = parse_helper_config(config.dump());
    ASSERT_TRUE(parsed) << host << ": " << parsed.error();
    EXPECT_EQ(parsed->listen_host, host);
  }
}

// Both ends of the port range are valid. 65536 and -1, just outside it, are in the error table.
TEST(HelperConfig, AcceptsPortZeroAndTheHighestPort) {
  const auto config = parse_helper_config(
      R"({"listen_host":"127.0.0.1","http_listen_port":0,"socks_listen_port":65535,)"
      R"("listen_state_path":"s","pid_file":"p"})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->http_listen_port, 0);
  EXPECT_EQ(config->socks_listen_port, 65535);
}

struct BadConfigCase {
  const char* name;
  std::string text;
  std::string expected_error;
};

// Shows a failed row by its name instead of its bytes; the assertion prints the config text
// itself.
void PrintTo(const BadConfigCase& c, std::ostream* os) { *os << c.name; }


// Replaces the member if base_config has it and adds it otherwise. The json parameter lets a row
// pass a value of the wrong type, such as "8080" or 80.5 for a port.
std::string with_member(const std::string& key, const nlohmann::json& value) {
  auto config = base_config();
  config[key] = value;
  return config.dump();
}

std::string without_member(const std::string& key) {
  auto config = base_config();
  config.erase(key);
  return config.dump();
}

class HelperConfigErrors : public testing::TestWithParam<BadConfigCase> {};

TEST_P(HelperConfigErrors, NameTheProblem) {
  const auto config = parse_helper_config(GetParam().text);
  // Fatal, because an accepted config has no error to compare on the next line.
  ASSERT_FALSE(config) << "accepted: " << GetParam().text;
  EXPECT_EQ(config.error(), GetParam().expected_error);
}

// A wrong type and a wrong value give different messages: "8080" and 80.5 must be an integer,
// while 65536 is an integer outside the range. For listen_host, the number 1 is not a string,
// while "" is a string that is not a loopback address.
INSTANTIATE_TEST_SUITE_P(
    Table, HelperConfigErrors,
    testing::Values(
        BadConfigCase{"not_json", "{\"listen_host\":", "config is not valid JSON"},
        BadConfigCase{"array", "[28167, 21167]", "config must be a JSON object"},
        BadConfigCase{"missing_host", without_member("listen_host"), "missing field listen_host"},
        BadConfigCase{"missing_http_port", without_member("http_listen_port"), "missing field http_listen_port"},
        BadConfigCase{"missing_socks_port", without_member("socks_listen_port"), "missing field socks_listen_port"},
        BadConfigCase{"missing_state_path", without_member("listen_state_path"), "missing field listen_state_path"},
        BadConfigCase{"missing_pid_file", without_member("pid_file"), "missing field pid_file"},
        BadConfigCase{"port_too_large", with_member("http_listen_port", 65536),
                      "field http_listen_port must be between 0 and 65535"},
        BadConfigCase{"port_negative", with_member("socks_listen_port", -1),
                      "field socks_listen_port must be between 0 and 65535"},
        BadConfigCase{"port_as_text", with_member("http_listen_port", "8080"),
                      "field http_listen_port must be an integer"},
        BadConfigCase{"port_fraction", with_member("http_listen_port", 80.5),
                      "field http_listen_port must be an integer"},
        BadConfigCase{"host_any_address", with_member("listen_host", "0.0.0.0"),
                      "field listen_host must be a loopback address, not \"0.0.0.0\""},
        BadConfigCase{"host_lan_address", with_member("listen_host", "192.168.1.20"),
                      "field listen_host must be a loopback address, not \"192.168.1.20\""},
        BadConfigCase{"host_name", with_member("listen_host", "localhost"),
                      "field listen_host must be a loopback address, not \"localhost\""},
        BadConfigCase{"host_empty", with_member("listen_host", ""),
                      "field listen_host must be a loopback address, not \"\""},
        BadConfigCase{"host_number", with_member("listen_host", 1), "field listen_host must be a string"},
        BadConfigCase{"empty_pid_file", with_member("pid_file", ""), "field pid_file must not be empty"},
        BadConfigCase{"empty_state_path", with_member("listen_state_path", ""),
                      "field listen_state_path must not be empty"}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives each test its own directory. GoogleTest builds a new fixture object per test, so files
// from one test are not seen by the next.
class StateFiles : public testing::Test {
 protected:
  void SetUp() override { dir_ = folder_.path(); }
  static std::string read(const fs::path& path) { return vardel::test_support::read_file(path); }
  vardel::test_support::TempDir folder_;
  fs::path dir_;
};

// The spaces after the colons and the comma are part of the expected text; the plain dump() of
// nlohmann::json would write none.
TEST_F(StateFiles, ListenStateIsTheTwoPortsInFieldOrder) {
  EXPECT_EQ(listen_state_text(28167, 21167), R"({"http_port": 28167, "socks_port": 21167})");
  EXPECT_EQ(listen_state_text(0, 65535), R"({"http_port": 0, "socks_port": 65535})");
}

// Writes the same path twice, so that the second call has an existing file to replace and not just
// a new one to create.
TEST_F(StateFiles, ReplacingLeavesOnlyTheWholeNewFile) {
  const auto path = dir_ / "helper-listen-state.json";
  ASSERT_TRUE(write_listen_state(path, 1, 2));
  ASSERT_TRUE(write_listen_state(path, 28167, 21167));
  EXPECT_EQ(read(path), R"({"http_port": 28167, "socks_port": 21167})");
  // A default-constructed directory_iterator is the end, so the distance is the number of entries:
  // 1 means the state file is alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "a temporary file was left behind";
}

// The digits stand alone, with no line feed after them.
TEST_F(StateFiles, PidFileHoldsTheDecimalPid) {
  const auto path = dir_ / "helper.pid";
  ASSERT_TRUE(write_pid_file(path, 4242));
  EXPECT_EQ(read(path), "4242");
}

// The parent directory is not created on demand, and the failure comes back as an error value
// whose text says what could not be created.
TEST_F(StateFiles, WritingIntoAMissingDirectoryIsAnError) {
  const auto written = write_listen_state(dir_ / "missing" / "state.json", 1, 2);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("cannot create"), std::string::npos) << written.error();
}

}  // namespace
}  // namespace vardel::dev_helper
