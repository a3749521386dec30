/*
 * Pins the JSON form of profiles, shares and settings: which keys are required, which types and
 * ranges are accepted, and the exact wording of errors and output. Decoding tests parse a literal,
 * pass it to a decode function and compare the resulting fields or the error string. Encoding
 * tests compare the text that to_json dumps, and the round trips feed that text back into the
 * decoder. Tests that alter the full profile literal parse a fresh copy first, so no test depends
 * on another.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "store/records.hpp"
#include "tests/support/naming.hpp"
#include "tests/support/records.hpp"

namespace vardel::store {
namespace {

using nlohmann::json;
using vardel::test_support::sample_profile;

// Used both as decoder input and as the expected encoder output, so key order, the two-space
// indent and the spelling of numbers all matter here. A field that to_json starts to write must be
// added at the same position.
constexpr const char* kFullProfile = R"({
  "id": "p1",
  "helperPeerId": "desk",
  "name": "Work",
  "brokerBaseUrl": "https://broker.example",
  "clientToken": "token",
  "targetAgentPeerLabel": "agent-a",
  "verifyTls": true,
  "http2Ctl": false,
  "http2Data": true,
  "httpPort": 28167,
  "socksPort": 21167,
  "httpTimeoutSeconds": 30,
  "flushDelaySeconds": 0.05,
  "maxBatchBytes": 1024,
  "dataUploadMaxBatchBytes": 2048,
  "dataUploadFlushDelaySeconds": 0.0,
  "idleRepollCtlSeconds": 30.0,
  "idleRepollDataSeconds": 1.5,
  "traceEnabled": false
})";

TEST(ProfileCodec, WritesEveryFieldInOrderWithFloatsAlwaysFractional) {
  // nlohmann::json sorts object keys, so the order of the literal is lost in parsing. The order
  // compared below therefore comes from to_json itself.
  auto decoded = decode_profile(json::parse(kFullProfile));
  // ASSERT leaves the test on failure, before the result is dereferenced. The error text is
  // streamed only in that case, when an error exists.
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(to_json(*decoded).dump(2), kFullProfile);
}

TEST(ProfileCodec, IntegersAreAcceptedForFloatFields) {
  json object = json::parse(kFullProfile);
  // The JSON library keeps 30 as an integer, a different number type from 30.0, so the decoder has
  // to accept both for a float field.
  object["idleRepollCtlSeconds"] = 30;
  object["flushDelaySeconds"] = 0;
  auto decoded = decode_profile(object);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->idle_repoll_ctl_seconds, 30.0);
  std::string text = to_json(*decoded).dump(2);
  // The space after the colon comes from dump(2). A compact dump() has none and would not match.
  EXPECT_NE(text.find("\"idleRepollCtlSeconds\": 30.0"), std::string::npos);
  EXPECT_NE(text.find("\"flushDelaySeconds\": 0.0"), std::string::npos);
}

TEST(ProfileCodec, OptionalKeysTakeTheirDefaultsAndUnknownKeysAreIgnored) {
  json object = json::parse(kFullProfile);
  // These keys may be absent. The full profile holds values such as "desk" and 1024 for them, so a
  // key left in place by mistake would show up below as a value other than the default.
  for (auto key : {"helperPeerId", "targetAgentPeerLabel", "maxBatchBytes", "dataUploadMaxBatchBytes",
                   "dataUploadFlushDelaySeconds"}) {
    object.erase(key);
  }
  object["somethingNew"] = 1;
  auto decoded = decode_profile(object);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->helper_peer_id, "");
  EXPECT_EQ(decoded->target_agent_peer_label, "");
  EXPECT_EQ(decoded->max_batch_bytes, 0u);
  EXPECT_EQ(decoded->data_upload_max_batch_bytes, 0u);
  EXPECT_EQ(decoded->data_upload_flush_delay_seconds, 0.0);
  // An unknown key is dropped, not carried along: decoding and saving a record again loses it.
  EXPECT_EQ(to_json(*decoded).dump().find("somethingNew"), std::string::npos);
}

// One bad edit to the full profile and the error it must give. Either the key is removed or its
// value is replaced.
struct ProfileErrorCase {
  const char* label;
  const char* key;
  json value;  // null member of this table: the key is removed
  // A separate flag is needed because null is also a value under test: "name null" keeps the key
  // with a JSON null and expects a type error, while removal expects a missing field error.
  bool remove;
  const char* message;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it, failures would print the raw bytes of the case.
void PrintTo(const ProfileErrorCase& c, std::ostream* out) { *out << c.label; }

class ProfileDecodeErrors : public ::testing::TestWithParam<ProfileErrorCase> {};

TEST_P(ProfileDecodeErrors, NameTheField) {
  const auto& c = GetParam();
  json object = json::parse(kFullProfile);
  if (c.remove) {
    object.erase(c.key);
  } else {
    object[c.key] = c.value;
  }
  auto decoded = decode_profile(object);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), c.message);
}

// Values sit just outside the range where there is one: 65536 is one above the largest 16-bit
// number, 4294967296 one above the largest 32-bit number. Optional keys are still type checked
// when present, as the rows for maxBatchBytes and helperPeerId show. The last argument generates
// the test names, which gtest requires to be unique within a suite, so keep the labels distinct.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileDecodeErrors,
    ::testing::Values(
        ProfileErrorCase{"missing verify tls", "verifyTls", nullptr, true, "missing field `verifyTls`"},
        ProfileErrorCase{"missing id", "id", nullptr, true, "missing field `id`"},
        ProfileErrorCase{"missing idle repoll data", "idleRepollDataSeconds", nullptr, true, "missing field `idleRepollDataSeconds`"},
        ProfileErrorCase{"http port as text", "httpPort", "80", false, "invalid type for `httpPort`: expected an unsigned 16-bit integer"},
        ProfileErrorCase{"http port too large", "httpPort", 65536, false, "invalid type for `httpPort`: expected an unsigned 16-bit integer"},
        ProfileErrorCase{"socks port negative", "socksPort", -1, false, "invalid type for `socksPort`: expected an unsigned 16-bit integer"},
        ProfileErrorCase{"socks port fraction", "socksPort", 1.5, false, "invalid type for `socksPort`: expected an unsigned 16-bit integer"},
        ProfileErrorCase{"timeout too large", "httpTimeoutSeconds", 4294967296LL, false,
                         "invalid type for `httpTimeoutSeconds`: expected an unsigned 32-bit integer"},
        ProfileErrorCase{"batch bytes negative", "maxBatchBytes", -5, false,
                         "invalid type for `maxBatchBytes`: expected an unsigned 32-bit integer"},
        ProfileErrorCase{"verify tls as number", "verifyTls", 1, false, "invalid type for `verifyTls`: expected a boolean"},
        ProfileErrorCase{"name null", "name", nullptr, false, "invalid type for `name`: expected a string"},
        ProfileErrorCase{"flush delay as text", "flushDelaySeconds", "0.5", false,
                         "invalid type for `flushDelaySeconds`: expected a 64-bit float"},
        ProfileErrorCase{"helper peer id as number", "helperPeerId", 7, false, "invalid type for `helperPeerId`: expected a string"}),
    vardel::test_support::CaseLabel());

// Counterpart of the error table: the largest 16-bit and 32-bit values are still accepted. Port 0
// decodes too, since decoding checks only type and range; normalize_profile replaces it later.
TEST(ProfileCodec, ExtremesOfTheIntegerRangesDecode) {
  json object = json::parse(kFullProfile);
  object["httpPort"] = 65535;
  object["httpTimeoutSeconds"] = 4294967295LL;
  object["socksPort"] = 0;
  auto decoded = decode_profile(object);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->http_port, 65535);
  EXPECT_EQ(decoded->http_timeout_seconds, 4294967295u);
  EXPECT_EQ(decoded->socks_port, 0);
}

TEST(ShareCodec, RoundTripsInFieldOrder) {
  SharedProxy share{"s1", "Office", ShareProtocol::http, "0.0.0.0", 8080, "u", "p"};
  EXPECT_EQ(to_json(share).dump(2), R"({
  "id": "s1",
  "name": "Office",
  "protocol": "http",
  "listenHost": "0.0.0.0",
  "listenPort": 8080,
  "username": "u",
  "password": "p"
})");
  // Goes through text instead of handing the JSON value over directly, so the written form itself
  // is shown to be readable.
  auto decoded = decode_share(json::parse(to_json(share).dump()));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, share);
}

struct ShareCase {
  const char* label;
  const char* text;
  const char* error;  // empty: decodes
};

void PrintTo(const ShareCase& c, std::ostream* out) { *out << c.label; }

class ShareDecode : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ShareDecode, Table) {
  auto decoded = decode_share(json::parse(GetParam().text));
  if (std::string(GetParam().error).empty()) {
    ASSERT_TRUE(decoded) << decoded.error();
  } else {
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), GetParam().error);
  }
}

// Protocol names are matched with case. A string that is no known name and a value that is no
// string give different errors. The valid row leaves the protocol out, which is allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, ShareDecode,
    ::testing::Values(
        ShareCase{"valid", R"({"id":"a","name":"n","listenHost":"h","listenPort":1,"username":"u","password":"p"})", ""},
        ShareCase{"protocol in capitals", R"({"id":"a","name":"n","protocol":"SOCKS","listenHost":"h","listenPort":1,"username":"u","password":"p"})",
                  "unknown variant `SOCKS` for `protocol`, expected one of `socks`, `http`"},
        ShareCase{"protocol as number", R"({"id":"a","name":"n","protocol":3,"listenHost":"h","listenPort":1,"username":"u","password":"p"})",
                  "invalid type for `protocol`: expected a string"},
        ShareCase{"port too large", R"({"id":"a","name":"n","listenHost":"h","listenPort":70000,"username":"u","password":"p"})",
                  "invalid type for `listenPort`: expected an unsigned 16-bit integer"},
        ShareCase{"missing password", R"({"id":"a","name":"n","listenHost":"h","listenPort":1,"username":"u"})",
                  "missing field `password`"},
        ShareCase{"not an object", R"(["not", "an", "object"])", "invalid type: expected a share object"}),
    vardel::test_support::CaseLabel());

TEST(ShareCodec, MissingProtocolMeansSocks) {
  auto decoded = decode_share(
      json::parse(R"({"id":"a","name":"n","listenHost":"h","listenPort":1,"username":"u","password":"p"})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->protocol, ShareProtocol::socks);
}

struct SettingsCase {
  const char* label;
  const char* text;
  const char* error;
  // Compared only when decoding succeeds, like the mode below. In rows that expect an error both
  // are fillers.
  std::optional<std::string> selected;
  ConnectionMode mode;
};

void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.label; }

class SettingsDecode : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsDecode, Table) {
  const auto& c = GetParam();
  auto decoded = decode_settings(json::parse(c.text));
  if (std::string(c.error).empty()) {
    ASSERT_TRUE(decoded) << decoded.error();
    // An absent key and an explicit null both end up as no selection.
    EXPECT_EQ(decoded->selected_profile_id, c.selected);
    EXPECT_EQ(decoded->connection_mode, c.mode);
  } else {
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsDecode,
    ::testing::Values(
        SettingsCase{"tunnel without selection", R"({"connectionMode":"tunnel"})", "", std::nullopt, ConnectionMode::tunnel},
        SettingsCase{"null selection", R"({"selectedProfileId":null,"connectionMode":"system"})", "", std::nullopt,
                     ConnectionMode::system},
        SettingsCase{"selection", R"({"selectedProfileId":"x","connectionMode":"proxy"})", "", "x", ConnectionMode::proxy},
        SettingsCase{"missing mode", R"({"selectedProfileId":null})", "missing field `connectionMode`", std::nullopt,
                     ConnectionMode::proxy},
        SettingsCase{"selection as number", R"({"selectedProfileId":5,"connectionMode":"proxy"})",
                     "invalid type for `selectedProfileId`: expected a string or null", std::nullopt,
                     ConnectionMode::proxy},
        SettingsCase{"mode in capitals", R"({"connectionMode":"Proxy"})",
                     "unknown variant `Proxy` for `connectionMode`, expected one of `proxy`, `system`, `tunnel`",
                     std::nullopt, ConnectionMode::proxy},
        SettingsCase{"not an object", R"([])", "invalid type: expected a settings object", std::nullopt, ConnectionMode::proxy}),
    vardel::test_support::CaseLabel());

// The key is written even without a selection, although the decoder would accept its absence.
TEST(SettingsCodec, WritesNullForNoSelection) {
  EXPECT_EQ(to_json(PersistedSettings{}).dump(2), "{\n  \"selectedProfileId\": null,\n  \"connectionMode\": \"proxy\"\n}");
  EXPECT_EQ(to_json(PersistedSettings{"a", ConnectionMode::tunnel}).dump(),
            R"({"selectedProfileId":"a","connectionMode":"tunnel"})");
}

TEST(ListCodec, RejectsAnObjectWhereAnArrayBelongsAndNamesTheBadElement) {
  // A lone profile object is not treated as a list of one.
  auto single = decode_profile_list(json::parse(kFullProfile));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error(), "invalid type: expected an array of profiles");

  json list = json::array({json::parse(kFullProfile), json::parse(kFullProfile)});
  // Breaks only the second element, so the message must carry the zero-based index 1 after the
  // element's own error.
  list[1].erase("name");
  auto decoded = decode_profile_list(list);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "missing field `name` at index 1");

  auto shares = decode_share_list(json::object());
  ASSERT_FALSE(shares);
  EXPECT_EQ(shares.error(), "invalid type: expected an array of shares");
  // An empty list is written as an empty array, not as null.
  EXPECT_EQ(to_json(std::vector<SharedProxy>{}).dump(2), "[]");
}

TEST(ProfileCodec, RoundTripKeepsEveryValue) {
  ClientProfile profile = sample_profile("id", "Näme");
  profile.max_batch_bytes = 4294967295u;
  // The sum is 0.30000000000000004. Written with fewer digits it would read back as 0.3, and the
  // exact comparison below would fail.
  profile.flush_delay_seconds = 0.1 + 0.2;  // needs all 17 digits
  auto decoded = decode_profile(json::parse(to_json(profile).dump(2)));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, profile);
}

}  // namespace
}  // namespace vardel::store
