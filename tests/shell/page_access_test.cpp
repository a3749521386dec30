// Who may use the page server: the decision for one request's head, as a table.
#include <gtest/gtest.h>

#include "shell/page_server/credentials.hpp"
#include "shell/page_server/handover.hpp"
#include "shell/page_server/page_access.hpp"
#include "shell/page_server/page_text.hpp"
#include "tests/support/naming.hpp"

namespace vardel::shell::page_server {
namespace {

// The port is part of the accepted Host and Origin values and of the session cookie's name, so the
// literals 43117 in the table have to change together with it. The rows with 43118 stand for a
// server on a neighbouring port.
constexpr std::uint16_t kPort = 43117;
// In order: the secret that `?token=` carries, the session cookie's value and the key for
// commands. The three differ from one another, so a row can offer one of them in another's place
// and expect a refusal.
const Credentials kCredentials{"5ec7e7", "5e5510", "4e7404"};
// An unrelated cookie comes first, so the session cookie is found only if the search goes past the
// first pair.
constexpr std::string_view kCookie = "theme=dark; vardel_session_43117=5e5510";
constexpr std::string_view kKey = "4e7404";

// `file` is filled in only by the rows that expect `page_file`. In the others it stays empty, and
// the test then requires that the decision names no file.
struct Case {
  std::string label;
  RequestFacts request;
  Verdict verdict;
  std::string file = {};
};

class PageAccessTest : public ::testing::TestWithParam<Case> {};

// Verdict and file are compared separately, so a refusal that still carries a file name fails as
// well. The decision gets nothing but the request's facts, the credentials and the port; no server
// runs here.
TEST_P(PageAccessTest, Decides) {
  const Case& c = GetParam();
  const Decision decision = decide(c.request, kCredentials, kPort);
  EXPECT_EQ(decision.verdict, c.verdict);
  EXPECT_EQ(decision.file, c.file);
}

// Shorthand for an absent header. The rows fill `RequestFacts` by position: method, target, Host,
// Origin, Cookie, key, and last the flag for a repeated Host. A row that sets a later field has to
// write `none` for the absent ones before it.
constexpr auto none = std::nullopt;

// Most refusal rows take a request that would succeed and change one thing, so the verdict can be
// traced to that change: 5ec7e8 for 5ec7e7 in the secret, or port 43118 for 43117 in the Origin.
// Keep to this when adding rows, because a request with two faults does not show which rule
// refused it. The labels have to stay distinct, since googletest wants unique names within a
// suite.
INSTANTIATE_TEST_SUITE_P(
    Requests, PageAccessTest,
    ::testing::Values(
        // The secrets.
        Case{"the printed address trades the secret", {"GET", "/?token=5ec7e7", "127.0.0.1:43117"}, Verdict::trade_secret},
        Case{"localhost in any case is this server", {"GET", "/index.html?token=5ec7e7", "LocalHost:43117"}, Verdict::trade_secret},
        Case{"a wrong secret", {"GET", "/?token=5ec7e8", "127.0.0.1:43117"}, Verdict::forbidden},
        Case{"an empty secret", {"GET", "/?token=", "127.0.0.1:43117"}, Verdict::forbidden},
        Case{"the key as the secret", {"GET", "/?token=4e7404", "127.0.0.1:43117"}, Verdict::forbidden},
        Case{"no secret and no cookie", {"GET", "/", "127.0.0.1:43117"}, Verdict::page_refused},
        Case{"a secret with another method", {"PUT", "/?token=5ec7e7", "127.0.0.1:43117"}, Verdict::method_not_allowed},
        Case{"a launch page's form (read next)", {"POST", "/", "127.0.0.1:43117", "null"}, Verdict::trade_posted_secret},
        Case{"a launch page's form without Origin", {"POST", "/index.html", "127.0.0.1:43117"}, Verdict::trade_posted_secret},
        Case{"a form posted by another site", {"POST", "/", "127.0.0.1:43117", "http://evil.example"}, Verdict::forbidden},
        Case{"a form posted by another port", {"POST", "/", "127.0.0.1:43117", "http://127.0.0.1:43118"}, Verdict::forbidden},
        // Host and Origin.
        Case{"no Host", {"GET", "/?token=5ec7e7", none}, Verdict::forbidden},
        Case{"two Host headers", {"GET", "/?token=5ec7e7", "127.0.0.1:43117", none, none, none, true}, Verdict::bad_request},
        Case{"two Host headers on a command", {"POST", "/invoke", "127.0.0.1:43117", none, none, kKey, true}, Verdict::bad_request},
        Case{"a rebinding name", {"GET", "/?token=5ec7e7", "evil.example:43117"}, Verdict::forbidden},
        Case{"another port", {"GET", "/?token=5ec7e7", "127.0.0.1:43118"}, Verdict::forbidden},
        Case{"no port", {"GET", "/?token=5ec7e7", "127.0.0.1"}, Verdict::forbidden},
        Case{"a name that ends like localhost", {"GET", "/?token=5ec7e7", "evil-localhost:43117"}, Verdict::forbidden},
        Case{"the secret from a file page", {"GET", "/?token=5ec7e7", "127.0.0.1:43117", "null"}, Verdict::forbidden},
        // The page's files: the cookie.
        Case{"the page with the cookie", {"GET", "/", "127.0.0.1:43117", none, kCookie}, Verdict::page_file, "index.html"},
        Case{"an asset with the cookie", {"GET", "/assets/index.js", "localhost:43117", none, kCookie}, Verdict::page_file, "assets/index.js"},
        Case{"an asset without the cookie", {"GET", "/assets/index.js", "localhost:43117"}, Verdict::forbidden},
        Case{"an asset with the key alone", {"GET", "/assets/index.js", "localhost:43117", none, none, kKey}, Verdict::forbidden},
        Case{"a wrong cookie", {"GET", "/", "127.0.0.1:43117", none, "vardel_session_43117=5e5511"}, Verdict::page_refused},
        Case{"the secret as the cookie", {"GET", "/index.html", "127.0.0.1:43117", none, "vardel_session_43117=5ec7e7"}, Verdict::page_refused},
        Case{"the cookie of another port's server", {"GET", "/", "127.0.0.1:43117", none, "vardel_session_43118=5e5510"}, Verdict::page_refused},
        Case{"the page posted to with the cookie", {"PUT", "/", "127.0.0.1:43117", none, "vardel_session_43118=5e5510"}, Verdict::forbidden},
        Case{"a tossed cookie of the same name first", {"GET", "/", "127.0.0.1:43117", none, "vardel_session_43117=x; vardel_session_43117=5e5510"}, Verdict::page_file, "index.html"},
        Case{"the bridge script", {"GET", "/vardel-bridge.js", "127.0.0.1:43117", none, kCookie}, Verdict::bridge_script},
        Case{"the bridge script without the cookie", {"GET", "/vardel-bridge.js", "127.0.0.1:43117"}, Verdict::bridge_script},
        Case{"the bridge script from another site", {"GET", "/vardel-bridge.js", "127.0.0.1:43117", "http://evil.example"}, Verdict::forbidden},
        Case{"the cookie renewed with the key", {"POST", "/session", "127.0.0.1:43117", "http://127.0.0.1:43117", none, kKey}, Verdict::renew_cookie},
        Case{"the cookie renewed with the cookie", {"POST", "/session", "127.0.0.1:43117", none, kCookie}, Verdict::forbidden},
        Case{"the cookie renewed from another port", {"POST", "/session", "127.0.0.1:43117", "http://127.0.0.1:43118", none, kKey}, Verdict::forbidden},
        Case{"the cookie renewed with GET", {"GET", "/session", "127.0.0.1:43117", none, none, kKey}, Verdict::method_not_allowed},
        Case{"a page file deleted", {"DELETE", "/index.html", "127.0.0.1:43117", none, kCookie}, Verdict::method_not_allowed},
        // Commands and the event stream: the key.
        Case{"the event stream", {"GET", "/events", "127.0.0.1:43117", "http://127.0.0.1:43117", none, kKey}, Verdict::events},
        Case{"the event stream with the cookie alone", {"GET", "/events", "127.0.0.1:43117", none, kCookie}, Verdict::forbidden},
        Case{"a command", {"POST", "/invoke", "127.0.0.1:43117", "http://127.0.0.1:43117", none, kKey}, Verdict::command},
        Case{"a command from localhost", {"POST", "/invoke", "localhost:43117", "http://localhost:43117", kCookie, kKey}, Verdict::command},
        Case{"a command with the cookie alone", {"POST", "/invoke", "127.0.0.1:43117", none, kCookie}, Verdict::forbidden},
        Case{"a command with a wrong key", {"POST", "/invoke", "127.0.0.1:43117", none, kCookie, "4e7405"}, Verdict::forbidden},
        Case{"a command with the cookie's value as its key", {"POST", "/invoke", "127.0.0.1:43117", none, kCookie, "5e5510"}, Verdict::forbidden},
        Case{"a command with the secret as its key", {"POST", "/invoke", "127.0.0.1:43117", none, none, "5ec7e7"}, Verdict::forbidden},
        Case{"a command from another origin", {"POST", "/invoke", "127.0.0.1:43117", "http://evil.example", none, kKey}, Verdict::forbidden},
        Case{"a command from another port", {"POST", "/invoke", "127.0.0.1:43117", "http://127.0.0.1:43118", none, kKey}, Verdict::forbidden},
        Case{"a command from a file page", {"POST", "/invoke", "127.0.0.1:43117", "null", none, kKey}, Verdict::forbidden},
        Case{"a command from https on the same port", {"POST", "/invoke", "127.0.0.1:43117", "https://127.0.0.1:43117", none, kKey}, Verdict::forbidden},
        Case{"a command fetched with GET", {"GET", "/invoke", "127.0.0.1:43117", none, none, kKey}, Verdict::method_not_allowed}),
    test_support::CaseLabel{});

// These are the small parsers and builders for cookies, queries and forms, tried without a whole
// request around them.
TEST(PageAccessPieces, CookieFormAndQueryValues) {
  EXPECT_TRUE(cookie_holds("a=1; vardel_session_1=xyz; b=2", "vardel_session_1", "xyz"));
  // A browser may send two cookies of one name, for instance set for different paths. One matching
  // value is enough, wherever it stands among them, as this line and the next show.
  EXPECT_TRUE(cookie_holds("vardel_session_1=x; vardel_session_1=xyz", "vardel_session_1", "xyz"));
  EXPECT_TRUE(cookie_holds("vardel_session_1=xyz; vardel_session_1=x", "vardel_session_1", "xyz"));
  // The whole name has to match; a name that merely ends with the wanted one does not count.
  EXPECT_FALSE(cookie_holds("xvardel_session_1=xyz", "vardel_session_1", "xyz"));
  // An empty expected value matches nothing, not even a cookie that is empty itself.
  EXPECT_FALSE(cookie_holds("vardel_session_1=", "vardel_session_1", ""));
  // The value ends where the fragment begins, so `#frag` is not part of it.
  EXPECT_EQ(query_value("/?a=1&token=abc#frag", "token"), "abc");
  // Without a question mark there is no query, even though the path contains `token=`.
  EXPECT_EQ(query_value("/token=abc", "token"), std::nullopt);
  EXPECT_EQ(form_value("token=abc", "token"), "abc");
  // A field without an equals sign, such as the trailing `y`, does not disturb the search.
  EXPECT_EQ(form_value("x=1&token=abc&y", "token"), "abc");
  EXPECT_EQ(form_value("tokens=abc", "token"), std::nullopt);
  EXPECT_EQ(session_cookie_name(43117), "vardel_session_43117");
  // HttpOnly hides the cookie from the page's scripts, and SameSite=Strict keeps browsers from
  // sending it with requests that other sites start.
  EXPECT_EQ(session_cookie_header(kCredentials, 43117), "vardel_session_43117=5e5510; Path=/; HttpOnly; SameSite=Strict");
}

// Several secrets can be outstanding at once, and they may be redeemed in another order than they
// were added. A failed attempt spends none of them.
TEST(OneTimeSecrets, EachIsGoodForOneTrade) {
  OneTimeSecrets secrets;
  secrets.add("aaaa");
  secrets.add("bbbb");
  EXPECT_FALSE(secrets.redeem("cccc"));
  EXPECT_FALSE(secrets.redeem(""));
  EXPECT_TRUE(secrets.redeem("bbbb"));
  EXPECT_FALSE(secrets.redeem("bbbb"));
  EXPECT_TRUE(secrets.redeem("aaaa"));
  EXPECT_FALSE(secrets.redeem("aaaa"));
  // Only the newest unspent ones are kept.
  for (std::size_t i = 0; i <= OneTimeSecrets::kLimit; ++i) secrets.add("s" + std::to_string(i));
  // Both earlier secrets are spent by now, and the loop added `kLimit` + 1 new ones, s0 up to
  // s`kLimit`. That is one too many, so the oldest, s0, was dropped while s1 is still held.
  EXPECT_FALSE(secrets.redeem("s0"));
  EXPECT_TRUE(secrets.redeem("s1"));
  EXPECT_TRUE(secrets.redeem("s" + std::to_string(OneTimeSecrets::kLimit)));
}

// The reply has three outcomes: true for exactly "ok", an error with the text to show for a
// "refused: " line, and false for the other lines tried here.
TEST(HandoverReply, WhatTheServersLineMeans) {
  EXPECT_EQ(handover_reply_meaning("ok"), true);
  EXPECT_EQ(handover_reply_meaning(""), false);
  // The comparison is with the whole line, so a reply that only starts with "ok" does not count as
  // acceptance.
  EXPECT_EQ(handover_reply_meaning("okay"), false);
  // The part after "refused: " is carried over word for word behind the fixed sentence.
  EXPECT_EQ(handover_reply_meaning("refused: the link is longer than 64 KiB"),
            std::unexpected(std::string{"the desktop-shell running on this data root refused the link: "
                                        "the link is longer than 64 KiB"}));
}

TEST(PageText, BridgeScriptComesBeforeThePagesScripts) {
  const std::string page = with_bridge_script(
      "<!doctype html><html><head><meta charset=\"UTF-8\" />"
      "<script type=\"module\" crossorigin src=\"/assets/index.js\"></script></head></html>");
  const auto bridge = page.find("<script src=\"/vardel-bridge.js\"></script>");
  // Checked before the order, so that a missing tag is reported as missing and not as misplaced.
  ASSERT_NE(bridge, std::string::npos);
  EXPECT_LT(bridge, page.find("/assets/index.js"));
  EXPECT_EQ(page_address(43117, "5ec7e7"), "http://127.0.0.1:43117/?token=5ec7e7");
  EXPECT_EQ(announcement("http://127.0.0.1:43117/?token=5ec7e7"), "Vardel page: http://127.0.0.1:43117/?token=5ec7e7");
  // The launch page posts its secret; no address holds it.
  const std::string launch = launch_page(43117, "5ec7e7");
  // The form's address names the server in full, because the launch page is opened from a file and
  // a relative address would not lead to the server.
  EXPECT_NE(launch.find("<form method=\"post\" action=\"http://127.0.0.1:43117/\""), std::string::npos);
  EXPECT_NE(launch.find("<input type=\"hidden\" name=\"token\" value=\"5ec7e7\">"), std::string::npos);
  // Name and value are separate attributes, so this text could appear only if the secret had been
  // put into an address.
  EXPECT_EQ(launch.find("token=5ec7e7"), std::string::npos);
  EXPECT_NE(refused_page().find("<meta name=\"vardel-renew\""), std::string::npos);
  // The refused page loads the bridge script too, which the access table serves without a cookie.
  EXPECT_NE(refused_page().find("<script src=\"/vardel-bridge.js\"></script>"), std::string::npos);
  const std::string landing = landing_page("4e7404");
  // A classic script runs as soon as the parser reaches it, so the key's tag has to stand before
  // it. If the tag were missing, `find` would give npos, the largest value, and the comparison
  // would fail too.
  EXPECT_LT(landing.find("<meta name=\"vardel-key\" content=\"4e7404\">"), landing.find("/vardel-bridge.js"));
}

}  // namespace
}  // namespace vardel::shell::page_server
