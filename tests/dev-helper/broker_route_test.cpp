// The way through the broker as text and as a choice: the CONNECT request, the answers
// that grant it, and when the helper goes through the broker at all.
#include <gtest/gtest.h>

#include <string>

#include "tools/dev-helper/broker_connect.hpp"
#include "tools/dev-helper/upstream_route.hpp"

namespace vardel::dev_helper {
namespace {

TEST(BrokerConnect, RequestNamesTheDestinationTwice) {
  EXPECT_EQ(broker_connect::request("198.18.0.20", 8080),
            "CONNECT 198.18.0.20:8080 HTTP/1.1\r\nHost: 198.18.0.20:8080\r\n\r\n");
  EXPECT_EQ(broker_connect::request("example.org", 443),
            "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n");
  // An IPv6 host is passed bare and gets its brackets here, which keep its own colons apart from
  // the one before the port.
  EXPECT_EQ(broker_connect::request("2001:db8::7", 80),
            "CONNECT [2001:db8::7]:80 HTTP/1.1\r\nHost: [2001:db8::7]:80\r\n\r\n");
}

struct ReplyCase {
  const char* label;
  const char* head;
  const char* error;  // empty: granted
};

class BrokerReply : public testing::TestWithParam<ReplyCase> {};

// The error quotes the status line alone: the Content-Length header of the 502 row does not appear
// in the expected text.
TEST_P(BrokerReply, IsGrantedOnlyFor2xx) {
  auto checked = broker_connect::check_reply(GetParam().head);
  if (std::string(GetParam().error).empty()) {
    EXPECT_TRUE(checked) << checked.error();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), GetParam().error);
  }
}

// There are two kinds of failure. A readable status outside 2xx is a refusal; a first line without
// a three-digit HTTP status, such as "HTTP/1.1 20", is no HTTP status at all. The labels become
// test names, which may hold letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokerReply,
    testing::Values(
        ReplyCase{"established", "HTTP/1.1 200 Connection established\r\n\r\n", ""},
        ReplyCase{"http_1_0_with_headers", "HTTP/1.0 200 OK\r\nProxy-agent: tinyproxy\r\n\r\n", ""},
        ReplyCase{"bad_gateway", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
                  "broker refused the tunnel: \"HTTP/1.1 502 Bad Gateway\""},
        ReplyCase{"forbidden", "HTTP/1.0 403 Access violation\r\n\r\n",
                  "broker refused the tunnel: \"HTTP/1.0 403 Access violation\""},
        ReplyCase{"not_http", "SSH-2.0-OpenSSH\r\n\r\n", "broker answered no HTTP status: \"SSH-2.0-OpenSSH\""},
        ReplyCase{"short_status", "HTTP/1.1 20\r\n\r\n", "broker answered no HTTP status: \"HTTP/1.1 20\""}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.label); });

// The ports and paths keep their defaults, as these tests look at nothing but the broker choice.
HelperConfig config_with_broker(std::string url) {
  return HelperConfig{.listen_host = "127.0.0.1", .broker_base_url = std::move(url)};
}

// The flag decides, not the URL: with false, a perfectly usable broker URL still gives a route
// without a broker.
TEST(UpstreamRoute, IsDirectUnlessAskedEvenWithABroker) {
  auto route = choose_upstream_route(config_with_broker("https://broker.example:8443/relay"), false);
  ASSERT_TRUE(route);
  EXPECT_FALSE(route->broker);
}

TEST(UpstreamRoute, ThroughTheBrokerTakesItsHostAndPort) {
  auto route = choose_upstream_route(config_with_broker("http://198.18.0.10:3128/relay"), true);
  ASSERT_TRUE(route) << route.error();
  ASSERT_TRUE(route->broker);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*route->broker, (common::BrokerEndpoint{"198.18.0.10", 3128}));
  // Without a port the scheme supplies it, here 443 for https, and the brackets come off the IPv6
  // host.
  route = choose_upstream_route(config_with_broker("https://[2001:db8::7]"), true);
  ASSERT_TRUE(route) << route.error();
  EXPECT_EQ(*route->broker, (common::BrokerEndpoint{"2001:db8::7", 443}));
}

// A broker that was asked for but cannot be used is an error; the choice does not fall back to a
// direct route.
TEST(UpstreamRoute, ThroughTheBrokerNeedsAUsableUrl) {
  auto missing = choose_upstream_route(config_with_broker(""), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "VARDEL_DEV_HELPER_VIA_BROKER is on but the config has no broker_base_url");
  auto bad = choose_upstream_route(config_with_broker("ftp://broker"), true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unsupported broker scheme ftp in ftp://broker");
}

}  // namespace
}  // namespace vardel::dev_helper
