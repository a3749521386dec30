// The real vardel-dev-helper program: started with a helper.json in a temp
// directory, used through real curl clients and raw sockets, into a local origin.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/dev-helper/test_origin.hpp"
#include "tests/dev-helper/test_process.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::dev_helper {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// The macro must be defined as a string when this file is compiled; it is the path of the program
// under test.
constexpr const char* helper_program = VARDEL_DEV_HELPER_PATH;

// Zero in both fields stands for "not known": start_ready_helper returns it when no listen state
// appeared.
struct ListenState {
  std::uint16_t http_port = 0;
  std::uint16_t socks_port = 0;
};

// Without a line end, find gives npos and substr then returns the whole text.
std::string head_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// The prefix must be given in lower case, as only the head is lowered. The line end put before it
// ties the match to the start of a header line, so "proxy-" finds Proxy-Authorization but not the
// same letters inside a value or in the request line.
bool has_header(const std::string& head, std::string_view prefix) {
  std::string lowered = head;
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  return lowered.find("\r\n" + std::string(prefix)) != std::string::npos;
}

// A loopback client whose reads give up after 10 s instead of hanging.
class RawClient {
 public:
  // Connects at once and throws if that fails; the start-up test relies on the exception to see
  // whether a port is open.
  RawClient(const std::string& host, std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address(host), port));
  }
  void send(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void send(const std::string& text) { asio::write(socket_, asio::buffer(text)); }
  // Can return fewer bytes than asked for, when the peer closes first or the wait runs out.
  // Callers therefore check the size or compare the content.
  Bytes read_exact(std::size_t size) {
    Bytes bytes(size);
    std::size_t got = 0;
    bool done = false;
    asio::async_read(socket_, asio::buffer(bytes), [&](std::error_code, std::size_t size_read) {
      got = size_read;
      done = true;
    });
    wait_bounded(done);
    // Cuts off the zero bytes that were never filled, so that a short read is visible as a short
    // result.
    bytes.resize(got);
    return bytes;
  }
  // Reads until the peer closes; `closed_by_peer()` tells whether it did so
  // rather than the read giving up.
  std::string read_to_end() {
    std::string text;
    std::error_code error;
    bool done = false;
    // Without a completion condition this read goes on until an error ends it, so end of file is
    // its normal finish and the bytes read up to then stay in text.
    asio::async_read(socket_, asio::dynamic_buffer(text), [&](std::error_code result, std::size_t) {
      error = result;
      done = true;
    });
    wait_bounded(done);
    // Only an orderly close gives eof. A reset or the cancel in wait_bounded gives another error
    // and leaves this false.
    closed_by_peer_ = error == asio::error::eof;
    return text;
  }
  bool closed_by_peer() const { return closed_by_peer_; }

 private:
  // Runs the one pending read until its handler has set done. The flag is taken by reference
  // because the handler changes it while this function waits. The handler also refers to local
  // variables of the calling read method, so it must have run before this returns, even on a
  // timeout.
  void wait_bounded(const bool& done) {
    // An io_context that has run out of work stays stopped, and without the restart the second
    // read on a client would return immediately.
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    if (done) return;
    std::error_code ignored;
    // Makes the pending read complete with an error; the run below then delivers its handler.
    socket_.cancel(ignored);
    io_.restart();
    io_.run();
  }

  // Must stay declared before socket_, which is built from it. Destruction goes in reverse order,
  // so the socket is gone before its context.
  asio::io_context io_;
  tcp::socket socket_;
  bool closed_by_peer_ = false;
};

// Lays out a SOCKS5 request: version, command, a reserved zero, address type, address, port. The
// port goes high byte first: 8080 is 0x1F90 and is sent as 0x1F, 0x90.
Bytes socks_connect_request(std::uint8_t command, std::uint8_t address_type, const Bytes& address,
                            std::uint16_t port) {
  Bytes request{0x05, command, 0x00, address_type};
  request.insert(request.end(), address.begin(), address.end());
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return request;
}

// A SOCKS5 domain address is one length byte and then the name: "localhost" becomes 0x09 and nine
// characters, and an empty name a single zero. The name must not be longer than 255 bytes, which
// is what the length byte can hold.
Bytes domain_address(const std::string& name) {
  Bytes bytes{static_cast<std::uint8_t>(name.size())};
  for (const char c : name) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

class DevHelper : public testing::Test {
 protected:
  fs::path config_path() const { return dir_.path() / "helper.json"; }
  fs::path state_path() const { return dir_.path() / "helper-listen-state.json"; }
  fs::path pid_path() const { return dir_.path() / "helper.pid"; }
  fs::path stdout_path() const { return dir_.path() / "helper.out"; }
  fs::path stderr_path() const { return dir_.path() / "helper.err"; }

  // Port 0 lets the system choose. The default broker host ends in .invalid, a domain reserved to
  // have no addresses, so a helper that tried to use it could not get through.
  void write_config(std::uint16_t http_port, std::uint16_t socks_port,
                    const std::string& broker_base_url = "https://broker.invalid") {
    const nlohmann::json config = {
        {"broker_base_url", broker_base_url},
        {"client_token", "not-used"},
        {"http_listen_port", http_port},
        {"listen_host", "127.0.0.1"},
        {"listen_state_path", state_path().string()},
        {"log_path", (dir_.path() / "helper.log").string()},
        {"pid_file", pid_path().string()},
        {"socks_listen_port", socks_port},
        {"streaming_up_lanes", nlohmann::json::array()},
        {"transport", "http"},
    };
    write_file(config_path(), config.dump(2));
  }

  // Does not wait for the helper to be ready. The reference points into helper_, so another call
  // on the same fixture would end its validity. With via_broker the variable is "1", one of the
  // values that count as on.
  Process& start_helper(bool via_broker = false) {
    helper_.emplace(Process::Options{
        .argv = {helper_program, "--config", config_path().string(), "--mode", "helper"},
        .stdout_path = stdout_path(),
        .stderr_path = stderr_path(),
        .environment = vardel::test_support::environment_with(
            {{"VARDEL_DEV_HELPER_VIA_BROKER", via_broker ? std::optional<std::string>("1") : std::nullopt}}),
    });
    return *helper_;
  }

  // Polls for the listen state until it appears or the helper ends (at most 10 s).
  std::optional<ListenState> wait_for_listen_state() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(state_path())) {
        // Parses the file as soon as it exists, which needs the helper to put it in place whole; a
        // half-written file would make parse throw.
        const auto state = nlohmann::json::parse(read_file(state_path()));
        return ListenState{state.at("http_port").get<std::uint16_t>(), state.at("socks_port").get<std::uint16_t>()};
      }
      // A helper that ended will write no state, so there is no point in waiting out the 10 s.
      // This needs start_helper to have been called before.
      if (!helper_->running()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // The usual first step of a test: writes the config, starts the helper and returns the ports it
  // really got. A failure is recorded without stopping the test, since a fatal assertion cannot be
  // used in a function that returns a value; the ports are then zero.
  ListenState start_ready_helper(const std::string& broker_base_url = "https://broker.invalid",
                                 bool via_broker = false) {
    write_config(0, 0, broker_base_url);
    start_helper(via_broker);
    const auto state = wait_for_listen_state();
    EXPECT_TRUE(state) << "no listen state; stderr: " << read_file(stderr_path());
    return state.value_or(ListenState{});
  }

  RunResult curl(std::vector<std::string> args, const std::string& url) {
    // The empty --noproxy list overrides a no_proxy setting from the environment, which could make
    // curl go straight to loopback hosts and past the helper. --max-time ends a stuck transfer
    // after 10 s.
    std::vector<std::string> argv{"curl", "--silent", "--show-error", "--max-time", "10", "--noproxy", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    return run_program(argv);
  }

  // The head of the latest request that reached the origin, or nothing if none did, which lets a
  // test tell a missing request from a wrong one.
  std::optional<std::string> last_origin_head() const {
    const auto heads = origin_.received_heads();
    if (heads.empty()) return std::nullopt;
    return heads.back();
  }

  TempDir dir_;
  TestOrigin origin_;
  // Declared last, so it is destroyed first, while the directory and the origin still exist.
  std::optional<Process> helper_;
};

// --- start-up -------------------------------------------------------------

struct StartCase {
  const char* name;
  bool fixed_ports;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter through WithParamInterface because DevHelper already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class DevHelperStart : public DevHelper, public testing::WithParamInterface<StartCase> {};

TEST_P(DevHelperStart, ListensWritesPidAndListenStateAndLogsTheEvent) {
  const std::uint16_t want_http = GetParam().fixed_ports ? free_port() : 0;
  // Two calls of free_port can return the same number, as nothing holds the first one yet; the
  // loop below asks again until they differ. With 0 the loop is skipped, since both ports are then
  // 0 on purpose.
  std::uint16_t want_socks = GetParam().fixed_ports ? free_port() : 0;
  while (want_socks != 0 && want_socks == want_http) want_socks = free_port();
  write_config(want_http, want_socks);
  auto& helper = start_helper();

  const auto state = wait_for_listen_state();
  ASSERT_TRUE(state) << "stderr: " << read_file(stderr_path());
  if (GetParam().fixed_ports) {
    EXPECT_EQ(state->http_port, want_http);
    EXPECT_EQ(state->socks_port, want_socks);
  } else {
    // The file must name the ports that were really bound, not the 0 from the config.
    EXPECT_NE(state->http_port, 0);
    EXPECT_NE(state->socks_port, 0);
  }
  EXPECT_NE(state->http_port, state->socks_port);
  // Compares the raw text, so spacing and member order count as well as the numbers.
  EXPECT_EQ(read_file(state_path()), "{\"http_port\": " + std::to_string(state->http_port) +
                                         ", \"socks_port\": " + std::to_string(state->socks_port) + "}");
  EXPECT_EQ(read_file(pid_path()), std::to_string(helper.pid()));

  // Both ports accept connections on the loopback address.
  EXPECT_NO_THROW(RawClient("127.0.0.1", state->http_port));
  EXPECT_NO_THROW(RawClient("127.0.0.1", state->socks_port));

  // The helper logs the event just after it writes the listen state; wait for the line (at most 10 s).
  const auto line = "dev-helper listening http=127.0.0.1:" + std::to_string(state->http_port) +
                    " socks=127.0.0.1:" + std::to_string(state->socks_port);
  auto out = read_file(stdout_path());
  for (int i = 0; i < 500 && out.find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = read_file(stdout_path());
  }
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_TRUE(helper.running());
}

INSTANTIATE_TEST_SUITE_P(Ports, DevHelperStart,
                         testing::Values(StartCase{"fixed_free_ports", true}, StartCase{"any_free_port", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BindFailureCase {
  const char* name;
  bool hold_http;  // otherwise the SOCKS port is held
  const char* label;
};

void PrintTo(const BindFailureCase& c, std::ostream* os) { *os << c.name; }

// Starts the helper while one of its two ports is already taken, once for each port.
class DevHelperBindFailure : public DevHelper, public testing::WithParamInterface<BindFailureCase> {};

TEST_P(DevHelperBindFailure, ExitsWithOneAndSaysWhichPort) {
  asio::io_context io;
  // Binds and listens on a port the system picks, with address reuse switched off by the last
  // argument. The port stays taken until holder goes out of scope at the end of the test, so the
  // helper meets it at start-up.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false);
  const auto held = holder.local_endpoint().port();
  const auto other = free_port();
  // The held port goes to the listener under test and a free one to the other, so that the failure
  // can have one cause.
  write_config(GetParam().hold_http ? held : other, GetParam().hold_http ? other : held);

  auto& helper = start_helper();
  const auto status = helper.wait_exit(std::chrono::seconds(10));
  // Fatal, because the status is dereferenced next; it is empty when the helper did not end within
  // 10 s.
  ASSERT_TRUE(status) << "the helper kept running although port " << held << " is taken";
  EXPECT_EQ(*status, 1);
  const auto err = read_file(stderr_path());
  EXPECT_NE(err.find(std::string("cannot listen for ") + GetParam().label + " on 127.0.0.1:" + std::to_string(held)),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(state_path())) << "a listen state was written for a helper that did not start";
  EXPECT_FALSE(fs::exists(pid_path())) << "the pid file of an ended helper was left behind";
}

INSTANTIATE_TEST_SUITE_P(Ports, DevHelperBindFailure,
                         testing::Values(BindFailureCase{"http_port_taken", true, "HTTP"},
                                         BindFailureCase{"socks_port_taken", false, "SOCKS"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;  // "{config}" stands for a valid config path, "{broken}" for a bad one
  int exit_code;
  std::string expected_output;  // found in stdout or stderr
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class DevHelperCommandLine : public DevHelper, public testing::WithParamInterface<CommandLineCase> {};

TEST_P(DevHelperCommandLine, ExitsWithTheRightStatus) {
  write_config(0, 0);
  // Lacks socks_listen_port, listen_state_path and pid_file. The expected error names the first of
  // these, so the order in which the parser checks its fields matters here.
  write_file(dir_.path() / "broken.json", R"({"listen_host": "127.0.0.1", "http_listen_port": 0})");
  std::vector<std::string> argv{helper_program};
  for (auto arg : GetParam().args) {
    if (arg == "{broken}") arg = (dir_.path() / "broken.json").string();
    if (arg == "{missing}") arg = (dir_.path() / "missing.json").string();
    argv.push_back(arg);
  }
  // Runs the program to its end, so a row has to be a command line with which the helper exits by
  // itself.
  const auto result = run_program(argv);
  EXPECT_EQ(result.exit_code, GetParam().exit_code) << result.out << result.err;
  // The two streams are joined, as a row does not say on which one its text appears.
  EXPECT_NE((result.out + result.err).find(GetParam().expected_output), std::string::npos)
      << "stdout: " << result.out << "\nstderr: " << result.err;
  EXPECT_FALSE(fs::exists(state_path()));
}

// The exit codes form a scheme: 0 for help, 2 for a wrong command line, 1 for a config that cannot
// be loaded. The unknown_option row names a missing file too and still expects 2, so the options
// are judged before the file is opened.
INSTANTIATE_TEST_SUITE_P(
    Table, DevHelperCommandLine,
    testing::Values(
        CommandLineCase{"help_says_it_is_not_the_broker_helper", {"--help"}, 0,
                        "It carries traffic directly, without a broker: it is NOT the broker helper."},
        CommandLineCase{"config_is_required", {}, 2, "--config is required"},
        CommandLineCase{"unknown_option", {"--config", "{missing}", "--verbose"}, 2, "--verbose"},
        CommandLineCase{"missing_config_file", {"--config", "{missing}", "--mode", "helper"}, 1, "cannot open"},
        CommandLineCase{"incomplete_config", {"--config", "{broken}"}, 1, "missing field socks_listen_port"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- curl through both ports ------------------------------------------------

struct CurlCase {
  const char* name;
  bool socks;
  std::vector<std::string> options;  // the proxy option itself is added by the test
  const char* url_host;
  bool forwarded_by_proxy;  // the proxy rewrote the request (absolute form)
};

void PrintTo(const CurlCase& c, std::ostream* os) { *os << c.name; }

class DevHelperCurl : public DevHelper, public testing::WithParamInterface<CurlCase> {};

// Sends one request through the helper by the way the row describes, then looks at both ends: what
// curl printed and which head the origin received.
TEST_P(DevHelperCurl, FetchesAPageFromTheOrigin) {
  const auto ports = start_ready_helper();
  ASSERT_NE(ports.http_port, 0);
  const auto& c = GetParam();
  std::vector<std::string> options = c.options;
  if (c.socks) {
    // Becomes the value of the row's last option, so --socks5 or --socks5-hostname must stand at
    // the end of the options.
    options.push_back("127.0.0.1:" + std::to_string(ports.socks_port));
  } else {
    options.insert(options.end(), {"--proxy", "http://127.0.0.1:" + std::to_string(ports.http_port)});
  }
  const auto url = std::string("http://") + c.url_host + ":" + std::to_string(origin_.port_v4()) + "/page?x=1";

  const auto result = curl(options, url);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The expected body is computed from the request line, so a match shows that path and query
  // arrived unchanged.
  EXPECT_EQ(result.out, TestOrigin::body_for("GET /page?x=1 HTTP/1.1"));

  const auto head = last_origin_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head_line(*head), "GET /page?x=1 HTTP/1.1");
  // The rows with --proxy-user make curl send Proxy-Authorization. That header is meant for the
  // proxy and must not travel on to the origin.
  EXPECT_FALSE(has_header(*head, "proxy-")) << *head;
  // Checked just for the absolute form, where the helper writes the head itself; in a tunnel the
  // client's own bytes pass through.
  if (c.forwarded_by_proxy) {
    EXPECT_TRUE(has_header(*head, "connection: close")) << *head;
  }
}

// --socks5 resolves the name in curl and sends an address, while --socks5-hostname leaves the name
// to the helper. --proxytunnel makes curl use CONNECT even for a plain http URL.
INSTANTIATE_TEST_SUITE_P(
    Table, DevHelperCurl,
    testing::Values(
        CurlCase{"socks5_hostname", true, {"--socks5-hostname"}, "localhost", false},
        CurlCase{"socks5_ipv4", true, {"--socks5"}, "127.0.0.1", false},
        CurlCase{"http_absolute_form", false, {"--proxy-user", "user:secret"}, "127.0.0.1", true},
        CurlCase{"http_absolute_form_by_name", false, {}, "localhost", true},
        CurlCase{"http_connect_tunnel", false, {"--proxytunnel", "--proxy-user", "user:secret"}, "127.0.0.1",
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// --data turns the curl request into a POST, so this sends a request with a body in the absolute
// form.
TEST_F(DevHelper, HttpProxyPostsABody) {
  const auto ports = start_ready_helper();
  const auto result =
      curl({"--proxy", "http://127.0.0.1:" + std::to_string(ports.http_port), "--data", "a=1&b=2"},
           "http://127.0.0.1:" + std::to_string(origin_.port_v4()) + "/form");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, TestOrigin::body_for("POST /form HTTP/1.1"));
}

TEST_F(DevHelper, HttpProxyAnswers502WhenTheOriginRefuses) {
  const auto ports = start_ready_helper();
  // Nothing listens on this port, so a connection to it is refused.
  const auto closed_port = std::to_string(free_port());
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ports.http_port);
  // The two forms report the 502 in different places. In the absolute form it is the response
  // itself, %{http_code}; when a tunnel is refused there is no response from an origin, and the
  // status is that of the CONNECT, %{http_connect}.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* write_out;
  } cases[] = {
      {"absolute_form", {"--proxy", proxy}, "%{http_code}"},
      {"connect_tunnel", {"--proxy", proxy, "--proxytunnel"}, "%{http_connect}"},
  };
  for (const auto& c : cases) {
    auto options = c.options;
    // The body goes to /dev/null, which leaves the status written by --write-out as the whole of
    // stdout.
    options.insert(options.end(), {"--output", "/dev/null", "--write-out", c.write_out});
    const auto result = curl(options, "http://127.0.0.1:" + closed_port + "/");
    EXPECT_EQ(result.out, "502") << c.name << ": " << result.err;
  }
}

// --- raw HTTP proxy exchanges -------------------------------------------------

struct RawHttpCase {
  const char* name;
  std::string request;  // "{origin}" stands for the origin's IPv4 port, "{closed}" for a closed port
  std::string expected_start;
  bool then_get;  // a tunnel: after the expected start, speak HTTP to the origin through it
};

void PrintTo(const RawHttpCase& c, std::ostream* os) { *os << c.name; }

class DevHelperRawHttp : public DevHelper, public testing::WithParamInterface<RawHttpCase> {};

// Writes a request byte for byte, including ones curl would not send. A tunnel row goes on to talk
// to the origin through it; for the others the answer must be followed by a close.
TEST_P(DevHelperRawHttp, Answers) {
  const auto ports = start_ready_helper();
  auto request = GetParam().request;
  for (const auto& [token, value] : {std::pair<std::string, std::string>{"{origin}", std::to_string(origin_.port_v4())},
                                     {"{closed}", std::to_string(free_port())}}) {
    // Replaces the token wherever it occurs. The loop ends because a port number is digits and
    // cannot contain the token again.
    for (auto at = request.find(token); at != std::string::npos; at = request.find(token)) {
      request.replace(at, token.size(), value);
    }
  }
  RawClient client("127.0.0.1", ports.http_port);
  client.send(request);
  if (GetParam().then_get) {
    // Reads just the length of the expected reply, so that bytes sent after it are left for the
    // tunnel's own exchange.
    const auto reply = client.read_exact(GetParam().expected_start.size());
    ASSERT_EQ(std::string(reply.begin(), reply.end()), GetParam().expected_start);
    client.send(std::string("GET /tunnelled HTTP/1.1\r\nHost: origin\r\n\r\n"));
    EXPECT_NE(client.read_to_end().find(TestOrigin::body_for("GET /tunnelled HTTP/1.1")), std::string::npos);
    EXPECT_TRUE(client.closed_by_peer()) << "the origin's close did not reach the client";
    return;
  }
  const auto response = client.read_to_end();
  EXPECT_TRUE(response.starts_with(GetParam().expected_start)) << response;
  EXPECT_TRUE(client.closed_by_peer());
}

// 502 stands for a well-formed request whose target refused the connection. 400 stands for
// requests the proxy does not take: a path without a host, a CONNECT without a port and an https
// URL in absolute form.
INSTANTIATE_TEST_SUITE_P(
    Table, DevHelperRawHttp,
    testing::Values(
        RawHttpCase{"connect_established", "CONNECT 127.0.0.1:{origin} HTTP/1.1\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 200 Connection established\r\n\r\n", true},
        RawHttpCase{"connect_refused", "CONNECT 127.0.0.1:{closed} HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n",
                    false},
        RawHttpCase{"absolute_refused", "GET http://127.0.0.1:{closed}/ HTTP/1.1\r\nHost: x\r\n\r\n",
                    "HTTP/1.1 502 Bad Gateway\r\n", false},
        RawHttpCase{"origin_form", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
                    false},
        RawHttpCase{"connect_without_port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
                    false},
        RawHttpCase{"https_absolute_form", "GET https://127.0.0.1:{origin}/ HTTP/1.1\r\n\r\n",
                    "HTTP/1.1 400 Bad Request\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevHelper, HttpProxyReachesAnIpv6Origin) {
  const auto ports = start_ready_helper();
  RawClient client("127.0.0.1", ports.http_port);
  // The request has no Host header, so the one checked below must have been made from the URL,
  // with its brackets and port kept.
  client.send("GET http://[::1]:" + std::to_string(origin_.port_v6()) + "/six HTTP/1.1\r\n\r\n");
  const auto response = client.read_to_end();
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_NE(response.find(TestOrigin::body_for("GET /six HTTP/1.1")), std::string::npos) << response;
  const auto head = last_origin_head();
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("\r\nHost: [::1]:" + std::to_string(origin_.port_v6()) + "\r\n"), std::string::npos) << *head;
}

// --- raw SOCKS5 exchanges -----------------------------------------------------

enum class Port { origin_v4, origin_v6, closed, none };

struct SocksCase {
  const char* name;
  std::uint8_t command;
  std::uint8_t address_type;
  Bytes address;
  Port port;
  std::uint8_t reply;
  std::uint8_t bound_type;  // address type of BND.ADDR on success
};

void PrintTo(const SocksCase& c, std::ostream* os) { *os << c.name; }

class DevHelperSocks : public DevHelper, public testing::WithParamInterface<SocksCase> {};

TEST_P(DevHelperSocks, AnswersConnectRequests) {
  const auto ports = start_ready_helper();
  const auto& c = GetParam();
  // The port is looked up here because the origin's ports are not known when the table is built.
  // The 80 for Port::none is not sent: its row uses the unknown address type, which takes the
  // short request below.
  const std::uint16_t port = c.port == Port::origin_v4   ? origin_.port_v4()
                             : c.port == Port::origin_v6 ? origin_.port_v6()
                             : c.port == Port::closed    ? free_port()
                                                         : std::uint16_t{80};
  RawClient client("127.0.0.1", ports.socks_port);
  // Greeting with version 5 and one offered method, 0 for no authentication; the answer 05 00
  // accepts it.
  client.send(Bytes{0x05, 0x01, 0x00});
  ASSERT_EQ(client.read_exact(2), (Bytes{0x05, 0x00}));

  if (c.address_type == 0x05) {
    client.send(Bytes{0x05, c.command, 0x00, c.address_type});  // nobody knows how long such an address is
  } else {
    client.send(socks_connect_request(c.command, c.address_type, c.address, port));
  }
  // The first four bytes are read alone because the fourth, the address type, decides how many
  // follow.
  const auto head = client.read_exact(4);
  ASSERT_EQ(head.size(), 4u) << "the helper closed without a reply";
  EXPECT_EQ(head[0], 0x05);
  EXPECT_EQ(head[1], c.reply);
  EXPECT_EQ(head[2], 0x00);
  if (c.reply != 0x00) {
    // Four address bytes and two for the port.
    EXPECT_EQ(client.read_exact(6).size(), 6u) << "a failure reply carries an IPv4 BND.ADDR and port";
    EXPECT_TRUE(client.read_to_end().empty()) << "nothing follows a failure reply";
    EXPECT_TRUE(client.closed_by_peer()) << "the connection is closed after a failure";
    return;
  }
  EXPECT_EQ(head[3], c.bound_type);
  // An IPv6 address makes it 16 + 2 = 18 bytes, an IPv4 address 4 + 2 = 6. Reading exactly these
  // leaves the stream at the first byte of the tunnel.
  EXPECT_EQ(client.read_exact(c.bound_type == 0x04 ? 18 : 6).size(), c.bound_type == 0x04 ? 18u : 6u);

  client.send(std::string("GET /through-socks HTTP/1.1\r\nHost: origin\r\n\r\n"));
  const auto response = client.read_to_end();
  EXPECT_NE(response.find(TestOrigin::body_for("GET /through-socks HTTP/1.1")), std::string::npos) << response;
  EXPECT_TRUE(client.closed_by_peer()) << "the origin's close did not reach the client";
}

const Bytes loopback_v4{127, 0, 0, 1};
const Bytes loopback_v6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The reply codes are those of SOCKS5: 0x04 host unreachable, 0x05 connection refused, 0x07
// command not supported, 0x08 address type not supported. An empty name is thus treated as a host
// that cannot be reached. The bound type 0x01 for localhost shows that the name led to an IPv4
// connection.
INSTANTIATE_TEST_SUITE_P(
    Table, DevHelperSocks,
    testing::Values(SocksCase{"connect_ipv4", 0x01, 0x01, loopback_v4, Port::origin_v4, 0x00, 0x01},
                    SocksCase{"connect_ipv6", 0x01, 0x04, loopback_v6, Port::origin_v6, 0x00, 0x04},
                    SocksCase{"connect_domain", 0x01, 0x03, domain_address("localhost"), Port::origin_v4, 0x00, 0x01},
                    SocksCase{"connection_refused", 0x01, 0x01, loopback_v4, Port::closed, 0x05, 0},
                    SocksCase{"empty_domain", 0x01, 0x03, domain_address(""), Port::origin_v4, 0x04, 0},
                    SocksCase{"bind_not_supported", 0x02, 0x01, loopback_v4, Port::origin_v4, 0x07, 0},
                    SocksCase{"udp_associate_not_supported", 0x03, 0x01, loopback_v4, Port::origin_v4, 0x07, 0},
                    SocksCase{"unknown_address_type", 0x01, 0x05, {}, Port::none, 0x08, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevHelper, SocksRefusesClientsThatRequireAuthentication) {
  const auto ports = start_ready_helper();
  RawClient client("127.0.0.1", ports.socks_port);
  client.send(Bytes{0x05, 0x01, 0x02});  // username/password only
  // 0xFF tells the client that none of its methods is acceptable, after which the helper has to
  // close.
  EXPECT_EQ(client.read_exact(2), (Bytes{0x05, 0xFF}));
  EXPECT_TRUE(client.read_to_end().empty());
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(DevHelper, KeepsServingAfterBrokenClients) {
  const auto ports = start_ready_helper();
  // Both clients are destroyed at the end of each round, which closes their sockets in the middle
  // of a message.
  for (int i = 0; i < 5; ++i) {
    RawClient socks("127.0.0.1", ports.socks_port);
    // Announces two methods and sends neither.
    socks.send(Bytes{0x05, 0x02});  // greeting cut short, then gone
    RawClient http("127.0.0.1", ports.http_port);
    http.send(std::string("GET http://127.0.0.1/"));  // head never finished
  }
  // A full request after the broken ones shows that the helper still accepts and serves, not
  // merely that its process is alive.
  const auto result = curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(ports.socks_port)},
                           "http://localhost:" + std::to_string(origin_.port_v4()) + "/after");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, TestOrigin::body_for("GET /after HTTP/1.1"));
  EXPECT_TRUE(helper_->running());
}

// --- through the broker (VARDEL_DEV_HELPER_VIA_BROKER) -------------------------

// The broker is a second helper that carries traffic directly; its HTTP port is the
// CONNECT proxy the first one goes through, and its log tells what it was asked.
class DevHelperViaBroker : public DevHelper {
 protected:
  // Starts the second helper and waits for its state file, the sole source of its port as the
  // config asks for 0. A fatal failure here keeps the test body from running.
  void SetUp() override {
    fs::create_directories(broker_dir_.path());
    // Has no broker_base_url, as this helper connects to its targets itself.
    const nlohmann::json config = {
        {"http_listen_port", 0},
        {"listen_host", "127.0.0.1"},
        {"listen_state_path", (broker_dir_.path() / "state.json").string()},
        {"pid_file", (broker_dir_.path() / "broker.pid").string()},
        {"socks_listen_port", 0},
    };
    write_file(broker_dir_.path() / "broker.json", config.dump());
    broker_.emplace(start_process({helper_program, "--config", (broker_dir_.path() / "broker.json").string()},
                                  broker_log(), broker_dir_.path() / "broker.err"));
    ASSERT_TRUE(vardel::test_support::eventually([&] { return fs::exists(broker_dir_.path() / "state.json"); }))
        << read_file(broker_dir_.path() / "broker.err");
    const auto state = nlohmann::json::parse(read_file(broker_dir_.path() / "state.json"));
    broker_port_ = state.at("http_port").get<std::uint16_t>();
  }

  fs::path broker_log() const { return broker_dir_.path() / "broker.out"; }
  // The path is there to show that it does not matter: the route takes only host and port from the
  // URL.
  std::string broker_url() const { return "http://127.0.0.1:" + std::to_string(broker_port_) + "/relay"; }

  TempDir broker_dir_;
  std::optional<Process> broker_;
  std::uint16_t broker_port_ = 0;
};

struct ViaBrokerCase {
  const char* name;
  std::vector<std::string> options;  // the proxy port follows; "{socks}" or "{http}"
  bool socks;
};

class DevHelperViaBrokerCurl : public DevHelperViaBroker, public testing::WithParamInterface<ViaBrokerCase> {};

// The page alone would not prove the route, because the origin can be reached directly too. The
// logs of both helpers are therefore searched for the tunnel.
TEST_P(DevHelperViaBrokerCurl, EveryConnectionGoesThroughTheBroker) {
  const auto ports = start_ready_helper(broker_url(), true);
  ASSERT_NE(ports.socks_port, 0);
  const auto& c = GetParam();
  std::vector<std::string> options = c.options;
  // Completes the row's last option, --proxy or one of the SOCKS ones, with the address of the
  // helper, not of the broker.
  options.push_back(c.socks ? "127.0.0.1:" + std::to_string(ports.socks_port)
                            : "http://127.0.0.1:" + std::to_string(ports.http_port));
  const std::string origin = "127.0.0.1:" + std::to_string(origin_.port_v4());
  const auto result = curl(options, "http://" + origin + "/via-broker");
  ASSERT_EQ(result.exit_code, 0) << result.err << read_file(stdout_path());
  EXPECT_EQ(result.out, TestOrigin::body_for("GET /via-broker HTTP/1.1"));
  // The broker opened a tunnel to the origin for the helper.
  EXPECT_NE(read_file(broker_log()).find("CONNECT " + origin + " connected"), std::string::npos)
      << read_file(broker_log());
  // This is the first helper's own log, which must name the broker it went through.
  EXPECT_NE(read_file(stdout_path()).find("through the broker 127.0.0.1:" + std::to_string(broker_port_)),
            std::string::npos)
      << read_file(stdout_path());
}

INSTANTIATE_TEST_SUITE_P(Table, DevHelperViaBrokerCurl,
                         testing::Values(ViaBrokerCase{"socks5", {"--socks5"}, true},
                                         ViaBrokerCase{"socks5_hostname", {"--socks5-hostname"}, true},
                                         ViaBrokerCase{"http_absolute_form", {"--proxy"}, false},
                                         ViaBrokerCase{"http_connect_tunnel", {"--proxytunnel", "--proxy"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The broker is reachable but its target is not: it answers the CONNECT with 502, and the first
// helper has to fail the client's request and log the broker's status line.
TEST_F(DevHelperViaBroker, ABrokerRefusalFailsTheConnection) {
  const auto ports = start_ready_helper(broker_url(), true);
  const std::string closed = "127.0.0.1:" + std::to_string(free_port());
  const auto result = curl({"--socks5", "127.0.0.1:" + std::to_string(ports.socks_port)}, "http://" + closed + "/");
  EXPECT_NE(result.exit_code, 0);
  // Waits for the line, since curl can return before the helper's output has reached the file.
  EXPECT_TRUE(vardel::test_support::eventually([&] {
    return read_file(stdout_path()).find("broker tunnel to " + closed +
                                         " failed: broker refused the tunnel: \"HTTP/1.1 502 Bad Gateway\"") !=
           std::string::npos;
  })) << read_file(stdout_path());
}

TEST_F(DevHelperViaBroker, AnUnreachableBrokerFailsTheConnectionAndNothingGoesDirect) {
  // The broker URL points to a port on which nothing listens, while the origin in the next lines
  // is up.
  const auto ports = start_ready_helper("http://127.0.0.1:" + std::to_string(free_port()), true);
  const auto result = curl({"--socks5", "127.0.0.1:" + std::to_string(ports.socks_port)},
                           "http://127.0.0.1:" + std::to_string(origin_.port_v4()) + "/direct");
  EXPECT_NE(result.exit_code, 0);
  // The origin could have answered a direct connection, so an empty list shows that the helper did
  // not fall back to one.
  EXPECT_TRUE(origin_.received_heads().empty());
}

TEST_F(DevHelper, ThroughTheBrokerWithoutABrokerUrlIsAStartFailure) {
  // Written by hand because write_config puts a broker_base_url into its config in every case.
  write_file(config_path(), nlohmann::json{{"http_listen_port", 0},
                                           {"listen_host", "127.0.0.1"},
                                           {"listen_state_path", state_path().string()},
                                           {"pid_file", pid_path().string()},
                                           {"socks_listen_port", 0}}
                                .dump());
  auto& helper = start_helper(true);
  // The wrong setting must end the helper at start-up with 1, rather than let it run and fail on
  // each connection.
  EXPECT_EQ(helper.wait_exit(), 1);
  EXPECT_NE(read_file(stderr_path()).find("VARDEL_DEV_HELPER_VIA_BROKER is on but the config has no broker_base_url"),
            std::string::npos);
}

}  // namespace
}  // namespace vardel::dev_helper
