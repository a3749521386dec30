// The host's pure rules: which URIs belong to the page, content types, the
// bridge's messages, the resource folder, and the embedded page itself.
#include <fstream>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell/gtk/app_origin.hpp"
#include "shell/page/assets.hpp"
#include "shell/page/bridge_protocol.hpp"
#include "shell/gtk/instance_id.hpp"
#include "shell/page/mime_types.hpp"
#include "shell/gtk/rendering.hpp"
#include "shell/gtk/resource_dir.hpp"
#include "tests/support/nested_text.hpp"

namespace vardel::shell::gtk {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Scheme and host match in any letter case, query and fragment are dropped, percent escapes are
// decoded, and a path that is empty or ends in a slash names index.html. A port, a user name or a
// longer host makes it another origin.
TEST(PageUris, OnlyThePageOriginNamesEmbeddedFiles) {
  struct Case {
    const char* uri;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {"vardel://app/index.html", "index.html"},
      {"vardel://app/", "index.html"},
      {"vardel://app", "index.html"},
      {"VARDEL://APP/assets/index-1a2b.js", "assets/index-1a2b.js"},
      {"vardel://app/assets/?x=1#top", "assets/index.html"},
      {"vardel://app/logo.png?v=2#frag", "logo.png"},
      {"vardel://app/fonts/geist%20variable.woff2", "fonts/geist variable.woff2"},
      {"vardel://app:8080/index.html", std::nullopt},
      {"vardel://user@app/index.html", std::nullopt},
      {"vardel://other/index.html", std::nullopt},
      {"vardel://app.evil.example/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
      {"http://127.0.0.1:8080/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"about:blank", std::nullopt},
      {"data:text/html,<p>x</p>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_file_for(c.uri), c.file) << c.uri;
    // Both functions run over the same table, so the yes-or-no answer can't drift from the file
    // lookup.
    EXPECT_EQ(is_page_uri(c.uri), c.file.has_value()) << c.uri;
  }
}

// The extension counts in any letter case and only in the last path part: "dir.d/noext" has none.
// Missing and unknown extensions fall back to application/octet-stream.
TEST(MimeTypes, ChosenByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},          {"assets/index-x.js", "text/javascript"},
      {"assets/a.CSS", "text/css"},         {"logo.png", "image/png"},
      {"fonts/g.woff2", "font/woff2"},      {"icon.svg", "image/svg+xml"},
      {"x.json", "application/json"},       {"README", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"}, {"a.unknown", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(page::mime_type_for(path), type) << path;
}

TEST(BridgeProtocol, DecodesCalls) {
  auto call = page::decode_bridge_call(R"({"command":"save_share","args":{"share":{"id":"a"}}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "save_share");
  EXPECT_EQ(call->args, json::parse(R"({"share":{"id":"a"}})"));

  // Left-out and null args both arrive as an empty object, so a command handler sees an object
  // either way.
  for (const auto* text : {R"({"command":"load_snapshot"})", R"({"command":"load_snapshot","args":null})"}) {
    call = page::decode_bridge_call(text);
    ASSERT_TRUE(call) << text;
    EXPECT_EQ(call->args, json::object()) << text;
  }

  // The texts are compared in full, so rewording an error in the decoder means changing it here
  // too.
  const std::pair<const char*, const char*> refused[] = {
      {"not json", "bridge message is not a JSON object"},
      {"[1,2]", "bridge message is not a JSON object"},
      {R"({"args":{}})", "bridge message has no command name"},
      {R"({"command":7})", "bridge message has no command name"},
      {R"({"command":"connect","args":[1]})", "invalid args for command `connect`: expected an object"},
      {R"({"command":"connect","args":"x"})", "invalid args for command `connect`: expected an object"},
  };
  for (const auto& [text, error] : refused) {
    const auto result = page::decode_bridge_call(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), error) << text;
  }
}

using vardel::test_support::nested;

// Checks the bound from both sides: exactly 64 levels pass, 65 are refused.
TEST(BridgeProtocol, RefusesNestingDeeperThanTheBoundWhileReading) {
  constexpr std::string_view too_deep = "request refused: arrays and objects are nested deeper than 64 levels";
  struct Case {
    std::string label;
    std::string message;
    bool refused;
  };
  // The call object is level 1 and its args level 2.
  const Case cases[] = {
      {"64 levels", R"({"command":"load_snapshot","args":{"a":)" + nested("[", "]", 62) + "}}", false},
      {"65 levels", R"({"command":"load_snapshot","args":{"a":)" + nested("[", "]", 63) + "}}", true},
      {"objects to 64 levels", R"({"command":"load_snapshot","args":)" + nested(R"({"a":)", "}", 63, "0") + "}", false},
      {"objects to 65 levels", R"({"command":"load_snapshot","args":)" + nested(R"({"a":)", "}", 64, "0") + "}", true},
      {"150 000 arrays in args", R"({"command":"load_snapshot","args":{"a":)" + nested("[", "]", 150000) + "}}", true},
      {"args a deep array", R"({"command":"load_snapshot","args":)" + nested("[", "]", 150000) + "}", true},
      {"a deep message", nested("[", "]", 150000), true},
      {"deep in an unused key", R"({"command":"load_snapshot","pad":)" + nested("[", "]", 100) + "}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto call = page::decode_bridge_call(c.message);
    if (!c.refused) {
      ASSERT_TRUE(call) << call.error();
      EXPECT_EQ(call->command, "load_snapshot");
      // Accepted args must equal what a plain parse yields, so the depth check may not alter them.
      EXPECT_EQ(call->args, json::parse(c.message)["args"]);
      continue;
    }
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(), too_deep);
  }
}

// The page gets the keys in the order they were set: "zeta" stays before "alpha", where a plain
// json object would sort them.
TEST(BridgeProtocol, EncodesAnswersWithOrderKept) {
  ordered_json snapshot;
  snapshot["zeta"] = 1;
  snapshot["alpha"] = "é";
  EXPECT_EQ(page::encode_bridge_answer(snapshot), R"({"ok":true,"value":{"zeta":1,"alpha":"é"}})");
  EXPECT_EQ(page::encode_bridge_answer(std::unexpected(std::string{"failed to read \"x\": no"})),
            R"({"ok":false,"error":"failed to read \"x\": no"})");
  // Text that is not valid UTF-8 still gives valid JSON.
  const auto mangled = page::encode_bridge_answer(std::unexpected(std::string{"bad \xff byte"}));
  // With exceptions turned off, a failed parse gives a discarded value instead of throwing, so the
  // mangled text can be shown in the failure.
  EXPECT_FALSE(json::parse(mangled, nullptr, false).is_discarded()) << mangled;
}

// The folder is looked up as share/vardel next to the bin folder that holds the program, and must
// exist as a folder.
TEST(ResourceDir, InstalledShareFolderOrNone) {
  const auto root = std::filesystem::path{VARDEL_TEST_BINARY_DIR} / "resource-dir-test";
  // Clears what an earlier run may have left when it stopped before its own clean-up.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "with/bin");
  std::filesystem::create_directories(root / "with/share/vardel");
  std::filesystem::create_directories(root / "without/bin");
  std::filesystem::create_directories(root / "notbin/share/vardel");
  std::filesystem::create_directories(root / "file/bin");
  std::filesystem::create_directories(root / "file/share");
  // The temporary stream closes at the end of this statement, so a regular file stands where the
  // folder is expected.
  std::ofstream(root / "file/share/vardel") << "not a folder";

  EXPECT_EQ(resource_dir_for(root / "with/bin/desktop-shell"), root / "with/share/vardel");
  EXPECT_EQ(resource_dir_for(root / "without/bin/desktop-shell"), std::nullopt);
  // Here share/vardel lies beside the program itself, one level too deep to count.
  EXPECT_EQ(resource_dir_for(root / "notbin/desktop-shell"), std::nullopt);
  EXPECT_EQ(resource_dir_for(root / "file/bin/desktop-shell"), std::nullopt);
  std::filesystem::remove_all(root);
}

// The id must be a valid GApplication id and depend on the folder alone: equal for two spellings
// of one path, different for different paths.
TEST(InstanceIds, OneValidIdPerDataRoot) {
  const std::string standard = instance_id("/home/ana/.config/app.vardel.desktop");
  EXPECT_TRUE(g_application_id_is_valid(standard.c_str())) << standard;
  EXPECT_EQ(standard.rfind("app.vardel.desktop.", 0), 0u) << standard;
  // The same folder however it is written; another folder, another instance.
  EXPECT_EQ(instance_id("/home/ana/.config/app.vardel.desktop/"), standard);
  // A "." step and a trailing slash must not matter, or two starts on the same data could run as
  // separate instances.
  EXPECT_EQ(instance_id("/home/ana/.config/./app.vardel.desktop"), standard);
  const std::string portable = instance_id("/media/usb/vardel/portable-data/config");
  EXPECT_TRUE(g_application_id_is_valid(portable.c_str())) << portable;
  EXPECT_NE(portable, standard);
  // Both paths end in the same folder name, so the id has to take in more than the last part.
  EXPECT_NE(instance_id("/home/bo/.config/app.vardel.desktop"), standard);
  // Folders whose names are not valid text still give a valid id.
  const std::string odd = instance_id("/media/\xff\xfe/portable-data/config");
  EXPECT_TRUE(g_application_id_is_valid(odd.c_str())) << odd;
}

// Walks over all embedded files, so a file added to the page is covered without a change here.
TEST(EmbeddedPage, EveryFileInflatesToItsSize) {
  const auto page = page::embedded_page();
  ASSERT_NE(page::find_asset(page, "index.html"), nullptr);
  EXPECT_EQ(page::find_asset(page, "missing.html"), nullptr);
  for (const auto& asset : page) {
    const auto bytes = page::inflate_asset(asset);
    ASSERT_TRUE(bytes) << asset.path << ": " << bytes.error();
    EXPECT_EQ(bytes->size(), asset.size) << asset.path;
    // Small or already compressed data can grow a little when packed; 64 bytes is the overhead
    // allowed.
    EXPECT_LE(asset.data.size(), asset.size + 64) << asset.path;
    EXPECT_EQ(asset.mime, page::mime_type_for(asset.path)) << asset.path;
  }
  const auto index = page::inflate_asset(*page::find_asset(page, "index.html"));
  EXPECT_NE(index->find("<script type=\"module\""), std::string::npos);

  // Works on a copy whose stated size is one byte too large. Inflating it must fail, which shows
  // that the size is checked and not just used as a hint.
  page::EmbeddedAsset broken = *page::find_asset(page, "index.html");
  broken.size += 1;
  EXPECT_FALSE(page::inflate_asset(broken));
}

// Only 1, on, true and yes turn it on, in any letter case and with blanks around them. An unset,
// empty or unknown value such as "2" leaves it off.
TEST(HardwareAcceleration, OffUnlessTheUserTurnsItOn) {
  struct Case {
    std::optional<std::string> value;
    HardwareAcceleration expected;
  };
  const Case cases[] = {
      {std::nullopt, HardwareAcceleration::off},
      {"", HardwareAcceleration::off},
      {"0", HardwareAcceleration::off},
      {"off", HardwareAcceleration::off},
      {"no", HardwareAcceleration::off},
      {"2", HardwareAcceleration::off},
      {"1", HardwareAcceleration::webkit_default},
      {"on", HardwareAcceleration::webkit_default},
      {"ON", HardwareAcceleration::webkit_default},
      {"true", HardwareAcceleration::webkit_default},
      {"Yes", HardwareAcceleration::webkit_default},
      {" on\n", HardwareAcceleration::webkit_default},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hardware_acceleration_from(c.value), c.expected) << (c.value ? *c.value : "(unset)");
  }
}

}  // namespace
}  // namespace vardel::shell::gtk
