/*
 * Checks the SOCKS5 and HTTP proxy protocol helpers as functions from input values to results,
 * without opening a socket. Most tests walk a table of inputs and expected results, either in a
 * loop or as a parameterised suite where each row becomes its own named test. Expected bytes and
 * header text are written out in full and compared exactly, so a change in field order, header
 * order or line endings shows up as a failure. Rejected inputs sit in the same tables as accepted
 * ones, marked by a missing host or a false flag.
 */
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "tools/dev-helper/http_proxy_protocol.hpp"
#include "tools/dev-helper/socks5_protocol.hpp"

namespace vardel::dev_helper {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- SOCKS5 ---------------------------------------------------------------

TEST(Socks5Method, NoAuthenticationIsChosenOnlyWhenOffered) {
  // 0x00 is "no authentication" and 0xFF is the SOCKS5 answer for "no acceptable method". The
  // second and third rows put 0x00 last, so the choice must come from searching the whole offer,
  // not from its first entry. An empty offer counts as having no match.
  struct Case {
    Bytes offered;
    std::uint8_t chosen;
  } cases[] = {
      {{0x00}, 0x00},
      {{0x02, 0x00}, 0x00},
      {{0x01, 0x02, 0x80, 0x00}, 0x00},
      {{0x02}, 0xFF},
      {{}, 0xFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socks5::choose_method(c.offered), c.chosen) << "offered " << c.offered.size() << " methods";
  }
}

// `field` holds the address bytes followed by a two-byte port, high byte first: 0x1F, 0x90 is 31 *
// 256 + 144 = 8080. A row with a host leaves `error` unread; a row without one leaves `port`
// unread.
struct TargetCase {
  const char* name;
  std::uint8_t address_type;
  Bytes field;
  std::optional<std::string> host;  // no value: decoding fails with `error`
  std::uint16_t port = 0;
  socks5::Reply error = socks5::Reply::succeeded;
};

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter by name instead of as raw bytes. It has to stay in the same namespace as TargetCase.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class Socks5Target : public testing::TestWithParam<TargetCase> {};

TEST_P(Socks5Target, Decodes) {
  const auto& c = GetParam();
  const auto target = socks5::decode_target(c.address_type, c.field);
  if (!c.host) {
    // The streamed message is evaluated only when the assertion fails, which is when `target`
    // holds a value and may be dereferenced. The ASSERT_TRUE below relies on the same rule to read
    // error().
    ASSERT_FALSE(target) << "decoded " << target->host;
    EXPECT_EQ(target.error(), c.error);
    return;
  }
  ASSERT_TRUE(target) << static_cast<int>(target.error());
  EXPECT_EQ(target->host, *c.host);
  EXPECT_EQ(target->port, c.port);
  EXPECT_EQ(static_cast<std::uint8_t>(target->type), c.address_type);
}

// A domain field starts with its length byte, so "localhost" takes 1 + 9 + 2 = 12 bytes. The short
// rows are cut off: five bytes where IPv4 needs six, and a domain that announces five letters but
// carries two. "empty_domain" is complete in length yet has no name to look up, hence a different
// error from the truncated rows. The lambda turns row names into test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Socks5Target,
    testing::Values(
        TargetCase{"ipv4", 0x01, {127, 0, 0, 1, 0x1F, 0x90}, "127.0.0.1", 8080},
        TargetCase{"ipv4_high_port", 0x01, {10, 1, 2, 3, 0xFF, 0xFF}, "10.1.2.3", 65535},
        TargetCase{"ipv6_loopback", 0x04, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x50}, "::1", 80},
        TargetCase{"ipv6_full",
                   0x04,
                   {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x01, 0xBB},
                   "2001:db8::1234",
                   443},
        TargetCase{"domain", 0x03, {9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x00, 0x50}, "localhost", 80},
        TargetCase{"domain_one_letter", 0x03, {1, 'a', 0x01, 0x00}, "a", 256},
        TargetCase{"empty_domain", 0x03, {0, 0x00, 0x50}, std::nullopt, 0, socks5::Reply::host_unreachable},
        TargetCase{"unknown_type", 0x02, {1, 2, 3, 4, 0, 80}, std::nullopt, 0,
                   socks5::Reply::address_type_not_supported},
        TargetCase{"short_ipv4", 0x01, {127, 0, 0, 1, 0}, std::nullopt, 0, socks5::Reply::general_failure},
        TargetCase{"short_domain", 0x03, {5, 'a', 'b', 0, 80}, std::nullopt, 0, socks5::Reply::general_failure}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5AddressField, SizeFollowsTheAddressType) {
  // The second argument matters only for type 0x03, where it is the domain length: 1 + 255 + 2 =
  // 258 at most, and 3 for an empty name. The fixed sizes are 4 + 2 and 16 + 2, and passing 0xAA
  // shows that they ignore that argument.
  EXPECT_EQ(socks5::address_field_size(0x01, 0xAA), 6u);
  EXPECT_EQ(socks5::address_field_size(0x04, 0xAA), 18u);
  EXPECT_EQ(socks5::address_field_size(0x03, 0), 3u);
  EXPECT_EQ(socks5::address_field_size(0x03, 255), 258u);
  EXPECT_EQ(socks5::address_field_size(0x00, 0), std::nullopt);
  EXPECT_EQ(socks5::address_field_size(0x05, 0), std::nullopt);
}

TEST(Socks5Reply, CarriesTheBoundAddressOfItsFamily) {
  using asio::ip::make_address;
  using asio::ip::tcp;
  // The bytes are version 5, reply code, a reserved zero, address type, address, then the port
  // with its high byte first, so 0x1234 becomes 0x12, 0x34.
  EXPECT_EQ(socks5::encode_reply(socks5::Reply::succeeded, tcp::endpoint(make_address("127.0.0.1"), 0x1234)),
            (Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
  EXPECT_EQ(socks5::encode_reply(socks5::Reply::succeeded, tcp::endpoint(make_address("::1"), 80)),
            (Bytes{5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}));
  // An IPv4-mapped IPv6 address is sent as plain IPv4: type 1 and four address bytes, giving 10
  // bytes in total instead of 22.
  EXPECT_EQ(socks5::encode_reply(socks5::Reply::succeeded, tcp::endpoint(make_address("::ffff:10.0.0.2"), 80)),
            (Bytes{5, 0, 0, 1, 10, 0, 0, 2, 0, 80}));
  EXPECT_EQ(socks5::encode_failure(socks5::Reply::command_not_supported), (Bytes{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(Socks5Reply, ConnectErrorsMapToTheirReplyCodes) {
  // Name lookup failures and timeouts share host_unreachable, and network_down joins
  // network_unreachable. The last two rows cover errors with no closer reply code, which become
  // general_failure.
  struct Case {
    std::error_code error;
    socks5::Reply reply;
  } cases[] = {
      {asio::error::connection_refused, socks5::Reply::connection_refused},
      {asio::error::network_unreachable, socks5::Reply::network_unreachable},
      {asio::error::network_down, socks5::Reply::network_unreachable},
      {asio::error::host_unreachable, socks5::Reply::host_unreachable},
      {asio::error::timed_out, socks5::Reply::host_unreachable},
      {asio::error::host_not_found, socks5::Reply::host_unreachable},
      {asio::error::host_not_found_try_again, socks5::Reply::host_unreachable},
      {asio::error::access_denied, socks5::Reply::general_failure},
      {asio::error::connection_reset, socks5::Reply::general_failure},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socks5::reply_for_connect_error(c.error), c.reply) << c.error.message();
  }
}

// --- HTTP proxy -----------------------------------------------------------

TEST(HttpAuthority, SplitsHostAndPort) {
  // The default port applies only when there is no colon after the host; "example.com:" is
  // rejected even with a default of 80. Ports run from 1 to 65535, and 65536 is included because
  // it would wrap to 0 in 16 bits. An IPv6 address needs brackets, since in "::1:80" the port
  // can't be told from the address. User information before "@" is dropped.
  struct Case {
    const char* text;
    std::optional<std::uint16_t> default_port;
    const char* host;  // nullptr: rejected
    std::uint16_t port;
  } cases[] = {
      {"example.com:443", std::nullopt, "example.com", 443},
      {"127.0.0.1:8080", std::nullopt, "127.0.0.1", 8080},
      {"[::1]:8443", std::nullopt, "::1", 8443},
      {"example.com", 80, "example.com", 80},
      {"[2001:db8::1]", 80, "2001:db8::1", 80},
      {"user:pw@example.com:81", 80, "example.com", 81},
      {"example.com", std::nullopt, nullptr, 0},
      {"example.com:", 80, nullptr, 0},
      {"example.com:0", 80, nullptr, 0},
      {"example.com:65536", 80, nullptr, 0},
      {"example.com:8x", 80, nullptr, 0},
      {":80", 80, nullptr, 0},
      {"[::1", 80, nullptr, 0},
      {"[::1]x", 80, nullptr, 0},
      {"::1:80", 80, nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = http::parse_authority(c.text, c.default_port);
    if (c.host == nullptr) {
      EXPECT_FALSE(parsed) << c.text << " gave " << parsed->host << " " << parsed->port;
      continue;
    }
    // A failed ASSERT leaves the whole test, skipping the later rows, because the next lines
    // dereference `parsed`.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

// When `accepted` is false the fields after it are not read, so such rows leave them out. For
// CONNECT the expected `forward_head` is empty, as nothing of the request is passed on.
struct RequestCase {
  const char* name;
  std::string head;
  bool accepted;
  bool is_connect = false;
  std::string host;
  std::uint16_t port = 0;
  std::string forward_head;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class HttpProxyRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(HttpProxyRequest, Parses) {
  const auto& c = GetParam();
  const auto request = http::parse_proxy_request(c.head);
  // The conditional reads whichever side exists: the forwarded head if parsing succeeded,
  // otherwise the error text.
  ASSERT_EQ(request.has_value(), c.accepted) << (request ? request->forward_head : request.error());
  if (!c.accepted) return;
  EXPECT_EQ(request->is_connect, c.is_connect);
  EXPECT_EQ(request->target.host, c.host);
  EXPECT_EQ(request->target.port, c.port);
  EXPECT_EQ(request->forward_head, c.forward_head);
}

// Absolute URLs become origin form, with "/" supplied when the path is missing, even before a
// query, and the fragment removed. Proxy and connection headers are dropped whatever their letter
// case, other headers keep their order and spelling, and "Connection: close" goes last. A missing
// Host header is built from the target, with the IPv6 brackets put back: "[::1]:81".
INSTANTIATE_TEST_SUITE_P(
    Table, HttpProxyRequest,
    testing::Values(
        RequestCase{"connect", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", true, true,
                    "example.com", 443, ""},
        RequestCase{"connect_ipv6", "CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", true, true, "::1", 8443, ""},
        RequestCase{"absolute_get_drops_proxy_headers",
                    "GET http://example.com:8080/a/b?q=1 HTTP/1.1\r\n"
                    "Host: example.com:8080\r\n"
                    "Proxy-Authorization: Basic dTpw\r\n"
                    "User-Agent: t\r\n"
                    "Proxy-Connection: Keep-Alive\r\n"
                    "Accept: */*\r\n\r\n",
                    true, false, "example.com", 8080,
                    "GET /a/b?q=1 HTTP/1.1\r\nHost: example.com:8080\r\nUser-Agent: t\r\nAccept: */*\r\n"
                    "Connection: close\r\n\r\n"},
        RequestCase{"absolute_without_path",
                    "GET http://example.com HTTP/1.0\r\nHost: example.com\r\n\r\n", true, false, "example.com", 80,
                    "GET / HTTP/1.0\r\nHost: example.com\r\nConnection: close\r\n\r\n"},
        RequestCase{"query_without_path", "GET http://example.com?x=1 HTTP/1.1\r\nHost: example.com\r\n\r\n",
                    true, false, "example.com", 80,
                    "GET /?x=1 HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n"},
        RequestCase{"fragment_dropped_and_host_added", "GET http://[::1]:81/p#frag HTTP/1.1\r\n\r\n", true, false,
                    "::1", 81, "GET /p HTTP/1.1\r\nHost: [::1]:81\r\nConnection: close\r\n\r\n"},
        RequestCase{"connection_headers_replaced",
                    "POST HTTP://example.com/form HTTP/1.1\r\nhost: example.com\r\nconnection: keep-alive\r\n"
                    "Keep-Alive: timeout=5\r\nPROXY-AUTHORIZATION: Basic x\r\nContent-Length: 3\r\n\r\n",
                    true, false, "example.com", 80,
                    "POST /form HTTP/1.1\r\nhost: example.com\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
        RequestCase{"origin_form_is_not_a_proxy_request", "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", false},
        RequestCase{"https_absolute_form", "GET https://example.com/ HTTP/1.1\r\n\r\n", false},
        RequestCase{"connect_without_port", "CONNECT example.com HTTP/1.1\r\n\r\n", false},
        RequestCase{"missing_version", "GET http://example.com/\r\n\r\n", false},
        RequestCase{"not_http", "HELLO\r\n\r\n", false},
        RequestCase{"empty", "\r\n\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpErrorResponse, IsACompleteResponseThatClosesTheConnection) {
  // Content-Length is 15: the 14 characters of "cannot connect" plus the newline added to the
  // body.
  EXPECT_EQ(http::error_response(502, "Bad Gateway", "cannot connect"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
            "Connection: close\r\n\r\ncannot connect\n");
}

}  // namespace
}  // namespace vardel::dev_helper
