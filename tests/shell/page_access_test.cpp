// Who may use the page server: the decision for one request's head, as a table.
#include <gtest/gtest.h>

#include "shell/page_server/page_access.hpp"
#include "shell/page_server/page_text.hpp"
#include "tests/support/naming.hpp"

namespace vardel::shell::page_server {
namespace {

constexpr std::uint16_t kPort = 43117;
const Credentials kCredentials{"5ec7e7", "5e5510"};
constexpr std::string_view kCookie = "theme=dark; vardel_session=5e5510";

struct Case {
  std::string label;
  RequestFacts request;
  Verdict verdict;
  std::string file = {};
};

class PageAccessTest : public ::testing::TestWithParam<Case> {};

TEST_P(PageAccessTest, Decides) {
  const Case& c = GetParam();
  const Decision decision = decide(c.request, kCredentials, kPort);
  EXPECT_EQ(decision.verdict, c.verdict);
  EXPECT_EQ(decision.file, c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PageAccessTest,
    ::testing::Values(
        Case{"the printed address trades the secret", {"GET", "/?token=5ec7e7", "127.0.0.1:43117"}, Verdict::trade_secret},
        Case{"localhost in any case is this server", {"GET", "/index.html?token=5ec7e7", "LocalHost:43117"}, Verdict::trade_secret},
        Case{"a wrong secret", {"GET", "/?token=5ec7e8", "127.0.0.1:43117"}, Verdict::forbidden},
        Case{"an empty secret", {"GET", "/?token=", "127.0.0.1:43117"}, Verdict::forbidden},
        Case{"no secret and no cookie", {"GET", "/", "127.0.0.1:43117"}, Verdict::forbidden},
        Case{"a secret posted", {"POST", "/?token=5ec7e7", "127.0.0.1:43117"}, Verdict::method_not_allowed},
        Case{"no Host", {"GET", "/?token=5ec7e7", std::nullopt}, Verdict::forbidden},
        Case{"a rebinding name", {"GET", "/?token=5ec7e7", "evil.example:43117"}, Verdict::forbidden},
        Case{"another port", {"GET", "/?token=5ec7e7", "127.0.0.1:43118"}, Verdict::forbidden},
        Case{"no port", {"GET", "/?token=5ec7e7", "127.0.0.1"}, Verdict::forbidden},
        Case{"a name that ends like localhost", {"GET", "/?token=5ec7e7", "evil-localhost:43117"}, Verdict::forbidden},
        Case{"the page with the cookie", {"GET", "/", "127.0.0.1:43117", std::nullopt, kCookie}, Verdict::page_file, "index.html"},
        Case{"an asset with the cookie", {"GET", "/assets/index.js", "localhost:43117", std::nullopt, kCookie}, Verdict::page_file, "assets/index.js"},
        Case{"an asset without the cookie", {"GET", "/assets/index.js", "localhost:43117"}, Verdict::forbidden},
        Case{"a wrong cookie", {"GET", "/", "127.0.0.1:43117", std::nullopt, "vardel_session=5e5511"}, Verdict::forbidden},
        Case{"the secret as the cookie", {"GET", "/", "127.0.0.1:43117", std::nullopt, "vardel_session=5ec7e7"}, Verdict::forbidden},
        Case{"the bridge script", {"GET", "/vardel-bridge.js", "127.0.0.1:43117", std::nullopt, kCookie}, Verdict::bridge_script},
        Case{"the event stream", {"GET", "/events", "127.0.0.1:43117", "http://127.0.0.1:43117", kCookie}, Verdict::events},
        Case{"a command", {"POST", "/invoke", "127.0.0.1:43117", "http://127.0.0.1:43117", kCookie, "1"}, Verdict::command},
        Case{"a command from localhost", {"POST", "/invoke", "localhost:43117", "http://localhost:43117", kCookie, "1"}, Verdict::command},
        Case{"a command without the header", {"POST", "/invoke", "127.0.0.1:43117", std::nullopt, kCookie}, Verdict::forbidden},
        Case{"a command with another header value", {"POST", "/invoke", "127.0.0.1:43117", std::nullopt, kCookie, "0"}, Verdict::forbidden},
        Case{"a command without the cookie", {"POST", "/invoke", "127.0.0.1:43117", std::nullopt, std::nullopt, "1"}, Verdict::forbidden},
        Case{"a command from another origin", {"POST", "/invoke", "127.0.0.1:43117", "http://evil.example", kCookie, "1"}, Verdict::forbidden},
        Case{"a command from a file page", {"POST", "/invoke", "127.0.0.1:43117", "null", kCookie, "1"}, Verdict::forbidden},
        Case{"a command from https on the same port", {"POST", "/invoke", "127.0.0.1:43117", "https://127.0.0.1:43117", kCookie, "1"}, Verdict::forbidden},
        Case{"a command fetched with GET", {"GET", "/invoke", "127.0.0.1:43117", std::nullopt, kCookie, "1"}, Verdict::method_not_allowed},
        Case{"a page file deleted", {"DELETE", "/index.html", "127.0.0.1:43117", std::nullopt, kCookie}, Verdict::method_not_allowed}),
    test_support::CaseLabel{});

TEST(PageAccessPieces, CookieAndQueryValues) {
  EXPECT_EQ(cookie_value("a=1; vardel_session=xyz; b=2", "vardel_session"), "xyz");
  EXPECT_EQ(cookie_value("xvardel_session=1", "vardel_session"), std::nullopt);
  EXPECT_EQ(query_value("/?a=1&token=abc#frag", "token"), "abc");
  EXPECT_EQ(query_value("/token=abc", "token"), std::nullopt);
  EXPECT_EQ(session_cookie_header(kCredentials), "vardel_session=5e5510; Path=/; HttpOnly; SameSite=Strict");
}

TEST(PageText, BridgeScriptComesBeforeThePagesScripts) {
  const std::string page = with_bridge_script(
      "<!doctype html><html><head><meta charset=\"UTF-8\" />"
      "<script type=\"module\" crossorigin src=\"/assets/index.js\"></script></head></html>");
  const auto bridge = page.find("<script src=\"/vardel-bridge.js\"></script>");
  ASSERT_NE(bridge, std::string::npos);
  EXPECT_LT(bridge, page.find("/assets/index.js"));
  EXPECT_EQ(page_address(43117, "5ec7e7"), "http://127.0.0.1:43117/?token=5ec7e7");
  EXPECT_EQ(announcement("http://127.0.0.1:43117/?token=5ec7e7"), "Vardel page: http://127.0.0.1:43117/?token=5ec7e7");
  EXPECT_NE(launch_page("http://x/?token=1").find("content=\"0;url=http://x/?token=1\""), std::string::npos);
}

}  // namespace
}  // namespace vardel::shell::page_server
