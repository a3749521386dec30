/*
 * Checks the JSON configuration that build_helper_config makes from a client profile and a set of
 * file paths, the parser for the two ports a helper reports back, and the exact wording of the
 * port error messages. The configuration tests start from the same base profile and paths, change
 * only the fields they are about, and compare the result by key or as dumped text. The parser and
 * the messages are called with literal input, and most of the edge cases sit in tables whose rows
 * pair an input with its expected result.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "runtime/connection/helper_config.hpp"
#include "runtime/connection/helper_sidecar.hpp"

namespace vardel::runtime {
namespace {

// The shared base profile, returned by value so that a test can alter its copy. The ctl and data
// settings differ on purpose-relevant fields (true and false, 0.5 and 30.0), so swapping the two
// lanes would fail the text comparison below. The batch limits and the upload delay are not set
// here; the batch test writes them itself.
store::ClientProfile profile() {
  store::ClientProfile p;
  p.id = "work";
  p.helper_peer_id = "vardel-desktop-work";
  p.name = "Work";
  p.broker_base_url = "https://broker.example:8443/relay";
  p.client_token = "token-1";
  p.target_agent_peer_label = "office";
  p.verify_tls = true;
  p.http2_ctl = true;
  p.http2_data = false;
  p.http_port = 28167;
  p.socks_port = 21167;
  p.http_timeout_seconds = 30;
  p.flush_delay_seconds = 0.01;
  p.idle_repoll_ctl_seconds = 0.5;
  p.idle_repoll_data_seconds = 30.0;
  p.trace_enabled = false;
  return p;
}

HelperFiles files() { return helper_files("rt", "logs"); }

TEST(HelperConfig, WritesEveryKeyInByteOrderWithTheConstantsAndPaths) {
  nlohmann::json config = build_helper_config(profile(), files());
  // Key order is part of the expectation: nlohmann::json keeps object keys sorted in its default
  // map, so the dump does not depend on the order in which the builder adds them.
  std::string text = config.dump(2);
  EXPECT_EQ(text.back(), '}');
  // Number types show in the text: a floating-point 30.0 is dumped with its fraction and an
  // integer 30 without it, so the two idle delays and the timeout also pin the type that is
  // stored. The literal stops before listen_state_path, the first key whose value comes from the
  // file paths.
  const char* expected_start = R"({
  "adaptive_upload": {
    "backlog_threshold_frames": 32,
    "decision_interval_seconds": 0.25,
    "decrease_after_errors": 1,
    "enabled": true,
    "error_cooldown_seconds": 5,
    "increase_after_successes": 2,
    "initial_workers": 6,
    "lanes": [
      "data"
    ],
    "max_batch_bytes": 524288,
    "max_workers": 16,
    "min_batch_bytes": 65536,
    "min_workers": 2
  },
  "broker_base_url": "https://broker.example:8443/relay",
  "client_token": "token-1",
  "flush_delay_seconds": 0.01,
  "http2_enabled": {
    "ctl": true,
    "data": false
  },
  "http_listen_port": 28167,
  "http_timeout_seconds": 30,
  "idle_repoll_delay_seconds": {
    "ctl": 0.5,
    "data": 30.0
  },
  "listen_host": "127.0.0.1",
)";
  // If the dump were shorter than the literal, substr would return what there is and the
  // comparison would fail without an exception.
  EXPECT_EQ(text.substr(0, std::string(expected_start).size()), expected_start);
  std::vector<std::string> keys;
  // Collected before the lookups below, because operator[] on a non-const object inserts a null
  // for a missing key and would change the list.
  for (const auto& item : config.items()) keys.push_back(item.key());
  // The full list also proves absence: the base profile must yield neither max_batch_bytes nor
  // upload_profiles.
  const std::vector<std::string> expected_keys{
      "adaptive_upload", "broker_base_url", "client_token", "flush_delay_seconds", "http2_enabled",
      "http_listen_port", "http_timeout_seconds", "idle_repoll_delay_seconds", "listen_host",
      "listen_state_path", "log_path", "peer_id", "pid_file", "socks_listen_port", "streaming_up_lanes",
      "target_agent_peer_label", "trace_enabled", "transport", "transport_profile", "up_workers", "verify_tls"};
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(config["streaming_up_lanes"], nlohmann::json::array());
  // The inner pair starts with a string, so nlohmann::json reads the nested braces as the object
  // {"data":16} and not as an array.
  EXPECT_EQ(config["up_workers"], (nlohmann::json{{"data", 16}}));
  EXPECT_EQ(config["transport"], "http");
  EXPECT_EQ(config["transport_profile"], "auto");
  EXPECT_EQ(config["peer_id"], "vardel-desktop-work");
  EXPECT_EQ(config["target_agent_peer_label"], "office");
}

// One row: three profile values going in, and the JSON text expected for the two optional keys.
// Zero stands for a setting that is not set.
struct BatchCase {
  std::uint32_t max_batch;
  std::uint32_t upload_batch;
  double upload_delay;
  std::optional<std::string> max_batch_json;  // top-level max_batch_bytes, or absent
  std::optional<std::string> upload_json;     // upload_profiles, or absent
};

TEST(HelperConfig, BatchKeysArePresentOnlyWhenSet) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The delay rows agree with a test for greater than zero: -1.0 and NaN leave the key out, while
  // infinity passes and is dumped as null because JSON has no infinity. With a batch of 131072 and
  // a delay of 0.05 both members appear; with one of them at zero only the other does, and with
  // neither the whole upload_profiles object is missing.
  const BatchCase cases[] = {
      {0, 0, 0.0, std::nullopt, std::nullopt},
      {4096, 0, 0.0, "4096", std::nullopt},
      {0, 131072, 0.05, std::nullopt, R"({"data":{"flush_delay_seconds":0.05,"max_batch_bytes":131072}})"},
      {0, 0, 0.05, std::nullopt, R"({"data":{"flush_delay_seconds":0.05}})"},
      {0, 131072, 0.0, std::nullopt, R"({"data":{"max_batch_bytes":131072}})"},
      {0, 0, -1.0, std::nullopt, std::nullopt},
      {0, 0, nan, std::nullopt, std::nullopt},
      {0, 0, inf, std::nullopt, R"({"data":{"flush_delay_seconds":null}})"},
  };
  for (const auto& c : cases) {
    auto p = profile();
    // All three fields are overwritten in each round, so no row depends on the profile's defaults.
    p.max_batch_bytes = c.max_batch;
    p.data_upload_max_batch_bytes = c.upload_batch;
    p.data_upload_flush_delay_seconds = c.upload_delay;
    auto config = build_helper_config(p, files());
    SCOPED_TRACE(c.max_batch_json.value_or("-") + " / " + c.upload_json.value_or("-"));
    if (c.max_batch_json) {
      // dump() without an indent gives compact text with sorted keys, which is the form the
      // table's strings are written in.
      EXPECT_EQ(config.at("max_batch_bytes").dump(), *c.max_batch_json);
    } else {
      EXPECT_FALSE(config.contains("max_batch_bytes"));
    }
    if (c.upload_json) {
      EXPECT_EQ(config.at("upload_profiles").dump(), *c.upload_json);
    } else {
      EXPECT_FALSE(config.contains("upload_profiles"));
    }
  }
}

// Unlike the optional upload delay, this key must stay present when its value is unusable as a
// JSON number. The comparison goes through dump() because the null is only certain in the written
// text; the value in memory may still be a floating-point infinity.
TEST(HelperConfig, NonFiniteTuningIsWrittenAsNull) {
  auto p = profile();
  p.flush_delay_seconds = std::numeric_limits<double>::infinity();
  EXPECT_EQ(build_helper_config(p, files()).at("flush_delay_seconds").dump(), "null");
}

// One text and the state it must give, HTTP port first and SOCKS port second; nullopt means the
// text is refused as a whole.
struct ListenCase {
  const char* text;
  std::optional<HelperListenState> expected;
};

TEST(HelperListenState, IsReadLeniently) {
  // An object may list its keys in either order and carry extra ones, so socks_port 2 before
  // http_port 1 still gives {1, 2}. An array must hold exactly two numbers. Ports are whole
  // numbers from 0 to 65535, so 65536, -1, 1.5 and "1" are refused. A repeated http_port is
  // refused too, although a plain nlohmann::json parse would silently keep one of the values.
  const ListenCase cases[] = {
      {R"({"http_port": 28167, "socks_port": 21167})", HelperListenState{28167, 21167}},
      {" \n {\"socks_port\": 2, \"extra\": [1], \"http_port\": 1}\n ", HelperListenState{1, 2}},
      {"[28167, 21167]", HelperListenState{28167, 21167}},
      {R"({"http_port": 0, "socks_port": 0})", HelperListenState{0, 0}},
      {R"({"http_port": 28167})", std::nullopt},
      {R"({"http_port": 1, "socks_port": 2, "http_port": 3})", std::nullopt},
      {R"({"http_port": 65536, "socks_port": 2})", std::nullopt},
      {R"({"http_port": -1, "socks_port": 2})", std::nullopt},
      {R"({"http_port": 1.5, "socks_port": 2})", std::nullopt},
      {R"({"http_port": "1", "socks_port": 2})", std::nullopt},
      {"[1]", std::nullopt},
      {"[1, 2, 3]", std::nullopt},
      {R"({"http_port": 1, "socks_port": 2)", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_helper_listen_state(c.text), c.expected);
  }
}

TEST(HelperMessages, NameExactlyTheHeldAndMismatchedPorts) {
  // A port passed as nullopt is left out of the message; with both given, HTTP comes first and a
  // comma separates them.
  EXPECT_EQ(port_conflict_message(28167, std::nullopt),
            "configured local port already in use: HTTP 28167\nUpdate the profile or stop the conflicting process.");
  EXPECT_EQ(port_conflict_message(std::nullopt, 21167),
            "configured local port already in use: SOCKS 21167\nUpdate the profile or stop the conflicting process.");
  EXPECT_EQ(port_conflict_message(1, 2),
            "configured local port already in use: HTTP 1, SOCKS 2\nUpdate the profile or stop the conflicting process.");
  // Both pairs are printed in full even when only one differs: here SOCKS 21167 matches and HTTP
  // is off by one.
  EXPECT_EQ(port_mismatch_message(28167, 21167, 28168, 21167),
            "helper bound unexpected local ports (expected HTTP 28167 / SOCKS 21167, got HTTP 28168 / SOCKS 21167)");
  // An expected port of 0 is written as "dynamic", while the port really bound is printed as its
  // number, 40000.
  EXPECT_EQ(port_mismatch_message(0, 21167, 40000, 21168),
            "helper bound unexpected local ports (expected HTTP dynamic / SOCKS 21167, got HTTP 40000 / SOCKS 21168)");
}

}  // namespace
}  // namespace vardel::runtime
