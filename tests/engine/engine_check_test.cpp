// The engine's own check of the configuration files this program writes: every pinned
// sing-box release accepts the Linux and the Windows "tunnel.json" for each kind of
// broker address, and whatever it says about deprecated fields is shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/tunnel/tunnel.hpp"
#include "tests/engine/pinned_engines.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::engine_testing {
namespace {

// One engine paired with one platform's interface name and one broker address. The char pointers
// refer to string literals, so cases can be copied freely.
struct CheckCase {
  PinnedEngine engine;
  const char* platform_name;
  const char* interface_name;
  const char* broker_name;
  const char* broker_url;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter when a
// case fails.
void PrintTo(const CheckCase& c, std::ostream* out) {
  *out << "sing-box " << c.engine.version << ", " << c.platform_name << " file, " << c.broker_url;
}

// Builds the full cross product: 2 platforms times 3 brokers gives 6 cases for each engine. An
// engine without a program still gets its six, which the test then reports as skipped.
std::vector<CheckCase> check_cases() {
  struct Broker {
    const char* name;
    const char* url;
  };
  const Broker brokers[] = {
      {"host_name", "https://localhost:8443/api/v1"},
      {"ipv4_literal", "HTTPS://203.0.113.7"},
      {"bracketed_ipv6_literal", "http://[2001:db8::7]:8080"},
  };
  std::vector<CheckCase> cases;
  for (const auto& engine : pinned_engines()) {
    // The files differ only in the interface's name ("Vardel Tunnel" is the Windows adapter's).
    for (auto [name, interface_name] : {std::pair{"linux", "vardel-tun"}, std::pair{"windows", "Vardel Tunnel"}}) {
      for (const auto& broker : brokers) cases.push_back({engine, name, interface_name, broker.name, broker.url});
    }
  }
  return cases;
}

// The engine's lines that speak of deprecated or removed fields.
std::vector<std::string> deprecation_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // A last line without a newline counts too: in "a\nb" the second search finds nothing, so end
    // becomes 3, "b" is taken, and start becomes 4, which ends the loop.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (line.find("deprecated") != std::string::npos || line.find("removed") != std::string::npos) {
      lines.push_back(line);
    }
    start = end + 1;
  }
  return lines;
}

class EngineCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(EngineCheck, AcceptsTheTunnelFile) {
  const CheckCase& c = GetParam();
  if (c.engine.program.empty()) GTEST_SKIP() << c.engine.unavailable_reason;
  auto broker = runtime::parse_broker_endpoint(c.broker_url);
  // ASSERT_TRUE leaves the test on failure, so the dereferences further down are reached only with
  // a value present.
  ASSERT_TRUE(broker) << broker.error();
  auto bypass = runtime::resolve_broker_bypass(*broker);
  ASSERT_TRUE(bypass) << bypass.error();

  test_support::TempDir folder;
  const auto file = folder.path() / "tunnel.json";
  test_support::write_file(file,
                           runtime::build_tunnel_config(
                               runtime::tunnel_bypass(*broker, *bypass, std::filesystem::path("/opt/vardel/vardel-helper")),
                               40125, c.interface_name)
                               .dump(2));
  // Colour is switched off so that no escape sequences get into the text that is searched and
  // printed below.
  auto checked = test_support::run_to_end({c.engine.program.string(), "check", "-c", file.string(),
                                           "--disable-color"});
  EXPECT_EQ(checked.exit_code, 0) << "sing-box " << c.engine.version << " refused the " << c.platform_name
                                  << " file:\n"
                                  << checked.out << checked.err;
  // Deprecations are only reported and do not fail the test. RecordProperty keeps one value per
  // key, so the last line ends up in the test report while the console shows them all.
  for (const auto& line : deprecation_lines(checked.out + checked.err)) {
    std::cout << "sing-box " << c.engine.version << " on the " << c.platform_name << " file: " << line << "\n";
    RecordProperty("deprecation", line);
  }
}

INSTANTIATE_TEST_SUITE_P(PinnedReleases, EngineCheck, testing::ValuesIn(check_cases()),
                         [](const testing::TestParamInfo<CheckCase>& info) {
                           // Test names have to be unique and made of letters, digits and
                           // underscores; the parts combine to a form such as
                           // "<label>_linux_ipv4_literal".
                           return info.param.engine.label + "_" + info.param.platform_name + "_" +
                                  info.param.broker_name;
                         });

}  // namespace
}  // namespace vardel::engine_testing
