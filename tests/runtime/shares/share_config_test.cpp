// The gateway configuration text: keys in byte order, the target port the caller
// chose, the share's own values escaped as JSON.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "runtime/shares/shares.hpp"
#include "store/storage.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;

// Pins the exact text that share_gateway_config produces and the file names derived from a share
// id. A fixed share, with a quote and a backslash in its password to force JSON escaping, goes in
// together with storage paths and a target port, and the whole result is compared as one string,
// so key order, indentation and escaping all count. No gateway is started here.
store::SharedProxy share_with(store::ShareProtocol protocol, std::string name) {
  store::SharedProxy share;
  share.id = "office-1";
  share.name = std::move(name);
  share.protocol = protocol;
  share.listen_host = "0.0.0.0";
  share.listen_port = 1080;
  share.username = "alice";
  share.password = "p\"w\\d";
  return share;
}

// Gives the path as the bytes expected in the configuration: UTF-8 on Windows, where the native
// form is wide, and the unchanged native bytes elsewhere.
std::string text_of(const fs::path& path) {
#if defined(_WIN32)
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
#else
  return path.native();
#endif
}

struct ConfigCase {
  const char* label;
  store::ShareProtocol protocol;
  const char* name;
  std::uint16_t target_port;
  const char* protocol_text;
  const char* name_json;
};

void PrintTo(const ConfigCase& c, std::ostream* out) { *out << c.label; }

class ShareConfigText : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ShareConfigText, WritesEveryKeyInByteOrder) {
  const ConfigCase& c = GetParam();
  store::StoragePaths paths = store::portable_paths(fs::path("data-root"));
  auto text = share_gateway_config(paths, share_with(c.protocol, c.name), c.target_port);
  ASSERT_TRUE(text.has_value()) << text.error();

  // The paths go through dump() because they can hold characters that JSON escapes, such as the
  // backslashes of a Windows path.
  nlohmann::json log_path = text_of(paths.logs_dir / "share-office-1.log");
  nlohmann::json pid_path = text_of(paths.runtime_dir / "share-office-1.pid");
  std::string expected = std::string("{\n") +
                         "  \"listen_host\": \"0.0.0.0\",\n"
                         "  \"listen_port\": 1080,\n"
                         "  \"log_path\": " + log_path.dump() + ",\n" +
                         "  \"name\": " + c.name_json + ",\n" +
                         "  \"password\": \"p\\\"w\\\\d\",\n"
                         "  \"pid_file\": " + pid_path.dump() + ",\n" +
                         "  \"protocol\": \"" + c.protocol_text + "\",\n" +
                         "  \"target_host\": \"127.0.0.1\",\n"
                         "  \"target_port\": " + std::to_string(c.target_port) + ",\n" +
                         "  \"username\": \"alice\"\n"
                         "}";
  EXPECT_EQ(*text, expected);
}

// The second name shows which characters change: the two UTF-8 bytes of the umlaut stay as they
// are, and only the quotes gain a backslash. The target ports differ as well, so a fixed port in
// the output would fail one of the cases.
INSTANTIATE_TEST_SUITE_P(
    Protocols, ShareConfigText,
    ::testing::Values(ConfigCase{"socks", store::ShareProtocol::socks, "Office", 10809, "socks", "\"Office\""},
                      ConfigCase{"http", store::ShareProtocol::http, "B\xC3\xBCro \"2\"", 10808, "http",
                                 "\"B\xC3\xBCro \\\"2\\\"\""}),
    [](const auto& info) { return std::string(info.param.label); });

#if !defined(_WIN32)
// The byte 0xFF cannot occur in UTF-8, so the path has no JSON string form. The failure must come
// back as an error value and not as an exception.
TEST(ShareConfigText, PathThatIsNotUnicodeCannotBeSerialized) {
  store::StoragePaths paths = store::portable_paths(fs::path("data-\xFF-root"));
  auto text = share_gateway_config(paths, share_with(store::ShareProtocol::socks, "Office"), 10809);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().starts_with("failed to serialize share config: ")) << text.error();
  // The prefix alone is not enough: some detail has to follow it.
  EXPECT_GT(text.error().size(), std::string("failed to serialize share config: ").size());
}
#endif

// The blank and the capital letter must reach the file name as they are, without escaping or case
// folding.
TEST(ShareFiles, NamesCarryTheIdUnchanged) {
  store::StoragePaths paths = store::portable_paths(fs::path("root"));
  EXPECT_EQ(share_config_path(paths, "A b-1"), paths.runtime_dir / "share-A b-1.json");
  EXPECT_EQ(share_pid_path(paths, "A b-1"), paths.runtime_dir / "share-A b-1.pid");
}

}  // namespace
}  // namespace vardel::runtime
