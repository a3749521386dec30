// The backup file format: exact writing, lenient but strict-typed reading, for both
// backends' field tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/system_proxy/system_proxy.hpp"

namespace vardel::runtime {
namespace {

using platform::ProxyValue;
using Values = std::vector<std::optional<ProxyValue>>;

// Values pair with the field table by position: slot 0 is proxyEnable and slot 2 is proxyOverride.
// An empty slot is written as null instead of being dropped, and the saved number 0 stays distinct
// from it.
TEST(SystemProxyBackupFile, RegistryBackupIsWrittenWithTheFiveKeysInOrder) {
  SystemProxyBackup backup{{ProxyValue(std::uint32_t{0}), std::nullopt, ProxyValue(std::string("<local>;*.corp")),
                            std::nullopt, std::nullopt}};
  auto text = encode_system_proxy_backup(backup, kRegistrySettings);
  ASSERT_TRUE(text) << text.error();
  // The comparison is byte for byte, so it fixes the two-space indentation, the key order and the
  // missing line feed after the closing brace. Reordering kRegistrySettings would show here as a
  // changed file format.
  EXPECT_EQ(*text,
            "{\n"
            "  \"proxyEnable\": 0,\n"
            "  \"proxyServer\": null,\n"
            "  \"proxyOverride\": \"<local>;*.corp\",\n"
            "  \"autoConfigUrl\": null,\n"
            "  \"autoDetect\": null\n"
            "}");
}

// The ten slots mix the four value kinds (text, list, number, flag) with values that are easy to
// confuse: httpHost is an empty text and httpPort is 0, both saved, while httpsHost and ftpHost
// are absent and become null.
TEST(SystemProxyBackupFile, GnomeStoreIsWrittenWithTheTenKeysInOrder) {
  SystemProxyBackup backup{{ProxyValue(std::string("auto")),
                            ProxyValue(std::vector<std::string>{"localhost", "127.0.0.0/8"}),
                            ProxyValue(std::string("http://wpad/wpad.dat")), ProxyValue(std::string("")),
                            ProxyValue(std::uint32_t{0}), std::nullopt, ProxyValue(std::uint32_t{3128}),
                            ProxyValue(true), std::nullopt, ProxyValue(std::string("socks.lan"))}};
  auto text = encode_system_proxy_backup(backup, kGnomeSettings);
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
            "  \"httpsPort\": 3128,\n"
            "  \"httpUseAuthentication\": true,\n"
            "  \"ftpHost\": null,\n"
            "  \"socksHost\": \"socks.lan\"\n"
            "}");
  auto parsed = parse_system_proxy_backup(*text, kGnomeSettings);
  ASSERT_TRUE(parsed) << parsed.error();
  // The round trip must bring null back as an absent value and "" back as an empty text. Mixing
  // them up would make a restore reset a key the user had set, or set one that was at its default.
  EXPECT_EQ(*parsed, backup);
}

TEST(SystemProxyBackupFile, WindowsFileIsTheFiveKeysAlone) {
  // One store with five slots, in the order of kRegistrySettings: enabled, server a:1, no
  // override, no script address, detection saved as 0.
  ProxyBackupFile file{{{platform::ProxyStore::internet_settings,
                         {{ProxyValue(std::uint32_t{1}), ProxyValue(std::string("a:1")), std::nullopt, std::nullopt,
                           ProxyValue(std::uint32_t{0})}}}}};
  auto text = encode_backup_file(file, BackupFileForm::windows);
  ASSERT_TRUE(text) << text.error();
  // This form has no outer object naming the store, so the whole file equals what the single-store
  // encoder gives for stores[0].
  EXPECT_EQ(*text, *encode_system_proxy_backup(file.stores[0].saved, kRegistrySettings));
  auto parsed = parse_backup_file(*text, BackupFileForm::windows);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, file);
  // Nothing but the registry store has a place in it.
  ProxyBackupFile gnome{{{platform::ProxyStore::gsettings, {}}}};
  // A store without a place in the form makes the encoding fail. Dropping it silently would lose
  // saved settings without a sign.
  EXPECT_FALSE(encode_backup_file(gnome, BackupFileForm::windows));
}

TEST(SystemProxyBackupFile, LinuxFileHoldsOneObjectPerSwitchedStore) {
  const std::optional<ProxyValue> none;
  // Slot counts differ by store: gsettings has ten, kioslaverc has eight. In the second one slot 0
  // is ProxyType, 3 is ftpProxy, 5 is NoProxyFor and 7 is the script, and the values are texts
  // even where they look like numbers, as with "2".
  ProxyBackupFile file{{
      {platform::ProxyStore::gsettings,
       {{ProxyValue(std::string("manual")), none, none, ProxyValue(std::string("squid.lan")),
         ProxyValue(std::uint32_t{3128}), none, none, ProxyValue(false), none, none}}},
      {platform::ProxyStore::kioslaverc,
       {{ProxyValue(std::string("2")), none, none, ProxyValue(std::string("")), none,
         ProxyValue(std::string("localhost,.corp")), none, ProxyValue(std::string("http://wpad/wpad.dat"))}}},
  }};
  auto text = encode_backup_file(file, BackupFileForm::linux);
  ASSERT_TRUE(text) << text.error();
  // The object key for kioslaverc is "kde", not the enumerator's name, and a field name may
  // contain spaces. Stores appear in the order of the vector, the fields of each in the order of
  // its table.
  EXPECT_EQ(*text,
            "{\n"
            "  \"gsettings\": {\n"
            "    \"mode\": \"manual\",\n"
            "    \"ignoreHosts\": null,\n"
            "    \"autoconfigUrl\": null,\n"
            "    \"httpHost\": \"squid.lan\",\n"
            "    \"httpPort\": 3128,\n"
            "    \"httpsHost\": null,\n"
            "    \"httpsPort\": null,\n"
            "    \"httpUseAuthentication\": false,\n"
            "    \"ftpHost\": null,\n"
            "    \"socksHost\": null\n"
            "  },\n"
            "  \"kde\": {\n"
            "    \"ProxyType\": \"2\",\n"
            "    \"httpProxy\": null,\n"
            "    \"httpsProxy\": null,\n"
            "    \"ftpProxy\": \"\",\n"
            "    \"socksProxy\": null,\n"
            "    \"NoProxyFor\": \"localhost,.corp\",\n"
            "    \"ReversedException\": null,\n"
            "    \"Proxy Config Script\": \"http://wpad/wpad.dat\"\n"
            "  }\n"
            "}");
  auto parsed = parse_backup_file(*text, BackupFileForm::linux);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, file);
}

TEST(SystemProxyBackupFile, KdeEntriesSavedVerbatimFollowTheFieldsInTableOrder) {
  const std::optional<ProxyValue> none;
  SystemProxyBackup kde{{ProxyValue(std::string("1")), ProxyValue(std::string("http://squid.lan 3128")), none,
                         none, ProxyValue(std::string("socks:// 1080")), none, none, none}};
  // Each verbatim entry pairs a field's index with the whole configuration line: 4 is socksProxy
  // and 1 is httpProxy. They are listed out of order on purpose, so that the text below shows the
  // writer following the table.
  kde.verbatim = {{4, "socksProxy[$e]=socks://$SOCKS_HOST 1080"}, {1, "httpProxy[$e]=http://$PROXY 3128"}};
  ProxyBackupFile file{{{platform::ProxyStore::kioslaverc, kde}}};
  auto text = encode_backup_file(file, BackupFileForm::linux);
  ASSERT_TRUE(text) << text.error();
  // Only the end of the text is compared. The verbatim object follows the last of the eight
  // fields, and httpProxy (1) comes before socksProxy (4). Such a field is in the file twice: its
  // value among the fields, and the raw line with its [$e] marker here.
  EXPECT_TRUE(text->ends_with("    \"Proxy Config Script\": null,\n"
                              "    \"verbatimEntries\": {\n"
                              "      \"httpProxy\": \"httpProxy[$e]=http://$PROXY 3128\",\n"
                              "      \"socksProxy\": \"socksProxy[$e]=socks://$SOCKS_HOST 1080\"\n"
                              "    }\n"
                              "  }\n"
                              "}"))
      << *text;
  auto parsed = parse_backup_file(*text, BackupFileForm::linux);
  ASSERT_TRUE(parsed) << parsed.error();
  // The initializer names field 4 before field 1 and the text has them the other way round, so
  // this equality must not depend on the order of listing.
  EXPECT_EQ(*parsed, file);
}

TEST(SystemProxyBackupFile, EarlierLinuxFileIsTheGnomeStoreWithoutItsThreeLaterSettings) {
  // As the seven-key file was written before KDE and the whole switch were saved.
  auto parsed = parse_backup_file(R"({"mode":"auto","ignoreHosts":["a"],"autoconfigUrl":"http://pac",)"
                                  R"("httpHost":"h","httpPort":3128,"httpsHost":"","httpsPort":0})",
                                  BackupFileForm::linux);
  ASSERT_TRUE(parsed) << parsed.error();
  // A fatal check, because the lines below index stores[0].
  ASSERT_EQ(parsed->stores.size(), 1u);
  // With neither "gsettings" nor "kde" at the top level, the keys themselves are read as the
  // fields of one GNOME store.
  EXPECT_EQ(parsed->stores[0].store, platform::ProxyStore::gsettings);
  // The seven saved values fill slots 0 to 6, and the vector is still ten long so that it matches
  // the table. An empty httpsHost and an httpsPort of 0 count as saved values.
  EXPECT_EQ(parsed->stores[0].saved.values,
            (Values{ProxyValue(std::string("auto")), ProxyValue(std::vector<std::string>{"a"}),
                    ProxyValue(std::string("http://pac")), ProxyValue(std::string("h")),
                    ProxyValue(std::uint32_t{3128}), ProxyValue(std::string("")), ProxyValue(std::uint32_t{0}),
                    std::nullopt, std::nullopt, std::nullopt}));
  // Slots 7, 8 and 9 are httpUseAuthentication, ftpHost and socksHost. In the values they look
  // just like a saved null, and this list tells the two apart: null means the key was at its
  // default, unrecorded means nothing is known and a restore has to leave it alone.
  EXPECT_EQ(parsed->stores[0].saved.unrecorded, (std::vector<std::size_t>{7, 8, 9}));
  // Missing and null keys of the earlier file are absent, as they always were.
  auto sparse = parse_backup_file(R"({"mode":null})", BackupFileForm::linux);
  ASSERT_TRUE(sparse) << sparse.error();
  // A single null key is enough for the file to be read as the earlier form. Values(10) is ten
  // empty slots, so the length stays that of the table even when nothing was saved.
  EXPECT_EQ(sparse->stores[0].saved.values, Values(10));
}

// One input for the Linux form. A null error_part means that the text must parse, and only then is
// the store count compared; the failing cases put 0 there as a filler.
struct LinuxReadCase {
  const char* name;
  const char* text;
  std::size_t stores;  // how many stores were read (when it parses)
  const char* error_part = nullptr;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay beside the
// type. Without it, a failure would print the raw bytes of the struct.
void PrintTo(const LinuxReadCase& c, std::ostream* out) { *out << c.name; }

class LinuxBackupReading : public testing::TestWithParam<LinuxReadCase> {};

TEST_P(LinuxBackupReading, FollowsTheLenientRules) {
  const auto& c = GetParam();
  auto parsed = parse_backup_file(c.text, BackupFileForm::linux);
  if (c.error_part == nullptr) {
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->stores.size(), c.stores);
  } else {
    ASSERT_FALSE(parsed) << "parsed a bad file";
    // Just a part of the message is matched, mostly the name of the offending key, so the wording
    // around it may change.
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
  }
}

// A store given as null is not counted, while an empty object is, so the second case reads one
// store. Duplicates inside an ignored key ("note") pass, but a repeated store, field or verbatim
// entry fails. The names become test names through the lambda at the end, so they must be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinuxBackupReading,
    testing::Values(
        LinuxReadCase{"kde_alone", R"({"kde":{"ProxyType":"1"}})", 1},
        LinuxReadCase{"null_store_is_not_recorded", R"({"gsettings":null,"kde":{}})", 1},
        LinuxReadCase{"other_keys_ignored", R"({"note":{"x":1,"x":2},"gsettings":{"extra":[1]}})", 1},
        LinuxReadCase{"duplicated_store", R"({"kde":{},"kde":{}})", 0, "duplicate field kde"},
        LinuxReadCase{"duplicated_key_in_a_store", R"({"gsettings":{"mode":"none","mode":"auto"}})", 0,
                      "duplicate field mode"},
        LinuxReadCase{"store_not_an_object", R"({"gsettings":["mode"]})", 0, "gsettings"},
        LinuxReadCase{"flag_of_the_wrong_type", R"({"gsettings":{"httpUseAuthentication":"yes"}})", 0,
                      "httpUseAuthentication"},
        LinuxReadCase{"kde_value_not_a_text", R"({"kde":{"ProxyType":1}})", 0, "ProxyType"},
        LinuxReadCase{"not_an_object", "[]", 0, "object"},
        LinuxReadCase{"verbatim_entry_of_no_field_ignored", R"({"kde":{"verbatimEntries":{"x":"x[$e]=1"}}})", 1},
        LinuxReadCase{"verbatim_entries_not_an_object", R"({"kde":{"verbatimEntries":["a"]}})", 0,
                      "verbatimEntries"},
        LinuxReadCase{"verbatim_entry_not_a_text", R"({"kde":{"verbatimEntries":{"httpProxy":1}}})", 0,
                      "verbatimEntries.httpProxy"},
        LinuxReadCase{"verbatim_entry_given_twice",
                      R"({"kde":{"verbatimEntries":{"httpProxy":"httpProxy[$e]=$A","httpProxy":"httpProxy[$e]=$B"}}})",
                      0, "duplicate field httpProxy"}),
    [](const testing::TestParamInfo<LinuxReadCase>& info) { return std::string(info.param.name); });

struct ReadCase {
  const char* name;
  const char* text;
  std::optional<Values> expected;  // nothing: a parse failure
  const char* error_part = "";
};

// Shorthands for the table below. The parameter is the unsigned 32-bit type that the parser is
// expected to yield, so 4294967295 fits without a sign change.
ProxyValue num(std::uint32_t n) { return ProxyValue(n); }
ProxyValue txt(const char* s) { return ProxyValue(std::string(s)); }

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class RegistryBackupReading : public testing::TestWithParam<ReadCase> {};

TEST_P(RegistryBackupReading, FollowsTheLenientRules) {
  const auto& c = GetParam();
  auto parsed = parse_system_proxy_backup(c.text, kRegistrySettings);
  if (c.expected) {
    ASSERT_TRUE(parsed) << parsed.error();
    // Values are compared for all five slots, so a key that lands in the wrong slot fails as well
    // as one with a wrong value.
    EXPECT_EQ(parsed->values, *c.expected);
  } else {
    ASSERT_FALSE(parsed) << "parsed a bad file";
    // The default error_part is an empty text, which is found in any message. A failing case that
    // leaves it out would check only that parsing fails.
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
  }
}

// Numbers must be whole, unsigned and within 32 bits: 4294967295 passes, while 4294967296, -1 and
// even 1.0 fail, and so do "1" and true. Unknown keys are skipped, yet a repeated one at the top
// level ("x") still fails, since keeping either value would be a guess. Missing and null give the
// same empty slot.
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

// One element of the wrong type fails the whole list instead of being skipped, and the message
// names the key. A bare text is not taken as a list of one.
TEST(SystemProxyBackupFile, GnomeListMustHoldOnlyStrings) {
  auto parsed = parse_system_proxy_backup(R"({"ignoreHosts":["a",1]})", kGnomeSettings);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("ignoreHosts"), std::string::npos) << parsed.error();
  auto text_instead = parse_system_proxy_backup(R"({"ignoreHosts":"a"})", kGnomeSettings);
  ASSERT_FALSE(text_instead);
}

}  // namespace
}  // namespace vardel::runtime
