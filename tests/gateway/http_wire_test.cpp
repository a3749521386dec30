// Raw-socket conversations with the real vardel-gateway in HTTP mode, in front
// of a recording upstream.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <mutex>

#include "gateway/base64.hpp"
#include "tests/gateway/support/harness.hpp"

namespace vardel::gateway::testing {
namespace {

// Plays both ends of an HTTP proxy conversation over plain sockets and compares exact bytes: what
// the client gets back, what the upstream receives and what the gateway logs. Where a test has an
// upstream, it is created first, because its port goes into the gateway's settings; the client
// connects only after started() holds. In tests that use RecordingUpstream for a forwarded
// request, the client lives in an inner block. Leaving that block closes it, the gateway then ends
// the upstream connection, and only after wait_finished(1) is the recording complete enough to
// compare.
const std::string good_auth = "Proxy-Authorization: Basic " + encode_base64("alice:s3cret:pw") + "\r\n";
// Like good_auth, this carries its own line ending, so heads are built by joining pieces, and one
// further "\r\n" supplies the blank line that ends the head.
const std::string connect_line = "CONNECT example.com:443 HTTP/1.1\r\n";
// The three error replies are compared whole, so adding, dropping or reordering a header in the
// gateway fails these tests. Each announces an empty body and the closing of the connection.
const std::string response_407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"Vardel\", charset=\"UTF-8\"\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";
const std::string response_400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string response_502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Records everything until `expected_size` bytes arrived, answers, then records
// the rest until the gateway closes.
struct RecordingUpstream {
  RecordingUpstream(std::size_t expected_size, std::string answer)
      : server([this, expected_size, answer](Fd& fd) {
          // The answer is held back until this many bytes have come in. A size larger than what
          // the gateway forwards would leave both sides waiting, so callers derive it from the
          // exact expected request.
          std::string got = recv_exact(fd, expected_size);
          send_bytes(fd, answer);
          got += recv_until_close(fd);
          std::lock_guard lock(mutex);
          // Stored only after the connection has ended. Reading received_bytes() earlier gives an
          // empty string, not a partial recording.
          received = got;
        }) {}
  std::string received_bytes() {
    std::lock_guard lock(mutex);
    return received;
  }
  std::mutex mutex;
  std::string received;
  // Declared last on purpose of order: members are initialised in declaration order, so the mutex
  // and the string exist before the handler can run, and they are destroyed after the server.
  TcpServer server;
};

struct RejectCase {
  std::string name;
  std::string request;
  std::string response;
  std::string log_text;
};

class HttpRejects : public ::testing::TestWithParam<RejectCase> {};

// Sends one bad head and checks four things: the exact reply, the closing of the connection, the
// log text and that the upstream saw no connection at all. The recorder's size and answer do not
// matter here, since its handler is not meant to run.
TEST_P(HttpRejects, AnswersWithoutReachingUpstream) {
  const auto& c = GetParam();
  RecordingUpstream upstream(1, "");
  GatewayProcess gateway({.protocol = "http", .target_port = upstream.server.port()});
  ASSERT_TRUE(gateway.started());
  Fd client = connect_to(gateway.port());
  send_bytes(client, c.request);
  bool closed = false;
  EXPECT_EQ(recv_until_close(client, &closed), c.response);
  EXPECT_TRUE(closed);
  // The log is written by another process and may lag behind the reply, so the text is waited for,
  // not read once.
  EXPECT_TRUE(wait_for_text(gateway.log_path(), c.log_text)) << gateway.log();
  EXPECT_EQ(upstream.server.connections(), 0);
}

// Missing or unusable credentials give 407, while a malformed head gives 400. The malformed cases
// with good_auth show that valid credentials do not rescue a broken head. A case holds one log
// text, so the missing header appears twice: once for the level and peer, once for the reason.
// "Basic" followed only by spaces counts as an unsupported scheme, not as bad encoding. The
// oversized head has no blank line, so the gateway must refuse it on size, without waiting for the
// end.
INSTANTIATE_TEST_SUITE_P(
    Head, HttpRejects,
    ::testing::Values(
        RejectCase{"no_authorization", connect_line + "Host: example.com:443\r\n\r\n", response_407,
                   "WARNING gateway request failed peer=('127.0.0.1', "},
        RejectCase{"no_authorization_text", connect_line + "\r\n", response_407, "error=missing proxy authorization"},
        RejectCase{"digest", connect_line + "Proxy-Authorization: Digest username=\"alice\"\r\n\r\n", response_407,
                   "error=unsupported proxy auth scheme"},
        RejectCase{"basic_spaces", connect_line + "Proxy-Authorization: Basic     \r\n\r\n", response_407,
                   "error=unsupported proxy auth scheme"},
        RejectCase{"not_base64", connect_line + "Proxy-Authorization: Basic %%%%\r\n\r\n", response_407,
                   "error=invalid proxy auth encoding"},
        RejectCase{"no_colon", connect_line + "Proxy-Authorization: Basic " + encode_base64("alice") + "\r\n\r\n",
                   response_407, "error=invalid proxy auth payload"},
        RejectCase{"wrong_password",
                   connect_line + "Proxy-Authorization: Basic " + encode_base64("alice:nope") + "\r\n\r\n",
                   response_407, "WARNING gateway http auth failed peer=('127.0.0.1', "},
        RejectCase{"wrong_user_named",
                   connect_line + "Proxy-Authorization: Basic " + encode_base64("mallory:s3cret:pw") + "\r\n\r\n",
                   response_407, "gateway http auth failed peer=('127.0.0.1', "},
        RejectCase{"header_without_colon", connect_line + good_auth + "Broken\r\n\r\n", response_400,
                   "error=invalid http header"},
        RejectCase{"empty_request_line", "\r\n" + good_auth + "\r\n", response_400, "error=missing http request line"},
        RejectCase{"head_too_large", connect_line + good_auth + "X-Fill: " + std::string(70000, 'a'), response_400,
                   "error=http request headers too large"}),
    [](const auto& info) { return info.param.name; });

// Only the sending side is shut, so the client can still read. The gateway meets the end of input
// after one complete line but before the blank line, and still owes a 400.
TEST(HttpWire, ClientClosingBeforeHeadEndGets400Attempt) {
  GatewayProcess gateway({.protocol = "http"});
  ASSERT_TRUE(gateway.started());
  Fd client = connect_to(gateway.port());
  send_bytes(client, connect_line);
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(recv_until_close(client), response_400);
  EXPECT_TRUE(wait_for_text(gateway.log_path(), "error=client closed before sending request headers"));
}

// The credentials are valid here, so the request gets past authorization and fails only at the
// connection to a port taken from free_port().
TEST(HttpWire, UnreachableUpstreamGives502) {
  GatewayProcess gateway({.protocol = "http", .target_port = free_port()});
  ASSERT_TRUE(gateway.started());
  Fd client = connect_to(gateway.port());
  send_bytes(client, connect_line + good_auth + "\r\n");
  EXPECT_EQ(recv_until_close(client), response_502);
  EXPECT_TRUE(wait_for_text(gateway.log_path(), "error=cannot connect to upstream 127.0.0.1:"));
}

TEST(HttpWire, ConnectIsForwardedWithoutAuthorizationAndRelayed) {
  const std::string forwarded = connect_line + "Host: example.com:443\r\nUser-Agent: raw\r\n\r\n";
  // Using the size of the expected head means the upstream answers once the rebuilt head is
  // complete, before any tunnel data.
  RecordingUpstream upstream(forwarded.size(), "HTTP/1.1 200 Connection established\r\n\r\nserver-hello");
  GatewayProcess gateway({.protocol = "http", .target_port = upstream.server.port()});
  ASSERT_TRUE(gateway.started());
  {
    Fd client = connect_to(gateway.port());
    // The authorization line sits between two other headers, so the comparison also shows that the
    // remaining ones keep their order and spelling.
    send_bytes(client, connect_line + "Host: example.com:443\r\n" + good_auth + "User-Agent: raw\r\n\r\n");
    // 51 bytes are 35 for the status line, 4 for the two line ends and 12 for "server-hello".
    // Reading an exact count is needed because the tunnel stays open.
    EXPECT_EQ(recv_exact(client, 51), "HTTP/1.1 200 Connection established\r\n\r\nserver-hello");
    send_bytes(client, "client-hello");
    EXPECT_TRUE(wait_for_text(gateway.log_path(),
                              "INFO gateway http ok peer=('127.0.0.1', "));
  }
  ASSERT_TRUE(upstream.server.wait_finished(1));
  EXPECT_EQ(upstream.received_bytes(), forwarded + "client-hello");
  // The newline in the search text pins the request line as the last field of its log record.
  EXPECT_NE(gateway.log().find("request=CONNECT example.com:443 HTTP/1.1\n"), std::string::npos);
}

TEST(HttpWire, ClientThatEndsItsSideStillGetsTheWholeAnswer) {
  // A plain request from a client that shuts its sending side after it: the
  // upstream answers only once it has seen that end.
  const std::string forwarded = "GET http://origin.test/ HTTP/1.0\r\nHost: origin.test\r\n\r\n";
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + std::string(300000, 'b');
  std::string received_upstream;
  bool upstream_saw_end = false;
  // The handler reads to the end of input before it sends anything. If the gateway did not pass
  // the client's half-close on, the upstream would never answer. The captured variables are
  // declared before the server and read only after wait_finished(1).
  TcpServer upstream([&](Fd& fd) {
    received_upstream = recv_until_close(fd, &upstream_saw_end);
    send_bytes(fd, answer);
  });
  GatewayProcess gateway({.protocol = "http", .target_port = upstream.port()});
  ASSERT_TRUE(gateway.started());
  Fd client = connect_to(gateway.port());
  send_bytes(client, "GET http://origin.test/ HTTP/1.0\r\n" + good_auth + "Host: origin.test\r\n\r\n");
  ::shutdown(client.get(), SHUT_WR);
  bool closed = false;
  const auto received = recv_until_close(client, &closed);
  EXPECT_EQ(received.size(), answer.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 300,000
  // characters; the size check above gives the useful hint.
  EXPECT_TRUE(received == answer);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(upstream.wait_finished(1));
  EXPECT_EQ(received_upstream, forwarded);
  EXPECT_TRUE(upstream_saw_end);
  EXPECT_EQ(gateway.log().find("gateway request failed"), std::string::npos) << gateway.log();
}

TEST(HttpWire, BodyArrivingWithHeadFollowsRebuiltHead) {
  const std::string head_in = "POST http://origin.test/upload HTTP/1.1\r\nHost: origin.test\r\n" + good_auth +
                              "Content-Length: 20\r\n\r\n";
  const std::string head_out =
      "POST http://origin.test/upload HTTP/1.1\r\nHost: origin.test\r\nContent-Length: 20\r\n\r\n";
  // The 20 extra bytes are the whole body, 10 from each client write, so the 204 cannot come
  // before both halves have been relayed.
  RecordingUpstream upstream(head_out.size() + 20, "HTTP/1.1 204 No Content\r\n\r\n");
  GatewayProcess gateway({.protocol = "http", .target_port = upstream.server.port()});
  ASSERT_TRUE(gateway.started());
  {
    Fd client = connect_to(gateway.port());
    send_bytes(client, head_in + "first-half");  // one write: the body starts with the head
    // The success record has to appear while the upstream is still silent, so it cannot depend on
    // a response. Waiting for it also keeps the second half out of the first write.
    ASSERT_TRUE(wait_for_text(gateway.log_path(), "gateway http ok"));
    send_bytes(client, "secondhalf");
    EXPECT_EQ(recv_exact(client, 27), "HTTP/1.1 204 No Content\r\n\r\n");
  }
  ASSERT_TRUE(upstream.server.wait_finished(1));
  EXPECT_EQ(upstream.received_bytes(), head_out + "first-halfsecondhalf");
}

// The second header is in lower case and holds other credentials. A 200 shows that the first one
// decided, and the recording shows that both were removed whatever their case.
TEST(HttpWire, TwoAuthorizationHeadersFirstValidNeitherForwarded) {
  const std::string forwarded = "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n";
  RecordingUpstream upstream(forwarded.size(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  GatewayProcess gateway({.protocol = "http", .target_port = upstream.server.port()});
  ASSERT_TRUE(gateway.started());
  {
    Fd client = connect_to(gateway.port());
    send_bytes(client, "GET http://origin.test/ HTTP/1.1\r\n" + good_auth + "Host: origin.test\r\n"
                       "proxy-authorization: Basic " + encode_base64("x:y") + "\r\n\r\n");
    EXPECT_EQ(recv_exact(client, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }
  ASSERT_TRUE(upstream.server.wait_finished(1));
  EXPECT_EQ(upstream.received_bytes(), forwarded);
}

TEST(HttpWire, SecondRequestOnSameConnectionPassesUnchecked) {
  const std::string first_out = "GET http://origin.test/1 HTTP/1.1\r\nHost: origin.test\r\n\r\n";
  const std::string second = "GET http://origin.test/2 HTTP/1.1\r\nHost: origin.test\r\n"
                             "Proxy-Authorization: Basic " + encode_base64("someone:else") + "\r\n\r\n";
  RecordingUpstream upstream(first_out.size(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  GatewayProcess gateway({.protocol = "http", .target_port = upstream.server.port()});
  ASSERT_TRUE(gateway.started());
  {
    Fd client = connect_to(gateway.port());
    send_bytes(client, "GET http://origin.test/1 HTTP/1.1\r\n" + good_auth + "Host: origin.test\r\n\r\n");
    EXPECT_EQ(recv_exact(client, 38), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    send_bytes(client, second);
    ASSERT_TRUE(wait_for_text(gateway.log_path(), "gateway http ok"));
  }
  ASSERT_TRUE(upstream.server.wait_finished(1));
  // Only the first head is rebuilt. What follows on the connection is relayed byte for byte, so
  // the second request is expected unchanged, its own Proxy-Authorization line included.
  EXPECT_EQ(upstream.received_bytes(), first_out + second);
}

}  // namespace
}  // namespace vardel::gateway::testing
