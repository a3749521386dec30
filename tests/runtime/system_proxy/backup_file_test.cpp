// The backup file format: exact writing, lenient but strict-typed reading, for both
// backends' field tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/system_proxy.hpp"

namespace vardel::runtime {
namespace {

using platform::ProxyValue;
using Values = std::vector<std::optional<ProxyValue>>;

TEST(SystemProxyBackupFile, RegistryBackupIsWrittenWithTheFiveKeysInOrder) {
  SystemProxyBackup backup{{ProxyValue(std::uint32_t{0}), std::nullopt, ProxyValue(std::string("<local>;*.corp")),
                            std::nullopt, std::nullopt}};
  auto text = encode_system_proxy_backup(backup, kRegistryBackupFields);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "{\n"
            "  \"proxyEnable\": 0,\n"
            "  \"proxyServer\": null,\n"
            "  \"proxyOverride\": \"<local>;*.corp\",\n"
            "  \"autoConfigUrl\": null,\n"
            "  \"autoDetect\": null\n"
            "}");
}

TEST(SystemProxyBackupFile, GnomeBackupIsWrittenWithTheSevenKeysInOrder) {
  SystemProxyBackup backup{{ProxyValue(std::string("auto")),
                            ProxyValue(std::vector<std::string>{"localhost", "127.0.0.0/8"}),
                            ProxyValue(std::string("http://wpad/wpad.dat")), ProxyValue(std::string("")),
                            ProxyValue(std::uint32_t{0}), std::nullopt, ProxyValue(std::uint32_t{3128})}};
  auto text = encode_system_proxy_backup(backup, kGnomeBackupFields);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "{\n"
            "  \"mode\": \"auto\",\n"
            "  \"ignoreHosts\": [\n"
            "    \"localhost\",\n"
            "    \"127.0.0.0/8\"\n"
            "  ],\n"
            "  \"autoconfigUrl\": \"http://wpad/wpad.dat\",\n"
            "  \"httpHost\": \"\",\n"
            "  \"httpPort\": 0,\n"
            "  \"httpsHost\": null,\n"
            "  \"httpsPort\": 3128\n"
            "}");
  auto parsed = parse_system_proxy_backup(*text, kGnomeBackupFields);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, backup);
}

struct ReadCase {
  const char* name;
  const char* text;
  std::optional<Values> expected;  // nothing: a parse failure
  const char* error_part = "";
};

ProxyValue num(std::uint32_t n) { return ProxyValue(n); }
ProxyValue txt(const char* s) { return ProxyValue(std::string(s)); }

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class RegistryBackupReading : public testing::TestWithParam<ReadCase> {};

TEST_P(RegistryBackupReading, FollowsTheLenientRules) {
  const auto& c = GetParam();
  auto parsed = parse_system_proxy_backup(c.text, kRegistryBackupFields);
  if (c.expected) {
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->values, *c.expected);
  } else {
    ASSERT_FALSE(parsed) << "parsed a bad file";
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryBackupReading,
    testing::Values(
        ReadCase{"all_five",
                 R"({"proxyEnable":1,"proxyServer":"a:1","proxyOverride":"<local>","autoConfigUrl":"http://p/x.pac","autoDetect":4294967295})",
                 Values{num(1), txt("a:1"), txt("<local>"), txt("http://p/x.pac"), num(4294967295u)}},
        ReadCase{"any_order_and_other_keys_ignored",
                 R"({"autoDetect":0,"extra":{"nested":[1,2]},"proxyEnable":0,"proxyServer":"s"})",
                 Values{num(0), txt("s"), std::nullopt, std::nullopt, num(0)}},
        ReadCase{"nulls_and_missing_are_absent", R"({"proxyEnable":null})",
                 Values{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        ReadCase{"empty_object", "{}", Values{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        ReadCase{"duplicated_key", R"({"proxyEnable":1,"proxyEnable":0})", std::nullopt, "duplicate field proxyEnable"},
        ReadCase{"duplicated_other_key", R"({"x":1,"x":2})", std::nullopt, "duplicate field x"},
        ReadCase{"text_for_a_number", R"({"proxyEnable":"1"})", std::nullopt, "proxyEnable"},
        ReadCase{"number_for_a_text", R"({"proxyServer":8080})", std::nullopt, "proxyServer"},
        ReadCase{"negative_number", R"({"autoDetect":-1})", std::nullopt, "autoDetect"},
        ReadCase{"number_beyond_32_bits", R"({"autoDetect":4294967296})", std::nullopt, "autoDetect"},
        ReadCase{"fractional_number", R"({"proxyEnable":1.0})", std::nullopt, "proxyEnable"},
        ReadCase{"bool_for_a_number", R"({"proxyEnable":true})", std::nullopt, "proxyEnable"},
        ReadCase{"not_json", "proxyEnable=1", std::nullopt, "parse error"},
        ReadCase{"truncated", R"({"proxyEnable":1,)", std::nullopt, "parse error"},
        ReadCase{"empty_file", "", std::nullopt, "parse error"},
        ReadCase{"array_instead_of_object", "[1,2]", std::nullopt, "object"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(SystemProxyBackupFile, GnomeListMustHoldOnlyStrings) {
  auto parsed = parse_system_proxy_backup(R"({"ignoreHosts":["a",1]})", kGnomeBackupFields);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("ignoreHosts"), std::string::npos) << parsed.error();
  auto text_instead = parse_system_proxy_backup(R"({"ignoreHosts":"a"})", kGnomeBackupFields);
  ASSERT_FALSE(text_instead);
}

}  // namespace
}  // namespace vardel::runtime
