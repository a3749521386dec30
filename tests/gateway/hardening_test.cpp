// What strangers on the network can do to a share without its password: trickle
// a request head, hold connections open, use up descriptors, and write into the
// log through the names they present.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <sstream>

#include "gateway/base64.hpp"
#include "gateway/text.hpp"
#include "tests/gateway/support/harness.hpp"

namespace vardel::gateway::testing {
namespace {

const std::string socks_greeting = bytes({5, 1, 2});
const std::string socks_auth = bytes({1, 5}) + "alice" + bytes({9}) + "s3cret:pw";
const std::string socks_connect = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
const std::string ok_reply = bytes({5, 0, 0, 1, 10, 0, 0, 7, 0x1F, 0x90});
const std::string http_auth = "Proxy-Authorization: Basic " + encode_base64("alice:s3cret:pw") + "\r\n";
const std::string http_connect = "CONNECT example.com:443 HTTP/1.1\r\n" + http_auth + "\r\n";
const std::string http_established = "HTTP/1.1 200 Connection established\r\n\r\n";

// Echoes every byte back until the peer closes.
void echo(Fd& fd) {
  char buffer[4096];
  while (true) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return;
    const auto got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return;
    send_bytes(fd, std::string_view(buffer, static_cast<std::size_t>(got)));
  }
}

// The helper's SOCKS port: no authentication, answers CONNECT, then echoes.
TcpServer echoing_socks_upstream() {
  return TcpServer([](Fd& fd) {
    if (recv_exact(fd, 3).size() != 3) return;
    send_bytes(fd, bytes({5, 0}));
    if (recv_exact(fd, 10).size() != 10) return;
    send_bytes(fd, ok_reply);
    echo(fd);
  });
}

// The helper's HTTP port: answers the first head with 200, then echoes.
TcpServer echoing_http_upstream() {
  return TcpServer([](Fd& fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto part = recv_exact(fd, 1);
      if (part.empty()) return;
      head += part;
    }
    send_bytes(fd, http_established);
    echo(fd);
  });
}

// A SOCKS5 client through the whole handshake; an empty Fd when any answer is wrong.
Fd socks_relay(std::uint16_t port) {
  Fd fd = connect_to(port);
  send_bytes(fd, socks_greeting);
  if (recv_exact(fd, 2) != bytes({5, 2})) return Fd();
  send_bytes(fd, socks_auth);
  if (recv_exact(fd, 2) != bytes({1, 0})) return Fd();
  send_bytes(fd, socks_connect);
  if (recv_exact(fd, ok_reply.size()) != ok_reply) return Fd();
  return fd;
}

bool echoes(const Fd& fd, const std::string& text) {
  send_bytes(fd, text);
  return recv_exact(fd, text.size()) == text;
}

// The log's lines, each without its time stamp.
std::vector<std::string> log_records(const std::string& log) {
  std::vector<std::string> records;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) records.push_back(line.size() > 24 ? line.substr(24) : line);
  return records;
}

// Sends `count` carriage returns one per read (one per millisecond), then ends
// the head; answers the gateway's CPU time spent meanwhile.
std::chrono::milliseconds trickle_head(GatewayProcess& gateway, std::size_t already_sent, int count) {
  Fd client = connect_to(gateway.port());
  if (already_sent > 0) send_bytes(client, std::string(already_sent, '\r'));
  const auto before = cpu_time(gateway.process().pid());
  for (int i = 0; i < count; ++i) {
    send_bytes(client, "\r");
    std::this_thread::sleep_for(1ms);
  }
  send_bytes(client, "\n\r\n");
  // The head ends without credentials: the 407 tells that every byte was read.
  const auto answer = recv_until_close(client);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 407");
  return cpu_time(gateway.process().pid()) - before;
}

TEST(TrickledHead, CostsNoMoreWhenMuchIsAlreadyBuffered) {
  // A head of carriage returns that never ends, one byte per read: each read may
  // look only at the bytes that can complete the end of the head, so a byte costs
  // the same whether 60 000 bytes wait before it or none. Scanning the whole
  // buffer after every read made the 2 000 bytes behind 60 000 cost the gateway
  // about 600 ms of CPU here, twelve times the same 2 000 bytes on their own.
  // The gateway's own CPU time is the measure, against its own cost in the same
  // run, so a busy machine does not decide the outcome.
  constexpr int trickled = 2000;
  GatewayProcess gateway({.protocol = "http"});
  ASSERT_TRUE(gateway.started());
  const auto alone = trickle_head(gateway, 0, trickled);
  const auto behind_a_full_buffer = trickle_head(gateway, 60000, trickled);
  EXPECT_LT(behind_a_full_buffer, 3 * alone + 30ms)
      << "the gateway spent " << behind_a_full_buffer.count() << " ms of CPU on " << trickled
      << " bytes behind 60000, and " << alone.count() << " ms on them alone";
}

// Polls until the peer closes or `limit` passes; answers the bytes that came and
// whether it closed.
struct Ending {
  std::string received;
  bool closed = false;
  std::chrono::steady_clock::duration after{};
};

Ending wait_for_close(const Fd& fd, std::chrono::steady_clock::time_point since, std::chrono::seconds limit) {
  Ending ending;
  const auto deadline = since + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    const auto got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) {
      ending.closed = true;
      ending.after = std::chrono::steady_clock::now() - since;
      return ending;
    }
    ending.received.append(buffer, static_cast<std::size_t>(got));
  }
  return ending;
}

TEST(HandshakeDeadline, ClosesUnauthenticatedAfterSixtySecondsButNotRelays) {
  // One real minute for both front ends at once.
  TcpServer socks_upstream = echoing_socks_upstream();
  TcpServer http_upstream = echoing_http_upstream();
  GatewayProcess socks({.target_port = socks_upstream.port()});
  GatewayProcess http({.protocol = "http", .target_port = http_upstream.port()});
  ASSERT_TRUE(socks.started());
  ASSERT_TRUE(http.started());

  Fd socks_relayed = socks_relay(socks.port());
  ASSERT_TRUE(socks_relayed);
  Fd http_relayed = connect_to(http.port());
  send_bytes(http_relayed, http_connect);
  ASSERT_EQ(recv_exact(http_relayed, http_established.size()), http_established);

  const auto accepted = std::chrono::steady_clock::now();
  struct Stalled {
    const char* name;
    Fd fd;
  };
  std::vector<Stalled> stalled;
  stalled.push_back({"socks, nothing sent", connect_to(socks.port())});
  stalled.push_back({"socks, greeting only", connect_to(socks.port())});
  stalled.push_back({"socks, half the credentials", connect_to(socks.port())});
  stalled.push_back({"http, nothing sent", connect_to(http.port())});
  stalled.push_back({"http, half a head", connect_to(http.port())});
  send_bytes(stalled[1].fd, socks_greeting);
  ASSERT_EQ(recv_exact(stalled[1].fd, 2), bytes({5, 2}));
  send_bytes(stalled[2].fd, socks_greeting + bytes({1, 5}) + "ali");
  ASSERT_EQ(recv_exact(stalled[2].fd, 2), bytes({5, 2}));
  send_bytes(stalled[4].fd, "CONNECT example.com:443 HTTP/1.1\r\n" + http_auth);

  for (auto& connection : stalled) {
    SCOPED_TRACE(connection.name);
    const auto ending = wait_for_close(connection.fd, accepted, 90s);
    EXPECT_TRUE(ending.closed);
    EXPECT_EQ(ending.received, "");  // closed without a reply
    EXPECT_GE(ending.after, 59s);
  }
  // Relays that had started are never timed.
  EXPECT_TRUE(echoes(socks_relayed, "still here"));
  EXPECT_TRUE(echoes(http_relayed, "still here"));
  for (auto* gateway : {&socks, &http}) {
    EXPECT_TRUE(wait_for_text(gateway->log_path(), "WARNING gateway handshake timed out peer=('127.0.0.1', "))
        << gateway->log();
    EXPECT_EQ(gateway->log().find("gateway request failed"), std::string::npos) << gateway->log();
  }
}

TEST(Descriptors, ThousandsOfIdleConnectionsLeaveRoomForRealClients) {
  // The gateway starts with the common soft limit of 1024 and a high hard limit.
  constexpr int idle_count = 1100;
  ASSERT_GE(raise_own_descriptor_limit(idle_count + 200), unsigned(idle_count + 100))
      << "this test needs a hard descriptor limit above " << idle_count + 100;
  TcpServer upstream = echoing_socks_upstream();
  GatewayProcess gateway({.target_port = upstream.port(), .open_files_soft_limit = 1024});
  ASSERT_TRUE(gateway.started());
  const auto idle = open_connections_accepted(gateway.port(), idle_count);
  Fd client = socks_relay(gateway.port());
  ASSERT_TRUE(client) << "a client with the password was not served beside " << idle_count
                      << " idle connections";
  EXPECT_TRUE(echoes(client, "served"));
  EXPECT_GE(open_descriptors(gateway.process().pid()), idle_count);
}

TEST(Descriptors, RelayWithoutRoomForAPipeStillCarriesData) {
  // Soft and hard limit both low: every descriptor is taken once the relay starts.
  constexpr int limit = 64;
  TcpServer upstream = echoing_socks_upstream();
  GatewayProcess gateway({.target_port = upstream.port(), .open_files_limit = limit});
  ASSERT_TRUE(gateway.started());
  const int pid = gateway.process().pid();
  Fd client = connect_to(gateway.port());
  send_bytes(client, socks_greeting + socks_auth);
  ASSERT_EQ(recv_exact(client, 4), bytes({5, 2, 1, 0}));
  // Leave the gateway one descriptor: the one its upstream connection needs.
  std::vector<Fd> idle;
  const int spare = limit - 1 - open_descriptors(pid);
  for (int i = 0; i < spare; ++i) idle.push_back(connect_to(gateway.port()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (open_descriptors(pid) < limit - 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(open_descriptors(pid), limit - 1);
  send_bytes(client, socks_connect);
  ASSERT_EQ(recv_exact(client, ok_reply.size()), ok_reply);
  EXPECT_EQ(open_descriptors(pid), limit);
  EXPECT_TRUE(echoes(client, "no pipe needed"));
  EXPECT_TRUE(echoes(client, std::string(300000, 'p')));
  // The client's end reaches the upstream, whose last echo still comes back.
  send_bytes(client, "last words");
  ::shutdown(client.get(), SHUT_WR);
  bool closed = false;
  EXPECT_EQ(recv_until_close(client, &closed), "last words");
  EXPECT_TRUE(closed);
  EXPECT_EQ(gateway.log().find("gateway request failed"), std::string::npos) << gateway.log();
}

// The user-name field of the log's auth failure record.
std::string logged_user(const GatewayProcess& gateway) {
  const auto records = log_records(gateway.log());
  for (const auto& record : records) {
    if (const auto at = record.find(" user="); at != std::string::npos) return record.substr(at + 6);
  }
  return "(no record)";
}

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(LoggedNames, UserNameIsEscapedAndCutAtACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";
  // No colon: in HTTP Basic credentials the first colon ends the user name.
  const std::string forged = "\n2025-01-31 14.03.07,123 INFO gateway connect ok peer=forged\r\n";
  struct Case {
    std::string name;
    std::string protocol;
    std::string user;
    std::string logged;
  };
  const Case cases[] = {
      {"socks control characters", "socks", "eve\x1b[2J\x7f" "\xC2\x85" "x",
       "eve\\x1b[2J\\x7f\\x85x"},
      // 3 bytes of escapes and letters, then two-byte letters: the 128th would end at byte 257.
      {"http long name with line feeds", "http", "\nA" + repeat(e_acute, 20000) + forged,
       "\\nA" + repeat(e_acute, 126) + "\xE2\x80\xA6[cut]"},
      {"http forged lines", "http", forged, "\\n2025-01-31 14.03.07,123 INFO gateway connect ok peer=forged\\r\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayProcess gateway({.protocol = c.protocol});
    ASSERT_TRUE(gateway.started());
    {
      Fd client = connect_to(gateway.port());
      if (c.protocol == "socks") {
        send_bytes(client, socks_greeting + bytes({1, static_cast<int>(c.user.size())}) + c.user + bytes({1}) + "x");
      } else {
        send_bytes(client, "CONNECT example.com:443 HTTP/1.1\r\nProxy-Authorization: Basic " +
                               encode_base64(c.user + ":wrong") + "\r\n\r\n");
      }
      recv_until_close(client);
    }
    ASSERT_TRUE(wait_for_text(gateway.log_path(), "auth failed"));
    const auto log = gateway.log();
    EXPECT_TRUE(is_valid_utf8(log));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_EQ(logged_user(gateway), c.logged);
  }
}

TEST(LoggedNames, RequestLineIsReadAsLatin1AndEscaped) {
  // One byte 0xE9 and a bare line feed inside the request line of an accepted request.
  const std::string request_line = "GET http://caf\xE9.test/a\nb\x01 HTTP/1.1";
  const std::string forwarded = request_line + "\r\nHost: caf\xE9.test\r\n\r\n";
  TcpServer upstream([&](Fd& fd) {
    const auto got = recv_exact(fd, forwarded.size());
    send_bytes(fd, got == forwarded ? "HTTP/1.1 204 Same\r\n\r\n" : "HTTP/1.1 500 Changed\r\n\r\n");
    recv_until_close(fd);
  });
  GatewayProcess gateway({.protocol = "http", .target_port = upstream.port()});
  ASSERT_TRUE(gateway.started());
  {
    Fd client = connect_to(gateway.port());
    send_bytes(client, request_line + "\r\n" + http_auth + "Host: caf\xE9.test\r\n\r\n");
    // The helper receives the request line unchanged.
    EXPECT_EQ(recv_exact(client, 21), "HTTP/1.1 204 Same\r\n\r\n");
  }
  ASSERT_TRUE(wait_for_text(gateway.log_path(), "gateway http ok"));
  const auto log = gateway.log();
  EXPECT_TRUE(is_valid_utf8(log)) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find(" request=GET http://caf\xC3\xA9.test/a\\nb\\x01 HTTP/1.1\n"), std::string::npos) << log;
}

// A line of the log as a stranger would forge it, with a time stamp and a peer of its own.
const std::string forged_record =
    "2025-01-31 14:03:07,123 WARNING gateway auth failed peer=('10.9.8.7', 4242) user=admin";

// The helper's SOCKS port: no authentication, answers any CONNECT with `code`, then
// waits for the close.
TcpServer socks_upstream_answering(int code) {
  return TcpServer([code](Fd& fd) {
    if (recv_exact(fd, 3).size() != 3) return;
    send_bytes(fd, bytes({5, 0}));
    const auto head = recv_exact(fd, 5);  // VER CMD RSV ATYP and a domain's length byte
    if (head.size() != 5) return;
    recv_exact(fd, static_cast<unsigned char>(head[4]) + 2u);
    send_bytes(fd, bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}));
    recv_until_close(fd);
  });
}

TEST(LoggedNames, ConnectTargetCannotStartALineOfItsOwn) {
  const std::string domain = "evil.example\n" + forged_record + "\r\n" + forged_record;
  ASSERT_LE(domain.size(), 255u);
  const std::string escaped_forgery = "\\n" + forged_record + "\\r\\n" + forged_record;
  struct Case {
    std::string name;
    int code;             // the helper's answer to the CONNECT
    std::string logged;   // the record that carries the target
  };
  const Case cases[] = {
      {"connected", 0, "INFO gateway connect ok peer=('127.0.0.1', "},
      {"refused by the helper", 5, "WARNING gateway connect failed peer=('127.0.0.1', "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpServer upstream = socks_upstream_answering(c.code);
    GatewayProcess gateway({.target_port = upstream.port()});
    ASSERT_TRUE(gateway.started());
    {
      Fd client = connect_to(gateway.port());
      send_bytes(client, socks_greeting + socks_auth + bytes({5, 1, 0, 3, static_cast<int>(domain.size())}) +
                             domain + bytes({1, 0xBB}));
      EXPECT_EQ(recv_exact(client, 2 + 2 + 10), bytes({5, 2, 1, 0, 5, c.code, 0, 1, 0, 0, 0, 0, 0, 0}));
    }
    ASSERT_TRUE(upstream.wait_finished(1));
    ASSERT_TRUE(wait_for_text(gateway.log_path(), c.logged)) << gateway.log();
    const auto log = gateway.log();
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.starts_with(forged_record)) << log;
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find(" target=evil.example" + escaped_forgery + ":443"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace vardel::gateway::testing
