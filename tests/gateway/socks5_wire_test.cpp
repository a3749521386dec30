// Raw-socket conversations with the real vardel-gateway in SOCKS5 mode, in front
// of a scripted upstream SOCKS5 server.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <mutex>

#include "tests/gateway/support/harness.hpp"

namespace vardel::gateway::testing {
namespace {

// Plays raw SOCKS5 bytes through a gateway process, with the test as client and a TcpServer inside
// the test program as upstream. A table of handshake cases checks the exact reply bytes, the log
// text and whether the upstream was contacted. The later tests cover relaying, one-sided closes,
// resets and bad upstream replies. Upstream handlers run on worker threads, so tests call
// wait_finished before they read what a handler stored. The gateway writes its log from another
// process, so expected lines are polled for.
const std::string greeting = bytes({5, 2, 0, 2});
// Each field carries its length first: 5 for "alice", 9 for "s3cret:pw". The leading 1 is the
// version of the authentication exchange, not of SOCKS.
const std::string good_auth = bytes({1, 5}) + "alice" + bytes({9}) + "s3cret:pw";
// Address type 3 is a name with a length byte, here 11. The port is big-endian: 0x01BB = 256 + 187
// = 443.
const std::string connect_domain_443 = bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 0xBB});

// Upstream that answers 05 00, records the request and answers `reply`, then
// echoes whatever comes until the gateway closes.
struct ScriptedSocksUpstream {
  // The method reply is a parameter so that tests can also play an upstream that refuses or is not
  // SOCKS5. Bytes that arrive after the reply are stored in echoed; they are not sent back.
  explicit ScriptedSocksUpstream(std::string method_reply, std::string reply)
      : server([this, method_reply, reply](Fd& fd) {
          std::string got = recv_exact(fd, 3);
          send_bytes(fd, method_reply);
          got += recv_exact(fd, 4);
          // 3 greeting bytes plus 4 request bytes make 7, which puts the address type at index 6.
          // A shorter read, as when the gateway hangs up after the method reply, skips the address
          // so that got[6] is not read out of range.
          if (got.size() == 7) {
            const int atyp = static_cast<unsigned char>(got[6]);
            std::size_t length = atyp == 1 ? 4 : atyp == 4 ? 16 : 0;
            if (atyp == 3) {
              const std::string count = recv_exact(fd, 1);
              got += count;
              length = count.empty() ? 0 : static_cast<unsigned char>(count[0]);
            }
            // The 2 extra bytes are the port. For "example.com" the count byte is 11, so 13 more
            // are read and received ends up with 3 + 4 + 1 + 13 = 21 bytes.
            got += recv_exact(fd, length + 2);
          }
          {
            // Stored before the reply goes out, and under the mutex because request() runs on the
            // test's thread. echoed and saw_close have no lock and may be read only after
            // wait_finished.
            std::lock_guard lock(mutex);
            received = got;
          }
          send_bytes(fd, reply);
          echoed = recv_until_close(fd, &saw_close);
        }) {}
  std::string request() {
    std::lock_guard lock(mutex);
    return received;
  }
  std::mutex mutex;
  std::string received;
  std::string echoed;
  bool saw_close = false;
  // Must stay the last member: its threads use the members above, so they have to exist before it
  // starts and outlive the joins in its destructor.
  TcpServer server;
};

const std::string ok_reply = bytes({5, 0, 0, 1, 10, 0, 0, 7, 0x1F, 0x90});

struct WireCase {
  std::string name;
  std::string client_sends;
  std::string expect_reply;     // everything the client receives before the close
  std::string log_text;         // expected in the log ("" = nothing beyond the started line)
  bool upstream_contacted;
};

class SocksWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(SocksWire, AnswersAndLogs) {
  const auto& c = GetParam();
  // This upstream accepts the no-auth method and then refuses the request with code 5, which the
  // one case that gets this far expects to see unchanged.
  ScriptedSocksUpstream upstream(bytes({5, 0}), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
  GatewayProcess gateway({.target_port = upstream.server.port()});
  ASSERT_TRUE(gateway.started()) << gateway.log();
  {
    Fd client = connect_to(gateway.port());
    // All of the client's bytes go out at once, without waiting for the answers in between.
    send_bytes(client, c.client_sends);
    ::shutdown(client.get(), SHUT_WR);  // nothing more comes from this client
    bool closed = false;
    EXPECT_EQ(recv_until_close(client, &closed), c.expect_reply);
    // Tells a real close from a read that merely timed out, so a gateway that answers correctly
    // but keeps the connection open fails.
    EXPECT_TRUE(closed);
  }
  if (c.log_text.empty()) {
    // Nothing but the started line: prove the gateway is done with the client first.
    Fd probe = connect_to(gateway.port());
    // The probe logs in as "x" with password "y", which is refused and logged with "user=x". It
    // connects after the first client has its close, so that line marks a point by which anything
    // about the first client should be in the log.
    send_bytes(probe, greeting + bytes({1, 1}) + "x" + bytes({1}) + "y");
    recv_until_close(probe);
    ASSERT_TRUE(wait_for_text(gateway.log_path(), "user=x"));
    const auto log = gateway.log();
    // Two lines: the started line and the probe's refusal. A third would mean that the case under
    // test logged something.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  } else {
    EXPECT_TRUE(wait_for_text(gateway.log_path(), c.log_text)) << gateway.log();
  }
  if (c.upstream_contacted) {
    EXPECT_TRUE(upstream.server.wait_finished(1));
  }
  // For a case that must fail before dialling, even one connection that is opened and dropped
  // again counts as an error.
  EXPECT_EQ(upstream.server.connections(), c.upstream_contacted ? 1 : 0);
}

// The second byte is the reply code: 1 is a general failure, 7 an unsupported command. Address and
// port are zero because nothing was bound.
const std::string error_1 = bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string error_7 = bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});

// The expected reply joins the answers of every stage reached: 5 2 chooses password login, 1 0 or
// 1 1 accepts or refuses it, and 10 bytes answer the request. So "wrong_password" ends at 5 2 1 1,
// while "bind" gets 5 2 1 0 and then error_7. An unknown request version also gets code 7, but a
// wrong login version gets code 1.
INSTANTIATE_TEST_SUITE_P(
    Handshake, SocksWire,
    ::testing::Values(
        // A client without credentials is turned away with one line naming what it offered.
        WireCase{"no_auth_only", bytes({5, 1, 0}), bytes({5, 0xFF}), ") methods=no-auth\n", false},
        WireCase{"no_methods", bytes({5, 0}), bytes({5, 0xFF}),
                 "WARNING gateway auth methods refused peer=('127.0.0.1', ", false},
        WireCase{"gssapi_and_private", bytes({5, 2, 1, 0x80}), bytes({5, 0xFF}), ") methods=gssapi,0x80\n", false},
        WireCase{"socks4_greeting", bytes({4, 1, 0, 80}), error_1,
                 "WARNING gateway request failed peer=('127.0.0.1', ", false},
        WireCase{"one_byte_then_close", bytes({5}), "", "WARNING gateway client disconnected early peer=('127.0.0.1', ",
                 false},
        WireCase{"closes_inside_credentials", greeting + bytes({1, 5}) + "al", bytes({5, 2}),
                 "gateway client disconnected early", false},
        WireCase{"wrong_password", greeting + bytes({1, 5}) + "alice" + bytes({2}) + "no", bytes({5, 2, 1, 1}),
                 "WARNING gateway auth failed peer=('127.0.0.1', ", false},
        WireCase{"wrong_user", greeting + bytes({1, 3}) + "bob" + bytes({9}) + "s3cret:pw", bytes({5, 2, 1, 1}),
                 "user=bob", false},
        WireCase{"empty_credentials", greeting + bytes({1, 0, 0}), bytes({5, 2, 1, 1}), "user=\n", false},
        WireCase{"auth_version_5", greeting + bytes({5}), bytes({5, 2}) + error_1,
                 "error=unsupported auth version", false},
        WireCase{"udp_associate", greeting + good_auth + bytes({5, 3, 0, 1, 1, 2, 3, 4, 0, 80}),
                 bytes({5, 2, 1, 0}) + error_7, "", false},
        WireCase{"bind", greeting + good_auth + bytes({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}),
                 bytes({5, 2, 1, 0}) + error_7, "", false},
        WireCase{"request_version_4", greeting + good_auth + bytes({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}),
                 bytes({5, 2, 1, 0}) + error_7, "", false},
        WireCase{"atyp_2", greeting + good_auth + bytes({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}),
                 bytes({5, 2, 1, 0}) + error_1, "error=unsupported address type", false},
        WireCase{"bad_utf8_user", greeting + bytes({1, 1, 0xFF, 1}) + "p", bytes({5, 2}) + error_1,
                 "error=invalid utf-8 in credentials", false},
        WireCase{"rep_5_passed_through", greeting + good_auth + connect_domain_443,
                 bytes({5, 2, 1, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}),
                 "WARNING gateway connect failed peer=('127.0.0.1', ", true}),
    [](const auto& info) { return info.param.name; });

struct Session {
  explicit Session(GatewayProcess& gateway) : client(connect_to(gateway.port())) {}
  // Sends greeting, login and request in one go, then reads 2 bytes of method choice, 2 of login
  // status and the reply. No more than that is read, so relayed data right behind the reply stays
  // in the socket for the test.
  std::string handshake(const std::string& request, std::size_t reply_size) {
    send_bytes(client, greeting + good_auth + request);
    return recv_exact(client, 4 + reply_size);
  }
  Fd client;
};

TEST(SocksRelay, PassesDomainRequestUnchangedAndRelaysBothWays) {
  // A name as bound address makes the reply 5 + 4 + 2 = 11 bytes, so a gateway that assumed the 10
  // bytes of an IPv4 reply would cut it wrongly.
  const std::string bound_reply = bytes({5, 0, 0, 3, 4}) + "host" + bytes({0x12, 0x34});
  // The first relayed bytes leave in the same send as the reply, so the gateway must pass on data
  // it may have read together with the reply.
  ScriptedSocksUpstream upstream(bytes({5, 0}), bound_reply + "from-upstream");
  GatewayProcess gateway({.target_port = upstream.server.port()});
  ASSERT_TRUE(gateway.started());
  {
    // The session closes at the end of this block. That close is what lets the upstream's
    // recv_until_close return with saw_close set.
    Session session(gateway);
    EXPECT_EQ(session.handshake(connect_domain_443, bound_reply.size()), bytes({5, 2, 1, 0}) + bound_reply);
    EXPECT_EQ(recv_exact(session.client, 13), "from-upstream");
    send_bytes(session.client, "to-upstream");
    ASSERT_TRUE(wait_for_text(gateway.log_path(), "gateway connect ok peer=('127.0.0.1', "));
  }
  ASSERT_TRUE(upstream.server.wait_finished(1));
  // The first three bytes are the gateway's own greeting, which offers only the no-auth method.
  // The client's login is not passed on, and its request follows byte for byte.
  EXPECT_EQ(upstream.request(), bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 0xBB}));
  EXPECT_EQ(upstream.echoed, "to-upstream");
  EXPECT_TRUE(upstream.saw_close);
  // The target must end its log line: a newline follows it, and the next check rules out a space
  // with more fields.
  EXPECT_NE(gateway.log().find("target=example.com:443\n"), std::string::npos) << gateway.log();
  EXPECT_EQ(gateway.log().find("target=example.com:443 "), std::string::npos);
}

TEST(SocksRelay, LogsIpv4AndIpv6TargetsAsText) {
  struct Case {
    std::string request;
    std::string logged;
  };
  // Sixteen address bytes for 2001:db8::1, then port 80. The log shortens the address and adds the
  // port without brackets, hence "2001:db8::1:80".
  std::string v6 = bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80});
  const Case cases[] = {
      {bytes({5, 1, 0, 1, 192, 0, 2, 7, 0x1F, 0x90}), "target=192.0.2.7:8080"},
      {v6, "target=2001:db8::1:80"},
  };
  ScriptedSocksUpstream upstream(bytes({5, 0}), ok_reply);
  GatewayProcess gateway({.target_port = upstream.server.port()});
  ASSERT_TRUE(gateway.started());
  int done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    {
      Session session(gateway);
      EXPECT_EQ(session.handshake(c.request, ok_reply.size()), bytes({5, 2, 1, 0}) + ok_reply);
      EXPECT_TRUE(wait_for_text(gateway.log_path(), c.logged)) << gateway.log();
    }
    // One upstream serves both cases and its finished count keeps growing, so the wait is for 1
    // and then 2. Without it request() could still return the bytes of the previous case.
    ASSERT_TRUE(upstream.server.wait_finished(++done));
    EXPECT_EQ(upstream.request(), bytes({5, 1, 0}) + c.request);
  }
}

// An upstream SOCKS5 server past its handshake: `after_reply` runs on the relayed connection.
TcpServer socks_upstream(std::function<void(Fd&)> after_reply) {
  // The server's threads hold its address, so it is returned as a temporary that is built directly
  // in the caller's variable and never moved.
  return TcpServer([after_reply = std::move(after_reply)](Fd& fd) {
    recv_exact(fd, 3);
    send_bytes(fd, bytes({5, 0}));
    // 10 bytes is exactly a request with an IPv4 address: 4 of header, 4 of address, 2 of port.
    // Callers must send that form, since a longer one would leave bytes for after_reply.
    recv_exact(fd, 10);
    send_bytes(fd, ok_reply);
    after_reply(fd);
  });
}

TEST(SocksRelay, ClientThatEndsItsSideStillGetsTheWholeAnswer) {
  // Like a client that sends its request and shuts its sending side: the
  // upstream answers only after it has seen that end.
  const std::string answer(300000, 'a');
  std::string question;
  bool upstream_saw_end = false;
  // The handler refers to answer, question and upstream_saw_end, which are declared first so that
  // they outlive the server's threads.
  TcpServer upstream = socks_upstream([&](Fd& fd) {
    question = recv_until_close(fd, &upstream_saw_end);
    send_bytes(fd, answer);
  });
  GatewayProcess gateway({.target_port = upstream.port()});
  ASSERT_TRUE(gateway.started());
  Session session(gateway);
  ASSERT_EQ(session.handshake(bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), ok_reply.size()),
            bytes({5, 2, 1, 0}) + ok_reply);
  send_bytes(session.client, "question");
  ::shutdown(session.client.get(), SHUT_WR);
  bool closed = false;
  const auto received = recv_until_close(session.client, &closed);
  EXPECT_EQ(received.size(), answer.size());
  // Compared as a bool so that a failure does not print 300000 characters.
  EXPECT_TRUE(received == answer);
  EXPECT_TRUE(closed);  // the upstream's end reaches the client once the answer is through
  ASSERT_TRUE(upstream.wait_finished(1));
  EXPECT_EQ(question, "question");
  EXPECT_TRUE(upstream_saw_end);
  EXPECT_EQ(gateway.log().find("gateway request failed"), std::string::npos) << gateway.log();
}

TEST(SocksRelay, UpstreamThatEndsItsSideStillGetsWhatTheClientSendsAfter) {
  std::string late_words;
  bool upstream_saw_end = false;
  TcpServer upstream = socks_upstream([&](Fd& fd) {
    send_bytes(fd, "all I will say");
    ::shutdown(fd.get(), SHUT_WR);
    late_words = recv_until_close(fd, &upstream_saw_end);
  });
  GatewayProcess gateway({.target_port = upstream.port()});
  ASSERT_TRUE(gateway.started());
  {
    Session session(gateway);
    ASSERT_EQ(session.handshake(bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), ok_reply.size()),
              bytes({5, 2, 1, 0}) + ok_reply);
    bool closed = false;
    EXPECT_EQ(recv_until_close(session.client, &closed), "all I will say");
    // The upstream has ended only its sending side, and the client must see that end while its own
    // direction stays open. If the gateway closed both directions at the first end, the words sent
    // next would not arrive.
    EXPECT_TRUE(closed);
    send_bytes(session.client, "words after the upstream's end");
  }
  ASSERT_TRUE(upstream.wait_finished(1));
  EXPECT_EQ(late_words, "words after the upstream's end");
  EXPECT_TRUE(upstream_saw_end);
}

TEST(SocksRelay, ClientClosingRightAfterReplyIsANormalEnd) {
  // A client that closes as soon as it has the reply may end the relay before
  // the upstream direction first runs; that is no failure to log.
  constexpr int connections = 40;
  TcpServer upstream([](Fd& fd) {
    recv_exact(fd, 3);
    send_bytes(fd, bytes({5, 0}));
    recv_exact(fd, 10);
    send_bytes(fd, ok_reply);
    recv_until_close(fd);
  });
  GatewayProcess gateway({.target_port = upstream.port()});
  ASSERT_TRUE(gateway.started());
  // Whether the close beats the relay's start is a matter of timing, so one round proves little;
  // 40 rounds give the race many chances.
  for (int i = 0; i < connections; ++i) {
    Session session(gateway);
    ASSERT_EQ(session.handshake(bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), ok_reply.size()),
              bytes({5, 2, 1, 0}) + ok_reply);
  }
  ASSERT_TRUE(upstream.wait_finished(connections));
  std::this_thread::sleep_for(200ms);  // let the last sessions finish their logging
  EXPECT_EQ(gateway.log().find("gateway request failed"), std::string::npos) << gateway.log();
}

TEST(SocksRelay, UpstreamDataBeforeCloseReachesClient) {
  const std::string payload(300000, 'z');
  TcpServer upstream([&](Fd& fd) {
    recv_exact(fd, 3);
    send_bytes(fd, bytes({5, 0}));
    recv_exact(fd, 10);
    // The handler returns right after this send and its socket is closed, so the end follows
    // directly behind 300000 bytes. The gateway must deliver all of them before it closes the
    // client.
    send_bytes(fd, ok_reply + payload);
  });
  GatewayProcess gateway({.target_port = upstream.port()});
  ASSERT_TRUE(gateway.started());
  Session session(gateway);
  ASSERT_EQ(session.handshake(bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), ok_reply.size()),
            bytes({5, 2, 1, 0}) + ok_reply);
  bool closed = false;
  const auto received = recv_until_close(session.client, &closed);
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);
  EXPECT_TRUE(closed);
}

TEST(SocksRelay, ClientResetWhileUpstreamStreamsLeavesGatewayServing) {
  std::atomic<bool> stop{false};
  TcpServer upstream([&](Fd& fd) {
    recv_exact(fd, 3);
    send_bytes(fd, bytes({5, 0}));
    recv_exact(fd, 10);
    send_bytes(fd, ok_reply);
    const std::string chunk(65536, 'u');
    // 2000 chunks of 65536 bytes are about 131 million bytes, far more than the 100000 the client
    // reads, so the stream should still be running when the reset comes. The bound and stop keep
    // the loop from going on for ever if the gateway never hangs up.
    for (int i = 0; i < 2000 && !stop; ++i) {
      // Uses send directly because send_bytes returns nothing, and a failed send is how this loop
      // learns that the gateway has dropped the connection.
      if (::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  GatewayProcess gateway({.target_port = upstream.port()});
  ASSERT_TRUE(gateway.started());
  {
    Session session(gateway);
    ASSERT_EQ(session.handshake(bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), ok_reply.size()),
              bytes({5, 2, 1, 0}) + ok_reply);
    recv_exact(session.client, 100000);
    linger hard{1, 0};  // close with a reset while data is still flowing
    ::setsockopt(session.client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  EXPECT_TRUE(upstream.wait_finished(1));
  stop = true;
  // Unlike an ordinary close by the client, a reset in mid-stream is expected in the log as a
  // failure.
  EXPECT_TRUE(wait_for_text(gateway.log_path(), "gateway request failed"));
  EXPECT_TRUE(gateway.process().running());
  Fd probe = connect_to(gateway.port());
  // A refused no-auth greeting needs no upstream, yet it shows that the gateway still accepts,
  // reads and answers.
  send_bytes(probe, bytes({5, 1, 0}));
  EXPECT_EQ(recv_until_close(probe), bytes({5, 0xFF}));
}

TEST(SocksFailures, UpstreamProblemsGiveCodeOne) {
  struct Case {
    std::string name;
    std::string method_reply;  // empty: nobody listens upstream
    std::string log_text;
  };
  const Case cases[] = {
      {"not listening", "", "error=cannot connect to upstream 127.0.0.1:"},
      {"rejects no-auth", bytes({5, 0xFF}), "error=upstream socks rejected no-auth method"},
      {"not socks5", bytes({4, 0}), "error=upstream socks rejected no-auth method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedSocksUpstream> upstream;
    // In the "not listening" case this port stays unused, so the gateway's connection is refused.
    // The other cases replace it with the port of a scripted upstream.
    std::uint16_t target = free_port();
    if (!c.method_reply.empty()) {
      upstream.emplace(c.method_reply, ok_reply);
      target = upstream->server.port();
    }
    GatewayProcess gateway({.target_port = target});
    ASSERT_TRUE(gateway.started());
    Session session(gateway);
    send_bytes(session.client, greeting + good_auth + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
    bool closed = false;
    // The login has already succeeded when the upstream fails, so 5 2 1 0 comes first and the
    // failure is reported as the reply to the request.
    EXPECT_EQ(recv_until_close(session.client, &closed), bytes({5, 2, 1, 0}) + error_1);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(wait_for_text(gateway.log_path(), c.log_text)) << gateway.log();
  }
}

TEST(SocksFailures, InvalidUpstreamReplies) {
  struct Case {
    std::string name;
    std::string reply;
    std::string expect_client;
    std::string log_text;
  };
  // A complete but invalid reply becomes error_1 for the client. One that stops after 5 bytes
  // gives the client nothing beyond the login answer and is logged as an early disconnect.
  const Case cases[] = {
      {"reply version 4", bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), bytes({5, 2, 1, 0}) + error_1,
       "error=invalid upstream socks reply"},
      {"reply atyp 9", bytes({5, 0, 0, 9, 0, 0, 0, 0, 0, 0}), bytes({5, 2, 1, 0}) + error_1,
       "error=unsupported address type"},
      {"reply cut short", bytes({5, 0, 0, 1, 0}), bytes({5, 2, 1, 0}), "gateway client disconnected early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpServer upstream([&](Fd& fd) {
      recv_exact(fd, 3);
      send_bytes(fd, bytes({5, 0}));
      recv_exact(fd, 10);
      send_bytes(fd, c.reply);
      ::shutdown(fd.get(), SHUT_WR);
      // Keeps the socket open until the gateway closes, so the gateway sees only the end of the
      // upstream's sending side.
      recv_until_close(fd);
    });
    GatewayProcess gateway({.target_port = upstream.port()});
    ASSERT_TRUE(gateway.started());
    Session session(gateway);
    send_bytes(session.client, greeting + good_auth + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
    EXPECT_EQ(recv_until_close(session.client), c.expect_client);
    EXPECT_TRUE(wait_for_text(gateway.log_path(), c.log_text)) << gateway.log();
  }
}

}  // namespace
}  // namespace vardel::gateway::testing
