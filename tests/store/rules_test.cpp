/*
 * Checks the rules applied to records after decoding: building slugs, normalizing profiles,
 * validating profiles and shares, and choosing the selected profile. Most tests are tables whose
 * rows take a sample record, change a few fields and state the expected value or message.
 * Normalizing and reconciling change their argument in place, so those tests inspect the record
 * after the call. Validation returns the first failure or nothing, and several rows break two
 * rules at once to fix the order of the checks.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "store/rules.hpp"
#include "tests/support/naming.hpp"
#include "tests/support/records.hpp"

namespace vardel::store {
namespace {

using vardel::test_support::sample_profile;
using vardel::test_support::sample_share;

struct SlugCase {
  const char* label;
  std::string input;
  std::string expected;
};

void PrintTo(const SlugCase& c, std::ostream* out) { *out << c.label; }

class Slugify : public ::testing::TestWithParam<SlugCase> {};

TEST_P(Slugify, Table) { EXPECT_EQ(slugify(GetParam().input), GetParam().expected); }

// Letters are lowered, and each run of other characters becomes one hyphen, with none left at
// either end. In "Work Relay #2" the space and the # together give a single hyphen: work-relay-2.
// Non-ASCII letters count as separators and are not transliterated, so input without ASCII letters
// or digits gives an empty slug. Some literals are split in two because a following letter such as
// c or b would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(Table, Slugify,
                         ::testing::Values(SlugCase{"spaces and punctuation", "Work Relay #2", "work-relay-2"},
                                           SlugCase{"surrounding hyphens", "  --Lab--  ", "lab"},
                                           SlugCase{"non ascii letters dropped", "\xC3\x9Cn\xC3\xAF" "code", "n-code"},  // Ünïcode
                                           SlugCase{"only punctuation", "!!!", ""}, SlugCase{"empty", "", ""},
                                           SlugCase{"underscore and digits", "ABC-def_09", "abc-def-09"},
                                           SlugCase{"em dashes", "a\xE2\x80\x94\xE2\x80\x94" "b", "a-b"},  // two em dashes
                                           SlugCase{"non ascii only", "\xE6\x97\xA5\xE6\x9C\xAC", ""},          // non-ASCII only
                                           SlugCase{"trailing spaces", "x  ", "x"}),
    vardel::test_support::CaseLabel());

struct NormalizeCase {
  const char* label;
  std::string id;
  // Blank, including spaces only, means that the peer id is derived from the profile id. Any other
  // value is turned into a slug itself: "Desk Top_01" becomes desk-top-01.
  std::string helper_peer_id;
  std::string expected_peer_id;
};

void PrintTo(const NormalizeCase& c, std::ostream* out) { *out << c.label; }

class NormalizePeerId : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizePeerId, Table) {
  ClientProfile profile = sample_profile(GetParam().id, "Name");
  profile.helper_peer_id = GetParam().helper_peer_id;
  // For a derived id the profile id is made into a slug and prefixed, with "profile" standing in
  // when the slug is empty, as for "!!!". The result is cut to 80 bytes and a hyphen left at the
  // end by the cut is dropped: 64 letters, a space and b give a slug whose byte 65 is the hyphen,
  // so the final value has 79 bytes.
  normalize_profile(profile);
  EXPECT_EQ(profile.helper_peer_id, GetParam().expected_peer_id) << GetParam().label;
  // The limit of 80 bytes holds for derived ids only. A given id of 120 letters keeps its length,
  // so rows with a given id get a bound that is merely generous.
  EXPECT_LE(profile.helper_peer_id.size(), GetParam().helper_peer_id.empty() ? 80u : 1000u);
  EXPECT_EQ(profile.id, GetParam().id);  // never touched
}

// "vardel-desktop-" is 15 bytes, so byte 80 of the derived value is byte 65 of the slug.
INSTANTIATE_TEST_SUITE_P(
    Table, NormalizePeerId,
    ::testing::Values(
        NormalizeCase{"derived", "My Laptop", "", "vardel-desktop-my-laptop"},
        NormalizeCase{"punctuation id", "!!!", "", "vardel-desktop-profile"},
        NormalizeCase{"blank peer id", "abc", "   ", "vardel-desktop-abc"},
        NormalizeCase{"long id", std::string(100, 'a'), "", "vardel-desktop-" + std::string(65, 'a')},
        NormalizeCase{"hyphen at the cut", std::string(64, 'a') + " b", "", "vardel-desktop-" + std::string(64, 'a')},
        NormalizeCase{"cut inside a word", std::string(63, 'a') + " bb", "",
                      "vardel-desktop-" + std::string(63, 'a') + "-b"},
        NormalizeCase{"exactly 80 bytes", std::string(63, 'a') + " !b", "",
                      "vardel-desktop-" + std::string(63, 'a') + "-b"},
        NormalizeCase{"given peer id", "anything", "Desk Top_01", "desk-top-01"},
        NormalizeCase{"given long peer id", "x", std::string(120, 'B'), std::string(120, 'b')}),
    vardel::test_support::CaseLabel());

TEST(NormalizeProfile, RepairsPortsAndFoldsTheDefaultBatchSizeOnly) {
  // Only exactly 65536 is folded to 0. The neighbours 65535 and 65537 stay as they are, which
  // rules out a range check, and 0 stays 0.
  struct Case {
    std::uint32_t batch;
    std::uint32_t expected;
  } cases[] = {{65536, 0}, {65535, 65535}, {65537, 65537}, {0, 0}};
  for (const auto& c : cases) {
    ClientProfile profile = sample_profile("id", " Name ");
    // A zero port is replaced by a fixed default, a different one for each of the two ports.
    profile.http_port = 0;
    profile.socks_port = 0;
    profile.max_batch_bytes = c.batch;
    profile.data_upload_max_batch_bytes = c.batch;
    normalize_profile(profile);
    EXPECT_EQ(profile.http_port, 28167);
    EXPECT_EQ(profile.socks_port, 21167);
    EXPECT_EQ(profile.max_batch_bytes, c.expected) << c.batch;
    EXPECT_EQ(profile.data_upload_max_batch_bytes, c.expected) << c.batch;
    EXPECT_EQ(profile.name, " Name ");  // stored exactly as given
  }
  // Low but non-zero ports must survive: only 0 counts as unset.
  ClientProfile kept = sample_profile("id", "n");
  kept.http_port = 1;
  kept.socks_port = 2;
  normalize_profile(kept);
  EXPECT_EQ(kept.http_port, 1);
  EXPECT_EQ(kept.socks_port, 2);
}

struct ValidateProfileCase {
  const char* label;
  std::string id, name, url, token;
  // No value means that the profile is valid; otherwise this is the exact message.
  std::optional<std::string> expected;
};

void PrintTo(const ValidateProfileCase& c, std::ostream* out) { *out << c.label; }

class ValidateProfile : public ::testing::TestWithParam<ValidateProfileCase> {};

// The order of checks is part of the contract, since only one message is returned. The row with
// all four texts empty must report the id, and the row with a good id but blank name, url and
// token must report the name.
TEST_P(ValidateProfile, FirstFailureWins) {
  const auto& c = GetParam();
  ClientProfile profile = sample_profile(c.id, c.name);
  profile.broker_base_url = c.url;
  profile.client_token = c.token;
  profile.http_port = 0;  // ports are never checked
  EXPECT_EQ(validate_profile(profile), c.expected);
}

// Blank covers tabs, line feeds and Unicode spaces as well as plain spaces, so an ASCII-only trim
// would fail here. The url is checked for being blank, not for its form, and an id with spaces
// around it is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateProfile,
    ::testing::Values(ValidateProfileCase{"missing id", "", "", "", "", "profile id is required"},
                      ValidateProfileCase{"blank name", "id", "   ", "", "", "profile name is required"},
                      ValidateProfileCase{"tab and line feed name", "id", "\t\n", "u", "t", "profile name is required"},
                      ValidateProfileCase{"unicode spaces name", "id", "\xE3\x80\x80\xC2\xA0", "u", "t", "profile name is required"},
                      ValidateProfileCase{"blank url", "id", "n", " ", "t", "broker url is required"},
                      ValidateProfileCase{"line separator token", "id", "n", "u", "\xE2\x80\xA8", "client token is required"},
                      ValidateProfileCase{"any url text", "id", "n", "not a url", "t", std::nullopt},
                      ValidateProfileCase{"zero width name is not blank", " x ", "\xE2\x80\x8B", "u", "t", std::nullopt}),
    vardel::test_support::CaseLabel());  // zero width: not space

struct ValidateShareCase {
  const char* label;
  SharedProxy share;
  std::optional<std::string> expected;
};

void PrintTo(const ValidateShareCase& c, std::ostream* out) { *out << c.label; }

// Builds a row from a valid share by applying one change, so each row shows just the fields that
// matter. The parameter is a plain function pointer, so the lambdas passed in must not capture
// anything. The rows on SOCKS limits leave the protocol alone and so rely on the sample share
// using SOCKS.
SharedProxy share_with(void (*change)(SharedProxy&)) {
  SharedProxy share = sample_share("3f2b9c4e-8d1a-4f6b-9e2d-7a5c1b0e4d3f");
  change(share);
  return share;
}

class ValidateShare : public ::testing::TestWithParam<ValidateShareCase> {};

TEST_P(ValidateShare, FirstFailureWins) { EXPECT_EQ(validate_share(GetParam().share), GetParam().expected); }

// Full message texts, compared exactly; changing the wording in the validator means changing it
// here.
constexpr const char* kBadId = "share id contains characters that cannot be used in a file name";
constexpr const char* kHttpUserColon = "http share user name must not contain a colon";
constexpr const char* kSocksUserLong = "socks share user name must be at most 255 bytes";
constexpr const char* kSocksPasswordLong = "socks share password must be at most 255 bytes";

std::string bytes_long(std::size_t count) { return std::string(count, 'p'); }
// "ä" is two bytes in UTF-8: the limit counts bytes, not letters.
std::string two_byte_letters(std::size_t count) {
  std::string text;
  // Two bytes per round, so 128 letters make 256 bytes, one over the limit, although a count of
  // letters would still pass.
  for (std::size_t i = 0; i < count; ++i) text += "\xC3\xA4";
  return text;
}

// Rows with two faults fix the order: a blank id is reported before an empty name, a forbidden
// character in the id also before the name, and a zero port before an empty password. A single dot
// inside an id is fine, but ".." as the whole id is refused. The row with a NUL passes the length
// 3 explicitly, because a string built from the bare literal would end at the NUL and hold only
// "a", a valid id.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateShare,
    ::testing::Values(
        ValidateShareCase{"valid", share_with([](SharedProxy&) {}), std::nullopt},
        ValidateShareCase{"blank id", share_with([](SharedProxy& s) { s.id = " "; s.name = ""; }), "share id is required"},
        ValidateShareCase{"blank name", share_with([](SharedProxy& s) { s.name = " "; }), "share name is required"},
        ValidateShareCase{"empty host", share_with([](SharedProxy& s) { s.listen_host = ""; }), "share host is required"},
        ValidateShareCase{"zero port", share_with([](SharedProxy& s) { s.listen_port = 0; s.password = ""; }),
                          "share port must be greater than zero"},
        ValidateShareCase{"blank user name", share_with([](SharedProxy& s) { s.username = "  "; }), "share credentials are required"},
        ValidateShareCase{"empty password", share_with([](SharedProxy& s) { s.password = ""; }), "share credentials are required"},
        ValidateShareCase{"parent folder id", share_with([](SharedProxy& s) { s.id = "../etc"; s.name = ""; }), kBadId},
        ValidateShareCase{"slash in id", share_with([](SharedProxy& s) { s.id = "a/b"; }), kBadId},
        ValidateShareCase{"backslash in id", share_with([](SharedProxy& s) { s.id = "a\\b"; }), kBadId},
        ValidateShareCase{"colon in id", share_with([](SharedProxy& s) { s.id = "c:x"; }), kBadId},
        ValidateShareCase{"two dots id", share_with([](SharedProxy& s) { s.id = ".."; }), kBadId},
        ValidateShareCase{"line feed in id", share_with([](SharedProxy& s) { s.id = "a\nb"; }), kBadId},
        ValidateShareCase{"nul in id", share_with([](SharedProxy& s) { s.id = std::string("a\0b", 3); }), kBadId},
        ValidateShareCase{"dot in id", share_with([](SharedProxy& s) { s.id = "office.1"; }), std::nullopt},
        // Records move between machines: what Windows refuses in a file name is refused
        // on every platform.
        ValidateShareCase{"less than in id", share_with([](SharedProxy& s) { s.id = "a<b"; }), kBadId},
        ValidateShareCase{"greater than in id", share_with([](SharedProxy& s) { s.id = "a>b"; }), kBadId},
        ValidateShareCase{"quote in id", share_with([](SharedProxy& s) { s.id = "a\"b"; }), kBadId},
        ValidateShareCase{"bar in id", share_with([](SharedProxy& s) { s.id = "a|b"; }), kBadId},
        ValidateShareCase{"question mark in id", share_with([](SharedProxy& s) { s.id = "a?b"; }), kBadId},
        ValidateShareCase{"asterisk in id", share_with([](SharedProxy& s) { s.id = "a*b"; }), kBadId},
        ValidateShareCase{"other punctuation in id",
                          share_with([](SharedProxy& s) { s.id = "office-1_(a)+b#c"; }), std::nullopt},
        // Credentials the share's protocol cannot carry.
        ValidateShareCase{"colon in http user name", share_with([](SharedProxy& s) {
                            s.protocol = ShareProtocol::http;
                            // HTTP basic authentication joins user name and password with a colon,
                            // so a colon in the user name would move the point where they are
                            // split.
                            s.username = "team:a";
                          }),
                          kHttpUserColon},
        ValidateShareCase{"colon in http password", share_with([](SharedProxy& s) {
                            s.protocol = ShareProtocol::http;
                            // The split is at the first colon, so further colons in the password
                            // do no harm.
                            s.password = "pa:ss";
                          }),
                          std::nullopt},
        ValidateShareCase{"colon in socks user name", share_with([](SharedProxy& s) { s.username = "team:a"; }),
                          std::nullopt},
        ValidateShareCase{"colon user name after blank password", share_with([](SharedProxy& s) {
                            s.protocol = ShareProtocol::http;
                            s.username = "team:a";
                            // Breaks two rules at once: blank credentials must be reported before
                            // the colon in the user name.
                            s.password = " ";
                          }),
                          "share credentials are required"},
        ValidateShareCase{"socks password of 255 bytes", share_with([](SharedProxy& s) { s.password = bytes_long(255); }),
                          std::nullopt},
        ValidateShareCase{"socks password of 256 bytes", share_with([](SharedProxy& s) { s.password = bytes_long(256); }),
                          kSocksPasswordLong},
        ValidateShareCase{"socks password of 128 two byte letters",
                          share_with([](SharedProxy& s) { s.password = two_byte_letters(128); }), kSocksPasswordLong},
        ValidateShareCase{"socks user name of 255 bytes", share_with([](SharedProxy& s) { s.username = bytes_long(255); }),
                          std::nullopt},
        ValidateShareCase{"socks user name of 256 bytes", share_with([](SharedProxy& s) { s.username = bytes_long(256); }),
                          kSocksUserLong},
        ValidateShareCase{"socks user name checked before password", share_with([](SharedProxy& s) {
                            // Both exceed 255 bytes, and the message must name the user name.
                            s.username = bytes_long(300);
                            s.password = bytes_long(300);
                          }),
                          kSocksUserLong},
        ValidateShareCase{"long http credentials", share_with([](SharedProxy& s) {
                            // The 255-byte limit comes from the one-byte length fields of SOCKS
                            // password authentication, so the same lengths pass for HTTP.
                            s.protocol = ShareProtocol::http;
                            s.username = bytes_long(300);
                            s.password = bytes_long(300);
                          }),
                          std::nullopt}),
    vardel::test_support::CaseLabel());

TEST(ReconcileSelection, KeepsAnExistingSelectionElseTakesTheFirstStoredProfile) {
  // Deliberately not in id order: falling back to the first stored profile gives "b", whereas
  // picking the smallest id would give "a".
  std::vector<ClientProfile> profiles{sample_profile("b", "B"), sample_profile("a", "A")};
  struct Case {
    std::optional<std::string> selected;
    // Runs the row against no profiles at all, where even a selection that was set must be
    // cleared.
    bool empty_list;
    std::optional<std::string> expected;
  } cases[] = {
      {"a", false, "a"}, {"missing", false, "b"}, {std::nullopt, false, "b"},
      {"A", false, "b"},  // exact, case-sensitive
      {"a", true, std::nullopt}, {std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Tunnel is not the default mode, so a reconcile that reset the whole settings record would be
    // noticed below.
    PersistedSettings settings{c.selected, ConnectionMode::tunnel};
    // The span only views the vector, which outlives the call. The explicit span type on one side
    // makes the vector convert to a span on the other.
    reconcile_selection(settings, c.empty_list ? std::span<const ClientProfile>{} : profiles);
    EXPECT_EQ(settings.selected_profile_id, c.expected);
    EXPECT_EQ(settings.connection_mode, ConnectionMode::tunnel);
  }
}

}  // namespace
}  // namespace vardel::store
