// The real `desktop-shell --serve` with real clients: who may use it, the secret that
// opens it, and a second start that hands its link over.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "tests/shell/page_server_client.hpp"
#include "tests/support/files.hpp"
#include "tests/support/naming.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::shell::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {
        {"XDG_CONFIG_HOME", (root_.path() / "config").string()},
        {"XDG_DATA_HOME", (root_.path() / "data").string()},
        {"GSETTINGS_BACKEND", "memory"},
        {"VARDEL_PORTABLE", "0"},
        {"VARDEL_HELPER_BIN", DEV_HELPER_PROGRAM},
        {"VARDEL_GATEWAY_BIN", GATEWAY_PROGRAM},
    };
    runtime_dir_ = root_.path() / "data" / "app.vardel.desktop" / "runtime";
  }
  void TearDown() override {
    // Sidecars outlive the program by design; end those of this test's data root.
    for (std::uint32_t pid : test_support::running_pids()) {
      const std::string command_line = test_support::command_line_of(pid);
      const auto id = static_cast<pid_t>(pid);
      if (command_line.find(runtime_dir_.string() + "/") != std::string::npos) ::kill(id, SIGKILL);
      // A stand-in opener (started in a process group of its own) and what it started.
      if (command_line.find((root_.path() / "bin").string() + "/") != std::string::npos) ::kill(-id, SIGKILL);
    }
  }

  test_support::TempDir root_;
  Environment env_;
  fs::path runtime_dir_;
};

// One refused request: what curl sends, and the status it must get.
struct Refusal {
  std::string label;
  int status;
  // Filled in with the server's port, cookie and a file holding a command body.
  std::vector<std::string> (*arguments)(const std::string& port, const std::string& cookie, const std::string& body);
  std::string path;
};

std::vector<std::string> command_post(const std::string& cookie, const std::string& body) {
  return {"-X", "POST", "-H", "Cookie: " + cookie, "-H", "X-Vardel-Bridge: 1", "-H", "Content-Type: application/json",
          "--data-binary", "@" + body};
}

const Refusal kRefusals[] = {
    {"no secret", 403, [](auto&, auto&, auto&) { return std::vector<std::string>{}; }, "/"},
    {"a wrong secret", 403, [](auto&, auto&, auto&) { return std::vector<std::string>{}; }, "/?token=0123456789abcdef0123456789abcdef"},
    {"a foreign Host", 403,
     [](auto& port, auto& cookie, auto& body) {
       auto args = command_post(cookie, body);
       args.insert(args.end(), {"-H", "Host: rebound.example:" + port});
       return args;
     },
     "/invoke"},
    {"a foreign Origin", 403,
     [](auto&, auto& cookie, auto& body) {
       auto args = command_post(cookie, body);
       args.insert(args.end(), {"-H", "Origin: http://evil.example"});
       return args;
     },
     "/invoke"},
    {"a command without the cookie", 403,
     [](auto&, auto&, auto& body) {
       return std::vector<std::string>{"-X", "POST", "-H", "X-Vardel-Bridge: 1", "--data-binary", "@" + body};
     },
     "/invoke"},
    {"a command without the header", 403,
     [](auto&, auto& cookie, auto& body) {
       return std::vector<std::string>{"-X", "POST", "-H", "Cookie: " + cookie, "-H", "Content-Type: text/plain",
                                       "--data-binary", "@" + body};
     },
     "/invoke"},
    {"a GET where a command is expected", 405,
     [](auto&, auto& cookie, auto&) {
       return std::vector<std::string>{"-H", "Cookie: " + cookie, "-H", "X-Vardel-Bridge: 1"};
     },
     "/invoke"},
    {"a body over 1 MiB", 413, [](auto&, auto& cookie, auto&) { return command_post(cookie, "big.json"); },
     "/invoke"},
    {"a body over 1 MiB sent at once, as a browser does", 413,
     [](auto&, auto& cookie, auto&) {
       auto args = command_post(cookie, "big.json");
       args.insert(args.end(), {"-H", "Expect:"});
       return args;
     },
     "/invoke"},
    {"malformed JSON", 400, [](auto&, auto& cookie, auto&) { return command_post(cookie, "malformed.json"); },
     "/invoke"},
};

TEST_F(PageServerTest, EveryRefusalChangesNoRecordAndStartsNoSidecar) {
  ServedShell shell(env_);
  const std::string cookie = shell.trade_secret();
  // A profile that connect would start: had any refused call run, a helper would run.
  const std::uint16_t http = free_port(), socks = free_port();
  ASSERT_EQ(shell.call(cookie, "save_profile", {{"profile", profile("lab", "Lab", http, socks)}})["ok"], true);

  const fs::path connect_body = root_.path() / "connect.json";
  test_support::write_file(connect_body, R"({"command":"connect","args":{}})");
  test_support::write_file(root_.path() / "big.json",
                           R"({"command":"connect","args":{"pad":")" + std::string(1024 * 1024, 'x') + "\"}}");
  test_support::write_file(root_.path() / "malformed.json", R"({"command":"connect","args":{)");

  const std::string files_before = tree_contents(root_.path() / "config");
  const std::string runtime_before = tree_contents(runtime_dir_);
  const auto children_before = children_of(shell.pid());
  for (const Refusal& row : kRefusals) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> arguments = row.arguments(std::to_string(shell.port()), cookie, connect_body.string());
    for (auto& argument : arguments) {
      if (argument == "@big.json" || argument == "@malformed.json") argument = "@" + (root_.path() / argument.substr(1)).string();
    }
    const HttpAnswer answer = shell.request(arguments, row.path);
    EXPECT_EQ(answer.status, row.status);
    std::printf("access row: %-52s -> %d\n", row.label.c_str(), answer.status);
    EXPECT_EQ(tree_contents(root_.path() / "config"), files_before);
    EXPECT_EQ(tree_contents(runtime_dir_), runtime_before);
    EXPECT_EQ(children_of(shell.pid()), children_before);
    EXPECT_TRUE(shell.process().running());
    if (row.status == 400) {
      const json reply = json::parse(answer.body, nullptr, false);
      EXPECT_EQ(reply["ok"], false);
      EXPECT_EQ(reply["error"], "bridge message is not a JSON object");
    }
  }
  // Still serving, and what it serves carries no CORS grant.
  const HttpAnswer page = shell.request({"-H", "Cookie: " + cookie, "-H", "Origin: " + shell.origin()}, "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.head.find("Access-Control"), std::string::npos);
  EXPECT_NE(page.head.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(page.body.find("<script src=\"/vardel-bridge.js\"></script>"), std::string::npos);
  const HttpAnswer script = shell.request({"-H", "Cookie: " + cookie}, "/vardel-bridge.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.head.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(shell.call(cookie, "load_snapshot")["value"]["connection"]["phase"], "disconnected");
}

TEST_F(PageServerTest, ListensOnLoopbackAloneAndOnTheGivenPort) {
  const std::uint16_t port = free_port();
  ServedShell shell(env_, {"--port", std::to_string(port)});
  EXPECT_EQ(shell.port(), port);
  EXPECT_GE(shell.secret().size(), 32u);  // 128 bits as hex at the least
  const std::string tcp = test_support::read_file("/proc/net/tcp");
  char needle[32];
  std::snprintf(needle, sizeof needle, "0100007F:%04X", port);
  EXPECT_NE(tcp.find(needle), std::string::npos);
  std::snprintf(needle, sizeof needle, "00000000:%04X", port);
  EXPECT_EQ(tcp.find(needle), std::string::npos);
}

TEST_F(PageServerTest, TheSecretIsNeverVisibleToAnotherLocalUser) {
  // The desktop's opener, played by a script that keeps running a while, as a browser would.
  const fs::path bin = root_.path() / "bin";
  fs::create_directories(bin);
  const fs::path opened = root_.path() / "opened.txt";
  const fs::path release = root_.path() / "release";
  // It runs until the test has looked (a minute at the most).
  test_support::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() +
                                                 "'\ni=0\nwhile [ ! -e '" + release.string() +
                                                 "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  Environment env = env_;
  env["PATH"] = bin.string() + ":" + std::getenv("PATH");
  ServedShell shell(env, {"--open"});

  const fs::path launch_file = runtime_dir_ / "page-launch.html";
  ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));
  EXPECT_EQ(test_support::read_file(opened), launch_file.string() + "\n");
  ASSERT_TRUE(fs::exists(launch_file));
  struct stat facts {};
  ASSERT_EQ(::stat(launch_file.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
  EXPECT_NE(test_support::read_file(launch_file).find(shell.address()), std::string::npos);

  // What another user sees: every command line, and the launch file.
  const std::string replay =
      "cat '" + launch_file.string() + "' 2>/dev/null; for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < $f; echo; done";
  const auto seen = test_support::run_to_end(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", replay});
  EXPECT_NE(seen.out.find("xdg-open"), std::string::npos);  // it did see the opener
  EXPECT_EQ(seen.out.find(shell.secret()), std::string::npos);
  test_support::write_file(release, "");

  // The launch file goes once a page has loaded (its event stream is open)...
  const std::string cookie = shell.trade_secret();
  test_support::Process::Options stream;
  stream.argv = {"curl", "--silent", "--no-buffer", "--noproxy", "*", "-H", "Cookie: " + cookie, shell.origin() + "/events"};
  stream.pipe_stdout = true;
  test_support::Process events(stream);
  EXPECT_TRUE(eventually([&] { return !fs::exists(launch_file); }));
}

TEST_F(PageServerTest, TheLaunchFileGoesAtExit) {
  const fs::path bin = root_.path() / "bin";
  fs::create_directories(bin);
  test_support::write_file(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  Environment env = env_;
  env["PATH"] = bin.string() + ":" + std::getenv("PATH");
  ServedShell shell(env, {"--open"});
  const fs::path launch_file = runtime_dir_ / "page-launch.html";
  ASSERT_TRUE(fs::exists(launch_file));
  shell.process().signal(SIGTERM);
  EXPECT_EQ(shell.process().wait_exit(std::chrono::seconds(20)), 0);
  EXPECT_FALSE(fs::exists(launch_file));
  EXPECT_FALSE(fs::exists(runtime_dir_ / "page-server.sock"));
}

TEST_F(PageServerTest, SystemModeSwitchedThroughThePageServerKeepsTheLoginRepairEntry) {
  const fs::path entry = root_.path() / "config" / "autostart" / "app.vardel.desktop-repair-proxy.desktop";
  ServedShell shell(env_);
  const std::string cookie = shell.trade_secret();
  auto saved = shell.call(cookie, "save_profile", {{"profile", profile("home", "Home", free_port(), free_port())}});
  ASSERT_TRUE(saved["ok"].get<bool>()) << saved.dump();
  ASSERT_TRUE(shell.call(cookie, "set_connection_mode", {{"mode", "system"}})["ok"].get<bool>());
  const auto connected = shell.call(cookie, "connect");
  ASSERT_TRUE(connected["ok"].get<bool>()) << connected.dump();
  ASSERT_TRUE(connected["value"]["connection"]["systemProxyEnabled"].get<bool>());
  EXPECT_TRUE(fs::exists(entry)) << "system mode switched through --serve writes the login entry";
  ASSERT_TRUE(shell.call(cookie, "disconnect")["ok"].get<bool>());
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(PageServerTest, ASecondStartHandsItsLinkToTheOpenPage) {
  // A data root deeper than a Unix socket's address may be long.
  const fs::path deep = root_.path() / std::string(120, 'd');
  env_["XDG_DATA_HOME"] = deep.string();
  runtime_dir_ = deep / "app.vardel.desktop" / "runtime";
  ServedShell shell(env_);
  ASSERT_TRUE(fs::is_socket(runtime_dir_ / "page-server.sock"));
  const std::string cookie = shell.trade_secret();
  test_support::Process::Options stream;
  stream.argv = {"curl", "--silent", "--no-buffer", "--noproxy", "*", "-H", "Cookie: " + cookie, shell.origin() + "/events"};
  stream.pipe_stdout = true;
  test_support::Process events(stream);
  ASSERT_EQ(events.read_line_within(std::chrono::seconds(20)), ": open\n");

  // A second page server, and a window start (here without a display), on the same data root.
  Environment no_display = env_;
  no_display["DISPLAY"] = "";
  no_display["WAYLAND_DISPLAY"] = "";
  const std::vector<std::vector<std::string>> starts{{"--serve", "vardel://profile?data=c2VydmU"},
                                                     {"vardel://profile?data=d2luZG93"}};
  for (const auto& arguments : starts) {
    const std::string link = arguments.back();
    SCOPED_TRACE(link);
    std::vector<std::string> argv{DESKTOP_SHELL_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto second = test_support::run_to_end(argv, environment_with(no_display));
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, "");
    std::optional<std::string> line;
    do {
      line = events.read_line_within(std::chrono::seconds(20));
    } while (line && *line == "\n");
    EXPECT_EQ(line, "event: link\n");
    EXPECT_EQ(events.read_line_within(std::chrono::seconds(20)), "data: " + link + "\n");
  }
  EXPECT_TRUE(shell.process().running());
}

}  // namespace
}  // namespace vardel::shell::testing
