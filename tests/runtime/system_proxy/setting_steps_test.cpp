// The writes planned from each store's table: switching on, switching off without a
// backup, and putting a backup back; every store's plan is checked on every platform.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/system_proxy/system_proxy_steps.hpp"

namespace vardel::runtime {
namespace {

using platform::ProxyStore;
using platform::ProxyValue;

// A step as the test writes it: the setting, its value or nothing for a removal,
// and the failure prefix.
struct Expected {
  // The names are short ones without the schema or group. In the gsettings plans a dot separates
  // the child from the key, as in http.host.
  const char* setting;
  // An empty text is still a value: txt("") plans a write of empty text, while std::nullopt plans
  // a delete or reset.
  std::optional<ProxyValue> value;
  const char* failure;
};

ProxyValue num(std::uint32_t n) { return ProxyValue(n); }
// The std::string is built explicitly because a bare pointer also converts to bool, and ProxyValue
// accepts a bool too, as in ProxyValue(false) below.
ProxyValue txt(const char* s) { return ProxyValue(std::string(s)); }

struct PlanCase {
  // Also used as the generated test's suffix, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  ProxyStore store;
  std::vector<Expected> on;   // switched on for port 18080
  std::vector<Expected> off;  // switched off without a backup
};

void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

// Order counts, since steps are compared by index. The size assertion guards that indexing, but it
// returns from this helper only, so a caller with a second plan to check still goes on to it.
void expect_steps(const std::vector<SettingStep>& steps, const std::vector<Expected>& expected) {
  ASSERT_EQ(steps.size(), expected.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].setting, expected[i].setting) << i;
    EXPECT_EQ(steps[i].value, expected[i].value) << expected[i].setting;
    EXPECT_EQ(steps[i].failure_prefix, expected[i].failure) << expected[i].setting;
    // Plans checked here must hold no verbatim line; a restore that has one needs its own checks,
    // as the KDE test does.
    EXPECT_FALSE(steps[i].verbatim) << expected[i].setting;
    // A removal has no value to take a kind from, so the kind is compared for writes only.
    if (steps[i].value) {
      EXPECT_EQ(platform::kind_of(*steps[i].value), steps[i].kind) << expected[i].setting;
    }
  }
}

class SwitchPlan : public testing::TestWithParam<PlanCase> {};

// The port passed here must stay equal to the 18080 spelled out in the tables. Switching off takes
// no backup, so its plan depends on the store's table alone.
TEST_P(SwitchPlan, FollowsTheStoresTableInOrder) {
  const auto& c = GetParam();
  expect_steps(switch_on_steps(store_table(c.store), 18080), c.on);
  expect_steps(switch_off_steps(store_table(c.store)), c.off);
}

// The first write of a switch-on plan fails with this prefix and the later ones with kServer.
// Switching off and restoring name the setting in the prefix instead.
constexpr const char* kOn = "failed to enable proxy: ";
constexpr const char* kServer = "failed to write proxy server: ";

// The same proxy takes a different form in each store: one combined text in the registry, separate
// host and numeric port in GSettings, and a URL with a space before the port in kioslaverc, where
// even ProxyType is text. Switching off covers fewer settings than switching on: GSettings has
// eight writes on but five steps off, leaving use-authentication, ftp.host and socks.host alone.
INSTANTIATE_TEST_SUITE_P(
    Stores, SwitchPlan,
    testing::Values(
        PlanCase{"registry",
                 ProxyStore::internet_settings,
                 {{"ProxyEnable", num(1), kOn},
                  {"ProxyServer", txt("http=127.0.0.1:18080;https=127.0.0.1:18080"), kServer}},
                 {{"ProxyEnable", num(0), "failed to set ProxyEnable: "},
                  {"ProxyServer", std::nullopt, "failed to delete ProxyServer: "}}},
        PlanCase{"gsettings",
                 ProxyStore::gsettings,
                 {{"mode", txt("manual"), kOn},
                  {"http.host", txt("127.0.0.1"), kServer},
                  {"http.port", num(18080), kServer},
                  {"https.host", txt("127.0.0.1"), kServer},
                  {"https.port", num(18080), kServer},
                  {"http.use-authentication", ProxyValue(false), kServer},
                  {"ftp.host", txt(""), kServer},
                  {"socks.host", txt(""), kServer}},
                 {{"mode", txt("none"), "failed to set mode: "},
                  {"http.host", std::nullopt, "failed to reset http.host: "},
                  {"http.port", std::nullopt, "failed to reset http.port: "},
                  {"https.host", std::nullopt, "failed to reset https.host: "},
                  {"https.port", std::nullopt, "failed to reset https.port: "}}},
        PlanCase{"kioslaverc",
                 ProxyStore::kioslaverc,
                 {{"ProxyType", txt("1"), kOn},
                  {"httpProxy", txt("http://127.0.0.1 18080"), kServer},
                  {"httpsProxy", txt("http://127.0.0.1 18080"), kServer},
                  {"ftpProxy", txt(""), kServer},
                  {"socksProxy", txt(""), kServer},
                  {"ReversedException", txt("false"), kServer}},
                 {{"ProxyType", txt("0"), "failed to set ProxyType: "},
                  {"httpProxy", std::nullopt, "failed to delete httpProxy: "},
                  {"httpsProxy", std::nullopt, "failed to delete httpsProxy: "}}}),
    [](const testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

TEST(RestorePlan, TheRegistryGetsBackEverySavedValue) {
  // Saved values are matched to settings by position. The second slot is empty, so ProxyServer is
  // deleted, while the third holds <local> and ProxyOverride is written back, although switching
  // on doesn't write it.
  StoreBackup saved{ProxyStore::internet_settings,
                    {{num(0), std::nullopt, txt("<local>"), std::nullopt, num(1)}}};
  expect_steps(restore_steps(saved), {{"ProxyEnable", num(0), "failed to set ProxyEnable: "},
                                      {"ProxyServer", std::nullopt, "failed to delete ProxyServer: "},
                                      {"ProxyOverride", txt("<local>"), "failed to set ProxyOverride: "},
                                      {"AutoConfigURL", std::nullopt, "failed to delete AutoConfigURL: "},
                                      {"AutoDetect", num(1), "failed to set AutoDetect: "}});
}

// An empty slot has two meanings here. Slots 5 and 6 are recorded as unset, so https.host and
// https.port are reset; slots 7, 8 and 9 are listed as not recorded, so they yield no step. Slots
// 1 and 2 do hold values but yield none either, because switching on doesn't write those settings.
TEST(RestorePlan, GSettingsGetsBackWhatTheSwitchWritesAndWhatTheFileRecords) {
  // As read from the earlier file: the last three settings are not recorded.
  StoreBackup saved{ProxyStore::gsettings,
                    {{txt("auto"), ProxyValue(std::vector<std::string>{"a"}), txt("http://pac"), txt("h"),
                      num(3128), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                     {7, 8, 9}}};
  expect_steps(restore_steps(saved), {{"mode", txt("auto"), "failed to set mode: "},
                                      {"http.host", txt("h"), "failed to set http.host: "},
                                      {"http.port", num(3128), "failed to set http.port: "},
                                      {"https.host", std::nullopt, "failed to reset https.host: "},
                                      {"https.port", std::nullopt, "failed to reset https.port: "}});
}

// Eight slots give six steps: slots 5 and 7 have values, but the switch doesn't write those
// settings. Step numbers therefore part from slot numbers after socksProxy, and step 5 comes from
// slot 6.
TEST(RestorePlan, KdeEntriesSavedVerbatimGoBackAsLines) {
  StoreBackup saved{ProxyStore::kioslaverc,
                    {{txt("2"), std::nullopt, std::nullopt, std::nullopt, txt("socks:// 1080"), txt("localhost"),
                      std::nullopt, txt("http://wpad/wpad.dat")}}};
  saved.saved.verbatim = {{4, "socksProxy[$e]=socks://$SOCKS_HOST 1080"}};
  auto steps = restore_steps(saved);
  // Must be an assertion, since the checks below index up to steps[5].
  ASSERT_EQ(steps.size(), 6u);
  std::vector<std::string> names;
  for (const auto& step : steps) names.emplace_back(step.setting);
  EXPECT_EQ(names, (std::vector<std::string>{"ProxyType", "httpProxy", "httpsProxy", "ftpProxy", "socksProxy",
                                             "ReversedException"}));
  EXPECT_EQ(steps[1].failure_prefix, "failed to delete httpProxy: ");
  EXPECT_EQ(steps[4].verbatim, "socksProxy[$e]=socks://$SOCKS_HOST 1080");
  // A verbatim line counts as a write, so its failure reads "set" and not "delete".
  EXPECT_EQ(steps[4].failure_prefix, "failed to set socksProxy: ");
  EXPECT_EQ(steps[5].failure_prefix, "failed to delete ReversedException: ");
}

}  // namespace
}  // namespace vardel::runtime
