// The connect and bind probes against real sockets on the loopback interface.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <thread>

#include "runtime/process/port_probe.hpp"
#include "tests/support/ports.hpp"

namespace vardel::runtime {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Short limits for the connect attempts and the polling, so that rows expected to fail do so
// quickly.
constexpr ProbeTiming kFast{.connect_timeout = 300ms, .poll_interval = 20ms};

using test_support::free_port;

// Tries a real bind to ::1 on a port the system picks. The error-code overloads turn a missing
// IPv6 stack into false instead of an exception, and the acceptor closes on return.
bool ipv6_loopback_available(asio::io_context& io) {
  asio::error_code error;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v6(), error);
  if (!error) acceptor.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), error);
  return !error;
}

// Expected answers of the two probes for one host text: accepts belongs to the connect probe,
// unavailable to the bind probe.
struct ProbeCase {
  const char* name;
  const char* host;
  bool use_listener_port;
  bool accepts;
  bool unavailable;
};

// With a listener on 127.0.0.1: which host texts reach it.
class ProbesAgainstIpv4Listener : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbesAgainstIpv4Listener, AnswerAsExpected) {
  asio::io_context io;
  // This constructor opens, binds and listens. No accept call is needed, since the system
  // completes connections that wait in the listener's queue.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = GetParam().use_listener_port ? listener.local_endpoint().port() : 0;
  EXPECT_EQ(port_accepts_connections(GetParam().host, port, kFast), GetParam().accepts);
  EXPECT_EQ(port_unavailable(GetParam().host, port), GetParam().unavailable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbesAgainstIpv4Listener,
    ::testing::Values(ProbeCase{"loopback", "127.0.0.1", true, true, true},
                      ProbeCase{"any_ipv4_probed_as_loopback", "0.0.0.0", true, true, true},
                      ProbeCase{"any_ipv6_probed_as_loopback", "::", true, true, true},
                      ProbeCase{"port_zero_never_probed", "127.0.0.1", false, false, false},
                      ProbeCase{"unresolvable_host", "no-such-host.invalid", true, false, true},
                      ProbeCase{"bracketed_any_is_not_an_address", "[::]", true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortProbes, FreePortIsNeitherConnectableNorUnavailable) {
  asio::io_context io;
  std::uint16_t port = free_port();
  EXPECT_FALSE(port_accepts_connections("127.0.0.1", port, kFast));
  EXPECT_FALSE(port_unavailable("127.0.0.1", port));
  EXPECT_FALSE(port_in_use("127.0.0.1", port, kFast));
}

// The case that needs the bind probe: without a listen call a connect attempt is refused, yet the
// port is taken. port_in_use must therefore not rely on the connect probe alone.
TEST(PortProbes, BoundButNotListeningIsInUseThroughTheBindProbe) {
  asio::io_context io;
  tcp::acceptor bound(io);
  bound.open(tcp::v4());
  bound.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = bound.local_endpoint().port();
  EXPECT_FALSE(port_accepts_connections("127.0.0.1", port, kFast));
  EXPECT_TRUE(port_unavailable("127.0.0.1", port));
  EXPECT_TRUE(port_in_use("127.0.0.1", port, kFast));
}

TEST(PortProbes, Ipv6LoopbackIsUsedUnchanged) {
  asio::io_context io;
  if (!ipv6_loopback_available(io)) GTEST_SKIP() << "no IPv6 loopback here";
  tcp::acceptor v6(io, tcp::endpoint(asio::ip::make_address("::1"), 0));
  std::uint16_t port = v6.local_endpoint().port();
  EXPECT_TRUE(port_accepts_connections("::1", port, kFast));
  EXPECT_TRUE(port_unavailable("::1", port));
  // "::" means 127.0.0.1, where nobody listens on this port.
  EXPECT_FALSE(port_accepts_connections("::", port, kFast));
}

TEST(WaitForPort, PortZeroIsFreeAtOnce) {
  // The bool is the state to wait for: false for free, true for in use. Port 0 counts as free, so
  // waiting for it to be in use can only fail.
  EXPECT_TRUE(wait_for_port("127.0.0.1", 0, false, 0));
  EXPECT_FALSE(wait_for_port("127.0.0.1", 0, true, 5));
}

TEST(WaitForPort, ReachesTheStateOrRunsOutOfTime) {
  asio::io_context io;
  // Held in an optional so that reset() can close the listener halfway and the same port can be
  // checked in both states.
  std::optional<tcp::acceptor> listener(std::in_place, io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = listener->local_endpoint().port();
  EXPECT_TRUE(wait_for_port("127.0.0.1", port, true, 2000ms, kFast));
  EXPECT_FALSE(wait_for_port("127.0.0.1", port, false, 200ms, kFast));
  // A wait of zero still gives an answer for the current state, here that the port is not free.
  EXPECT_FALSE(wait_for_port("127.0.0.1", port, false, 0ms, kFast));
  listener.reset();
  EXPECT_TRUE(wait_for_port("127.0.0.1", port, false, 2000ms, kFast));
  EXPECT_FALSE(wait_for_port("127.0.0.1", port, true, 200ms, kFast));
}

TEST(WaitForPort, SeesAPortThatIsReleasedWhileWaiting) {
  asio::io_context io;
  auto listener = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = listener->local_endpoint().port();
  // Closes the listener after 100 ms, while the main thread is already polling. The main thread
  // leaves the pointer alone until join().
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    listener.reset();
  });
  // An EXPECT, not an ASSERT: returning before join() would destroy a joinable thread, which ends
  // the whole test program. The long limit is only used up on failure.
  EXPECT_TRUE(wait_for_port("127.0.0.1", port, false, 10000ms, kFast));
  releaser.join();
}

// Follows from the bind probe: a host that cannot be bound reads as in use, so waiting for free
// runs out of time and waiting for in use succeeds with nobody listening.
TEST(WaitForPort, UnresolvableHostNeverBecomesFree) {
  EXPECT_FALSE(wait_for_port("no-such-host.invalid", 1080, false, 100ms, kFast));
  EXPECT_TRUE(wait_for_port("no-such-host.invalid", 1080, true, 100ms, kFast));
}

}  // namespace
}  // namespace vardel::runtime
