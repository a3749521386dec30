// Tables for reading the share configuration file; no I/O.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gateway/config.hpp"

namespace vardel::gateway {
namespace {

// Checks how configuration text becomes settings, with every input held in memory. Text is first
// parsed into a JSON object, from which the log path can be read on its own and the full settings
// are built. Each step returns either a value or an error text, and the tests pin both. Cases that
// need complete settings start from one shared valid object and change a single key, so a failure
// points at that key.
TEST(Config, ParsesOnlyJsonObjects) {
  EXPECT_TRUE(parse_config_text("{}").has_value());
  EXPECT_EQ(parse_config_text("[1]").error(), "config file is not a JSON object");
  EXPECT_EQ(parse_config_text("\"x\"").error(), "config file is not a JSON object");
  EXPECT_EQ(parse_config_text("{\"a\":").error(), "config file is not valid JSON");
  EXPECT_EQ(parse_config_text("").error(), "config file is not valid JSON");
}

TEST(Config, LogPathIsRequired) {
  EXPECT_EQ(*config_log_path(nlohmann::json{{"log_path", "/tmp/x.log"}}), "/tmp/x.log");
  EXPECT_EQ(config_log_path(nlohmann::json::object()).error(), "missing config key \"log_path\"");
}

// Returns a fresh object on each call, so a case may alter its copy freely. It leaves out
// "protocol", which is optional, and carries two extra keys that must not make reading fail.
nlohmann::json full_config() {
  return {{"log_path", "x.log"},       {"listen_host", "0.0.0.0"}, {"listen_port", 1080},
          {"username", "alice"},       {"password", "pw"},         {"target_host", "127.0.0.1"},
          {"target_port", 10809},      {"name", "ignored"},        {"pid_file", "ignored"}};
}

TEST(Config, ProtocolIsTrimmedAndLowerCased) {
  struct Case {
    // No value leaves the key out and gives "socks"; a JSON null is a present value, read as the
    // text "None" and lower-cased to "none".
    std::optional<nlohmann::json> value;
    std::string protocol;
    bool http;
  };
  const Case cases[] = {
      {std::nullopt, "socks", false}, {"socks", "socks", false}, {" HTTP ", "http", true},
      {"Http", "http", true},         {"https", "https", false}, {"socks4", "socks4", false},
      {"\tHTTP\n", "http", true},     {5, "5", false},           {nullptr, "none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto config = full_config();
    if (c.value) config["protocol"] = *c.value;
    const auto settings = settings_from_config(config);
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->protocol, c.protocol);
    EXPECT_EQ(settings->serves_http(), c.http);
  }
}

TEST(Config, ReadsEveryKey) {
  const auto settings = settings_from_config(full_config());
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->listen_host, "0.0.0.0");
  EXPECT_EQ(settings->listen_port, 1080);
  EXPECT_EQ(settings->username, "alice");
  EXPECT_EQ(settings->password, "pw");
  EXPECT_EQ(settings->target_host, "127.0.0.1");
  EXPECT_EQ(settings->target_port, 10809);
}

TEST(Config, MissingRequiredKeysAreNamed) {
  // "protocol" is not listed because its absence is no error.
  for (const char* key : {"listen_host", "listen_port", "username", "password", "target_host", "target_port"}) {
    SCOPED_TRACE(key);
    auto config = full_config();
    config.erase(key);
    EXPECT_EQ(settings_from_config(config).error(), std::string("missing config key \"") + key + "\"");
  }
}

TEST(Config, TextKeysTakeAnyValueAsText) {
  struct Case {
    nlohmann::json value;
    std::string text;
  };
  const Case cases[] = {
      {"pw", "pw"}, {12345, "12345"}, {true, "True"}, {false, "False"}, {nullptr, "None"}, {1.5, "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = full_config();
    config["password"] = c.value;
    EXPECT_EQ(settings_from_config(config)->password, c.text);
  }
}

TEST(Config, PortsAcceptNumbersAndDecimalStrings) {
  struct Case {
    nlohmann::json value;
    // Empty means the value must be refused. The number 1080.9 is cut to 1080, yet the string
    // "1.5" is refused; 65535 is the last port accepted.
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {1080, 1080},       {"1080", 1080},     {" 1080 ", 1080}, {"+1080", 1080},  {1080.9, 1080},
      {0, 0},             {65535, 65535},     {"0x50", std::nullopt}, {"80a", std::nullopt},
      {"", std::nullopt}, {"1.5", std::nullopt}, {65536, std::nullopt}, {-1, std::nullopt},
      {true, std::nullopt}, {nullptr, std::nullopt}, {nlohmann::json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto port = json_port(c.value, "listen_port");
    // Stops the test on a mismatch, so the branches below read a port or an error that is really
    // there.
    ASSERT_EQ(port.has_value(), c.port.has_value());
    if (c.port) EXPECT_EQ(*port, *c.port);
    else EXPECT_NE(port.error().find("listen_port"), std::string::npos);
  }
}

}  // namespace
}  // namespace vardel::gateway
