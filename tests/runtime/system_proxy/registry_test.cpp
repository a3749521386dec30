// System proxy mode against the real per-user registry (run under Wine in the cross
// build): values are set up with their raw types, switched, read back and restored.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/system_proxy/system_proxy.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kSubkey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The order is part of the contract: a position here is also the position in Values, in
// ReadRuleCase::index and in kRegistrySettings. Index 3, for example, means AutoConfigURL
// throughout.
const std::vector<std::wstring> kFive = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL",
                                         L"AutoDetect"};

// A value as the registry stores it. Equality covers type and bytes, so the same text as REG_SZ
// and as REG_EXPAND_SZ counts as different.
struct Raw {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  friend bool operator==(const Raw&, const Raw&) = default;
};

Raw dword(DWORD value) {
  Raw raw{REG_DWORD, std::vector<BYTE>(4)};
  std::memcpy(raw.data.data(), &value, 4);
  return raw;
}
Raw dword_big_endian(DWORD value) {
  // Stores the highest byte first: 0x01020304 becomes the bytes 1, 2, 3, 4, the reverse of what
  // dword gives on Windows.
  return Raw{REG_DWORD_BIG_ENDIAN, {BYTE(value >> 24), BYTE(value >> 16), BYTE(value >> 8), BYTE(value)}};
}
// UTF-16 units as stored, including whatever NULs the caller puts in.
Raw units(DWORD type, std::wstring_view text) {
  // Sizes are in bytes, and wchar_t has two on Windows: six units make twelve bytes. No terminator
  // is added, which lets a test store text without one.
  Raw raw{type, std::vector<BYTE>(text.size() * sizeof(wchar_t))};
  std::memcpy(raw.data.data(), text.data(), raw.data.size());
  return raw;
}
// Adds the single terminating NUL that a regular REG_SZ value has, so sz(L"1") is two units or
// four bytes.
Raw sz(std::wstring_view text) { return units(REG_SZ, std::wstring(text) + L'\0'); }

class RegistryKey {
 public:
  RegistryKey() {
    // Creates the key if the profile does not have it yet and opens it otherwise. It is an EXPECT
    // because GoogleTest's fatal assertions return from the function, which a constructor does not
    // allow.
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kSubkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }
  ~RegistryKey() { RegCloseKey(key_); }
  void set(const std::wstring& name, const std::optional<Raw>& raw) {
    // An empty optional means the value shall not exist. The result of the delete is ignored,
    // since a value that is already absent is just what was asked for.
    if (!raw) {
      RegDeleteValueW(key_, name.c_str());
      return;
    }
    ASSERT_EQ(RegSetValueExW(key_, name.c_str(), 0, raw->type, raw->data.data(), DWORD(raw->data.size())),
              ERROR_SUCCESS);
  }
  std::optional<Raw> get(const std::wstring& name) {
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and only learns type and size; the second one fetches the
    // bytes. A value that does not exist ends here as an empty optional, the same form that set
    // takes.
    if (RegQueryValueExW(key_, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    Raw raw{type, std::vector<BYTE>(size)};
    if (RegQueryValueExW(key_, name.c_str(), nullptr, &type, raw.data.data(), &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    // The second query reports how many bytes it really wrote, so the buffer is cut to that size
    // before it is compared.
    raw.data.resize(size);
    return raw;
  }

 private:
  HKEY key_ = nullptr;
};

using Values = std::vector<std::optional<Raw>>;  // the five, in table order

using test_support::read_file;

// Works on the real per-user values, which nothing resets between tests. Each test therefore
// starts with set_five, so that leftovers of an earlier one cannot affect it.
class RegistryProxyTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = folder_.path(); }
  void set_five(const Values& values) {
    // Reads one entry per name, so the vector must hold five; an empty entry deletes that value.
    for (std::size_t i = 0; i < kFive.size(); ++i) key_.set(kFive[i], values[i]);
  }
  Values five() {
    Values values;
    for (const auto& name : kFive) values.push_back(key_.get(name));
    return values;
  }
  fs::path backup() const { return dir_ / "system-proxy-backup.json"; }
  void write_backup(std::string_view text) { test_support::write_file(backup(), text); }

  test_support::TempDir folder_;
  fs::path dir_;
  RegistryKey key_;
};

TEST_F(RegistryProxyTest, EnableSavesTheFiveValuesAndPointsBothSchemesAtThePort) {
  set_five({dword(0), std::nullopt, sz(L"<local>;*.corp"), std::nullopt, std::nullopt});
  auto enabled = enable_system_proxy(dir_, 18080);
  ASSERT_TRUE(enabled) << enabled.error();
  // Compares the exact text: numbers stay numbers, absent values become null, and the keys keep
  // the table's order.
  EXPECT_EQ(read_file(backup()),
            "{\n"
            "  \"proxyEnable\": 0,\n"
            "  \"proxyServer\": null,\n"
            "  \"proxyOverride\": \"<local>;*.corp\",\n"
            "  \"autoConfigUrl\": null,\n"
            "  \"autoDetect\": null\n"
            "}");
  // Only ProxyEnable and ProxyServer change. The user's exceptions stay, and values that were
  // absent are not created.
  EXPECT_EQ(five(), (Values{dword(1), sz(L"http=127.0.0.1:18080;https=127.0.0.1:18080"), sz(L"<local>;*.corp"),
                            std::nullopt, std::nullopt}));
}

struct ReadRuleCase {
  const char* name;
  std::size_t index;           // which of the five is set up
  Raw stored;                  // its raw value
  const char* saved;           // the backup's JSON for it
  // Differs from the stored value where the type or the text cannot be kept; empty means the
  // restore deletes the value.
  std::optional<Raw> restored;  // what the restore writes back
};

void PrintTo(const ReadRuleCase& c, std::ostream* out) { *out << c.name; }

class RegistryReadRules : public RegistryProxyTest, public testing::WithParamInterface<ReadRuleCase> {};

TEST_P(RegistryReadRules, ValueIsSavedByItsTypeAndComesBackWrittenByTheTable) {
  const auto& c = GetParam();
  // Five empty entries, so set_five deletes the other four values and only the one under test
  // exists.
  Values start(5);
  start[c.index] = c.stored;
  set_five(start);
  auto enabled = enable_system_proxy(dir_, 1080);
  ASSERT_TRUE(enabled) << enabled.error();
  auto saved = nlohmann::json::parse(read_file(backup()));
  // dump gives the JSON text, which keeps the kinds apart: the number 1 appears as 1, a string
  // with quotes around it, and an absent value as null.
  EXPECT_EQ(saved[std::string(kRegistrySettings[c.index].backup_key)].dump(), c.saved);

  auto restored = restore_system_proxy(dir_);
  ASSERT_TRUE(restored) << restored.error();
  Values expected(5);
  expected[c.index] = c.restored;
  EXPECT_EQ(five(), expected);
  EXPECT_FALSE(fs::exists(backup()));
}

// A value of an unsuitable type is saved as null and so deleted by the restore. The big-endian
// case reads 1, 2, 3, 4 as 0x01020304, which is 16909060, and comes back as a plain REG_DWORD. The
// multi-string "a", "*.b" is joined to one text with a line feed between. Lengths are given
// explicitly where a literal contains NULs, as the text would otherwise end at the first.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryReadRules,
    testing::Values(
        ReadRuleCase{"dword", 0, dword(1), "1", dword(1)},
        ReadRuleCase{"big_endian_dword_is_swapped", 4, dword_big_endian(0x01020304), "16909060", dword(0x01020304)},
        ReadRuleCase{"number_stored_as_text_is_absent", 0, sz(L"1"), "null", std::nullopt},
        ReadRuleCase{"number_stored_as_binary_is_absent", 4, Raw{REG_BINARY, {1, 0, 0, 0}}, "null", std::nullopt},
        ReadRuleCase{"number_stored_as_qword_is_absent", 0, Raw{REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}}, "null",
                     std::nullopt},
        ReadRuleCase{"text_stored_as_dword_is_absent", 1, dword(5), "null", std::nullopt},
        ReadRuleCase{"expand_sz_comes_back_as_sz", 3, units(REG_EXPAND_SZ, std::wstring(L"%TEMP%\\p.pac\0", 13)),
                     "\"%TEMP%\\\\p.pac\"", sz(L"%TEMP%\\p.pac")},
        ReadRuleCase{"multi_sz_is_joined_by_line_feeds", 2, units(REG_MULTI_SZ, std::wstring(L"a\0*.b\0\0", 7)),
                     "\"a\\n*.b\"", sz(L"a\n*.b")},
        ReadRuleCase{"trailing_nuls_are_dropped", 1, units(REG_SZ, std::wstring(L"h:1\0\0\0", 6)), "\"h:1\"",
                     sz(L"h:1")},
        ReadRuleCase{"text_without_terminator", 1, units(REG_SZ, L"h:2"), "\"h:2\"", sz(L"h:2")},
        ReadRuleCase{"lone_surrogate_is_replaced", 2, sz(std::wstring(L"a\xD800z")), "\"a\xEF\xBF\xBDz\"",
                     sz(L"a\xFFFDz")}),
    [](const testing::TestParamInfo<ReadRuleCase>& info) { return std::string(info.param.name); });

TEST_F(RegistryProxyTest, EnableWhileABackupExistsLeavesItByteForByte) {
  set_five({dword(0), sz(L"old:1"), std::nullopt, std::nullopt, dword(1)});
  // Unusual key order, missing keys and an unknown one: parsing this and writing it again would
  // hardly give the same bytes, so the comparison shows that the file is not rewritten.
  const std::string earlier = "{\"proxyServer\": \"first:8\", \"proxyEnable\": 1, \"zzz\": [true]}";
  write_backup(earlier);
  ASSERT_TRUE(enable_system_proxy(dir_, 2000));
  EXPECT_EQ(read_file(backup()), earlier);
  EXPECT_EQ(key_.get(L"ProxyServer"), sz(L"http=127.0.0.1:2000;https=127.0.0.1:2000"));

  ASSERT_TRUE(restore_system_proxy(dir_));
  // The values come from the earlier backup, not from "old:1". Keys it does not have are treated
  // like null, which is why AutoDetect is deleted although it was 1.
  EXPECT_EQ(five(), (Values{dword(1), sz(L"first:8"), std::nullopt, std::nullopt, std::nullopt}));
}

// Null is an instruction to delete, in contrast to the next test, where no backup exists and three
// of the values stay.
TEST_F(RegistryProxyTest, RestoreWithAnAllNullBackupDeletesTheFiveValues) {
  set_five({dword(1), sz(L"x:1"), sz(L"<local>"), sz(L"http://pac"), dword(1)});
  write_backup(R"({"proxyEnable":null,"proxyServer":null,"proxyOverride":null,"autoConfigUrl":null,"autoDetect":null})");
  auto restored = restore_system_proxy(dir_);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(five(), Values(5));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(RegistryProxyTest, RestoreWithoutBackupSwitchesOffAndLeavesTheRestAlone) {
  set_five({dword(1), sz(L"x:1"), sz(L"<local>"), units(REG_EXPAND_SZ, std::wstring(L"%A%\0", 4)), dword(1)});
  auto restored = restore_system_proxy(dir_);
  ASSERT_TRUE(restored) << restored.error();
  // The script address is still REG_EXPAND_SZ. Had the restore written it, it would be REG_SZ, as
  // the read rules above show.
  EXPECT_EQ(five(), (Values{dword(0), std::nullopt, sz(L"<local>"), units(REG_EXPAND_SZ, std::wstring(L"%A%\0", 4)),
                            dword(1)}));
}

TEST_F(RegistryProxyTest, ABackupThatIsNotJsonFailsAndChangesNothing) {
  const Values start{dword(1), sz(L"http=127.0.0.1:5;https=127.0.0.1:5"), std::nullopt, std::nullopt, dword(0)};
  set_five(start);
  write_backup("not json");
  auto restored = restore_system_proxy(dir_);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().starts_with("failed to parse proxy backup: ")) << restored.error();
  // Parsing comes before the first registry write, so a failure leaves no half-restored state. The
  // backup stays in place as well.
  EXPECT_EQ(five(), start);
  EXPECT_EQ(read_file(backup()), "not json");
}

TEST_F(RegistryProxyTest, ABackupThatCannotBeWrittenLeavesTheSettingsUnswitched) {
  const Values start{dword(0), sz(L"corp:3128"), std::nullopt, std::nullopt, std::nullopt};
  set_five(start);
  // The parent folder does not exist, so writing the backup fails. Since the backup is written
  // before the switch, the settings are still the user's own.
  auto enabled = enable_system_proxy(dir_ / "missing" / "runtime", 8080);
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().starts_with("failed to write proxy backup: ")) << enabled.error();
  EXPECT_EQ(five(), start);
}

TEST_F(RegistryProxyTest, SwitchingTwiceAndRestoringOnceBringsBackTheFirstSettings) {
  const Values start{dword(1), sz(L"corp:3128"), sz(L"<local>"), sz(L"http://wpad/wpad.dat"), dword(0)};
  set_five(start);
  ASSERT_TRUE(enable_system_proxy(dir_, 1111));
  // The backup from the first call exists by now and is kept. If this call saved anew, it would
  // record port 1111 as the user's setting, and the restore would lead there instead of to
  // corp:3128.
  ASSERT_TRUE(enable_system_proxy(dir_, 2222));
  EXPECT_EQ(key_.get(L"ProxyServer"), sz(L"http=127.0.0.1:2222;https=127.0.0.1:2222"));
  ASSERT_TRUE(restore_system_proxy(dir_));
  EXPECT_EQ(five(), start);
  EXPECT_TRUE(system_proxy_supported());
}

}  // namespace
}  // namespace vardel::runtime
