// The real `desktop-shell --serve` with real clients: who may use it, the secret that
// opens it, and a second start that hands its link over.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "tests/support/nested_text.hpp"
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

// The page's stream of handed-over links, read by curl with the page's key.
test_support::Process event_stream(const ServedShell& shell, const std::string& key) {
  test_support::Process::Options stream;
  // `--no-buffer` makes curl pass each event on as it arrives. There is no `--max-time` as in
  // `request`, since the stream is meant to stay open.
  stream.argv = {"curl", "--silent", "--no-buffer", "--noproxy", "*", "-H", "X-Vardel-Key: " + key, shell.origin() + "/events"};
  stream.pipe_stdout = true;
  return test_support::Process(stream);
}

// Each test gets a temporary folder of its own for configuration and data, so servers of different
// tests do not meet on one data root. A test that moves the data root has to change both `env_`
// and `runtime_dir_` before it starts a server.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The memory backend of GSettings keeps a switched system proxy out of the settings of the
    // desktop the tests run on.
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
  // Finds leftovers by the test's own paths in their command lines. A `ServedShell` local to the
  // test body is already gone by then, while `root_` still exists.
  void TearDown() override {
    // Sidecars outlive the program by design; end those of this test's data root.
    for (std::uint32_t pid : test_support::running_pids()) {
      const std::string command_line = test_support::command_line_of(pid);
      const auto id = static_cast<pid_t>(pid);
      // The trailing slash keeps a folder whose name merely begins the same from matching. Below,
      // the negative id addresses the whole process group, so children of the opener script end
      // with it.
      if (command_line.find(runtime_dir_.string() + "/") != std::string::npos) ::kill(id, SIGKILL);
      // A stand-in opener (started in a process group of its own) and what it started.
      if (command_line.find((root_.path() / "bin").string() + "/") != std::string::npos) ::kill(-id, SIGKILL);
    }
  }

  // The test's environment with the desktop's opener played by a script of these lines.
  Environment with_opener(const std::string& script) {
    // The script's folder goes to the front of PATH, so a lookup of `xdg-open` finds it before the
    // desktop's own. The rest of PATH stays, because the script and the server may need other
    // programs.
    const fs::path bin = root_.path() / "bin";
    fs::create_directories(bin);
    test_support::write_file(bin / "xdg-open", "#!/bin/sh\n" + script + "\n");
    // A freshly written file is not executable, and the lookup would pass it by.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    Environment env = env_;
    env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    return env;
  }

  // Another start of the program on the same data root, to its end.
  test_support::Finished start_again(const Environment& env, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{DESKTOP_SHELL_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The deadline is long enough for a busy machine; a start still running then is reported with
    // exit code -1.
    return test_support::run_to_end(argv, environment_with(env), {}, std::chrono::seconds(90));
  }

  fs::path launch_file() const { return runtime_dir_ / "page-launch.html"; }

  test_support::TempDir root_;
  Environment env_;
  fs::path runtime_dir_;
};

// One refused request: what curl sends, and the status it must get.
struct Refusal {
  std::string label;
  int status;
  // Filled in with the server's port, what the trade gave and a file holding a command body.
  std::vector<std::string> (*arguments)(const std::string& port, const PageAccess& access, const std::string& body);
  std::string path;
};

// Sends the key but no cookie, as a command needs the key alone. The body is read from a file
// through "@", because Linux limits a single argument to 128 KiB and some bodies here are larger.
std::vector<std::string> command_post(const PageAccess& access, const std::string& body) {
  return {"-X", "POST", "-H", "X-Vardel-Key: " + access.key, "-H", "Content-Type: application/json",
          "--data-binary", "@" + body};
}

// Each row spoils one aspect of a request. The functions capture nothing, since they are stored as
// plain function pointers, so they cannot know the test's folder or the printed secret. They write
// "big.json", "malformed.json" and "token=SECRET" instead, and the test puts the real path or
// secret in their place.
const Refusal kRefusals[] = {
    {"no secret", 403, [](auto&, auto&, auto&) { return std::vector<std::string>{}; }, "/"},
    {"a wrong secret", 403, [](auto&, auto&, auto&) { return std::vector<std::string>{}; }, "/?token=0123456789abcdef0123456789abcdef"},
    {"a wrong secret posted", 403,
     [](auto&, auto&, auto&) { return std::vector<std::string>{"--data", "token=0123456789abcdef0123456789abcdef"}; }, "/"},
    {"the printed secret posted", 403,
     [](auto&, auto&, auto&) { return std::vector<std::string>{"--data", "token=SECRET"}; }, "/"},
    {"a foreign Host", 403,
     [](auto& port, auto& access, auto& body) {
       auto args = command_post(access, body);
       // curl sends this in place of its own Host header. Key and body are valid, so the Host
       // alone explains the refusal.
       args.insert(args.end(), {"-H", "Host: rebound.example:" + port});
       return args;
     },
     "/invoke"},
    {"a foreign Origin", 403,
     [](auto&, auto& access, auto& body) {
       auto args = command_post(access, body);
       args.insert(args.end(), {"-H", "Origin: http://evil.example"});
       return args;
     },
     "/invoke"},
    {"another port's Origin", 403,
     [](auto& port, auto& access, auto& body) {
       auto args = command_post(access, body);
       // Same scheme and address, one port higher: for browsers that is already another origin.
       args.insert(args.end(), {"-H", "Origin: http://127.0.0.1:" + std::to_string(std::stoi(port) + 1)});
       return args;
     },
     "/invoke"},
    {"a command with the cookie and the old bridge header but no key", 403,
     [](auto&, auto& access, auto& body) {
       return std::vector<std::string>{"-X", "POST", "-H", "Cookie: " + access.cookie, "-H", "X-Vardel-Bridge: 1",
                                       "-H", "Content-Type: application/json", "--data-binary", "@" + body};
     },
     "/invoke"},
    {"a command with a wrong key", 403,
     [](auto&, auto& access, auto& body) {
       // As long as the real key, so the refusal cannot come from the length alone.
       return command_post(PageAccess{access.cookie, std::string(access.key.size(), '0')}, body);
     },
     "/invoke"},
    {"a command with the cookie's value as its key", 403,
     [](auto&, auto& access, auto& body) {
       // Takes the part after the equals sign, which is a valid credential, though not for
       // commands.
       return command_post(PageAccess{access.cookie, access.cookie.substr(access.cookie.find('=') + 1)}, body);
     },
     "/invoke"},
    {"a GET where a command is expected", 405,
     [](auto&, auto& access, auto&) {
       // The key is right, so the method is the only thing wrong, and the answer is 405 and not
       // 403.
       return std::vector<std::string>{"-H", "X-Vardel-Key: " + access.key};
     },
     "/invoke"},
    {"renewing the cookie with the cookie alone", 403,
     [](auto&, auto& access, auto&) {
       return std::vector<std::string>{"-X", "POST", "-H", "Cookie: " + access.cookie, "-H", "X-Vardel-Bridge: 1"};
     },
     "/session"},
    {"the event stream with the cookie alone", 403,
     [](auto&, auto& access, auto&) { return std::vector<std::string>{"-H", "Cookie: " + access.cookie}; }, "/events"},
    {"a body over 1 MiB", 413, [](auto&, auto& access, auto&) { return command_post(access, "big.json"); },
     "/invoke"},
    {"a body over 1 MiB sent at once, as a browser does", 413,
     [](auto&, auto& access, auto&) {
       auto args = command_post(access, "big.json");
       // An empty "Expect:" removes the header with which curl would wait for the server's consent
       // before sending a large body. The body is then on its way while the server refuses it.
       args.insert(args.end(), {"-H", "Expect:"});
       return args;
     },
     "/invoke"},
    {"malformed JSON", 400, [](auto&, auto& access, auto&) { return command_post(access, "malformed.json"); },
     "/invoke"},
};

// One server takes all the rows in turn, and after each the files, the runtime folder and the
// child processes are compared with snapshots from before the first. A change is thereby reported
// under the row that caused it.
TEST_F(PageServerTest, EveryRefusalChangesNoRecordAndStartsNoSidecar) {
  ServedShell shell(env_);
  const PageAccess access = shell.trade_secret();
  // A profile that connect would start: had any refused call run, a helper would run.
  const std::uint16_t http = free_port(), socks = free_port();
  ASSERT_EQ(shell.call(access, "save_profile", {{"profile", profile("lab", "Lab", http, socks)}})["ok"], true);

  const fs::path connect_body = root_.path() / "connect.json";
  // A complete, valid command, so a row that uses it is refused for its headers and not for its
  // body.
  test_support::write_file(connect_body, R"({"command":"connect","args":{}})");
  // The padding alone is 1 MiB, so the JSON around it takes the body over the bound. It is
  // otherwise well formed, which leaves the size as the reason.
  test_support::write_file(root_.path() / "big.json",
                           R"({"command":"connect","args":{"pad":")" + std::string(1024 * 1024, 'x') + "\"}}");
  // The closing braces are missing.
  test_support::write_file(root_.path() / "malformed.json", R"({"command":"connect","args":{)");

  // Taken after the profile was saved, as that call writes to the record files itself.
  const std::string files_before = tree_contents(root_.path() / "config");
  const std::string runtime_before = tree_contents(runtime_dir_);
  const auto children_before = children_of(shell.pid());
  for (const Refusal& row : kRefusals) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> arguments = row.arguments(std::to_string(shell.port()), access, connect_body.string());
    for (auto& argument : arguments) {
      // Drops the "@" to get the file's name, and puts it back before the full path.
      if (argument == "@big.json" || argument == "@malformed.json") argument = "@" + (root_.path() / argument.substr(1)).string();
      if (argument == "token=SECRET") argument = "token=" + shell.secret();
    }
    const HttpAnswer answer = shell.request(arguments, row.path);
    // An expectation and not an assertion, so one wrong status does not keep the remaining rows
    // from running.
    EXPECT_EQ(answer.status, row.status);
    std::printf("access row: %-64s -> %d\n", row.label.c_str(), answer.status);
    EXPECT_EQ(tree_contents(root_.path() / "config"), files_before);
    EXPECT_EQ(tree_contents(runtime_dir_), runtime_before);
    EXPECT_EQ(children_of(shell.pid()), children_before);
    EXPECT_TRUE(shell.process().running());
    // Only the malformed body gets this status, and its answer has the form of a bridge reply, so
    // the page can read the reason.
    if (row.status == 400) {
      const json reply = json::parse(answer.body, nullptr, false);
      EXPECT_EQ(reply["ok"], false);
      EXPECT_EQ(reply["error"], "bridge message is not a JSON object");
    }
  }
  // Still serving, and what it serves carries no CORS grant.
  const HttpAnswer page = shell.request({"-H", "Cookie: " + access.cookie, "-H", "Origin: " + shell.origin()}, "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.head.find("Access-Control"), std::string::npos);
  // `no-store` tells the browser to keep no copy of the page.
  EXPECT_NE(page.head.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(page.body.find("<script src=\"/vardel-bridge.js\"></script>"), std::string::npos);
  const HttpAnswer script = shell.request({"-H", "Cookie: " + access.cookie}, "/vardel-bridge.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.head.find("Cache-Control: no-store"), std::string::npos);
  // Had one of the refused `connect` calls run after all, the phase would have changed.
  EXPECT_EQ(shell.call(access, "load_snapshot")["value"]["connection"]["phase"], "disconnected");
}

TEST_F(PageServerTest, ThePageWithoutItsCookieIsRefusedAndTheKeyRenewsTheCookie) {
  ServedShell shell(env_);
  const PageAccess access = shell.trade_secret();
  // Keeps the cookie's name and replaces its value, as happens when something else sets a cookie
  // of the same name.
  const HttpAnswer refused = shell.request({"-H", "Cookie: " + access.cookie.substr(0, access.cookie.find('=')) + "=tossed"}, "/index.html");
  EXPECT_EQ(refused.status, 403);
  // The refusal is a page of its own, carrying the renewal tag as well as the sentence for the
  // reader.
  EXPECT_NE(refused.body.find("<meta name=\"vardel-renew\""), std::string::npos);
  EXPECT_NE(refused.body.find("Forbidden: open the address that desktop-shell printed."), std::string::npos);

  // The key is sent without a cookie, the situation of an open page whose cookie was replaced.
  const HttpAnswer renewed = shell.request({"-X", "POST", "-H", "X-Vardel-Key: " + access.key}, "/session");
  EXPECT_EQ(renewed.status, 204);
  // Renewal gives out the very cookie that the trade gave, not a new value.
  EXPECT_NE(renewed.head.find("Set-Cookie: " + access.cookie + "; Path=/; HttpOnly; SameSite=Strict"), std::string::npos)
      << renewed.head;
  EXPECT_EQ(shell.request({"-H", "Cookie: " + access.cookie}, "/index.html").status, 200);
}

// The requests are written out byte by byte, because a Host given to curl replaces its own and
// does not add a second.
TEST_F(PageServerTest, TwoHostHeadersAreABadRequest) {
  ServedShell shell(env_);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(shell.port()) + "\r\n";
  const std::string request = "GET /?token=" + shell.secret() + " HTTP/1.1\r\n";
  // The same request with one Host is served; the first of two Hosts wins nothing.
  EXPECT_EQ(shell.raw_request(request + host + "Connection: close\r\n\r\n"), "HTTP/1.1 200 OK");
  // Even two equal Host headers are refused, so the answer does not depend on which of them would
  // be read.
  EXPECT_EQ(shell.raw_request(request + host + host + "Connection: close\r\n\r\n"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(shell.raw_request(request + host + "Host: evil.example\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(shell.process().running());
}

// The kernel's socket table is read directly, which shows the address the server is bound to and
// not merely that it answers on loopback.
TEST_F(PageServerTest, ListensOnLoopbackAloneAndOnTheGivenPort) {
  const std::uint16_t port = free_port();
  ServedShell shell(env_, {"--port", std::to_string(port)});
  EXPECT_EQ(shell.port(), port);
  EXPECT_GE(shell.secret().size(), 32u);  // 128 bits as hex at the least
  const std::string tcp = test_support::read_file("/proc/net/tcp");
  char needle[32];
  std::snprintf(needle, sizeof needle, "0100007F:%04X", port);
  EXPECT_NE(tcp.find(needle), std::string::npos);
  // All zeros is the address of a socket that listens on every interface.
  std::snprintf(needle, sizeof needle, "00000000:%04X", port);
  EXPECT_EQ(tcp.find(needle), std::string::npos);
}

TEST_F(PageServerTest, TheSecretIsNeverVisibleToAnotherLocalUser) {
  // The desktop's opener, played by a script that keeps running a while, as a browser would.
  const fs::path bin = root_.path() / "bin";
  fs::create_directories(bin);
  const fs::path opened = root_.path() / "opened.txt";
  // The script polls for this file, which keeps its command line visible in /proc until the test
  // has looked at it.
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
  // The opener runs on its own, so its first output has to be waited for.
  ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));
  // The opener is handed the launch file's path and no address, so its command line holds no
  // secret.
  EXPECT_EQ(test_support::read_file(opened), launch_file.string() + "\n");
  ASSERT_TRUE(fs::exists(launch_file));
  struct stat facts {};
  ASSERT_EQ(::stat(launch_file.c_str(), &facts), 0);
  // The mask leaves the permission bits alone: reading and writing for the owner, nothing for
  // others.
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
  // It holds a secret of its own, not the printed one.
  const auto launch_secret = posted_secret_in(test_support::read_file(launch_file));
  // An assertion, because the secret is dereferenced further down.
  ASSERT_TRUE(launch_secret);
  EXPECT_GE(launch_secret->size(), 32u);
  EXPECT_EQ(test_support::read_file(launch_file).find(shell.secret()), std::string::npos);

  // What another user sees: every command line, and the launch file.
  const std::string replay =
      "cat '" + launch_file.string() + "' 2>/dev/null; for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < $f; echo; done";
  // Changing to user 65534 takes the privilege to do so, so the test has to run as root or the
  // like. The arguments in /proc are separated by null bytes, which the script turns into spaces.
  const auto seen = test_support::run_to_end(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", replay});
  // Without this check, a command that failed and printed nothing would pass the next two.
  EXPECT_NE(seen.out.find("xdg-open"), std::string::npos);  // it did see the opener
  EXPECT_EQ(seen.out.find(shell.secret()), std::string::npos);
  EXPECT_EQ(seen.out.find(*launch_secret), std::string::npos);
  test_support::write_file(release, "");

  // The launch file goes once a page has loaded (its event stream is open)...
  const HttpAnswer landing = shell.post_secret(*launch_secret);
  ASSERT_EQ(landing.status, 200);
  const auto key = key_in(landing.body);
  ASSERT_TRUE(key);
  // The variable is used no further, but it holds the stream open, and the open stream is what
  // makes the server remove the launch file.
  test_support::Process events = event_stream(shell, *key);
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
  // No waiting is needed: the constructor returns after the address line, and the file has to be
  // there by then.
  ASSERT_TRUE(fs::exists(launch_file));
  shell.process().signal(SIGTERM);
  // The removal belongs to an orderly exit, so the server has to end by itself with code 0 after
  // the signal.
  EXPECT_EQ(shell.process().wait_exit(std::chrono::seconds(20)), 0);
  EXPECT_FALSE(fs::exists(launch_file));
  // The socket through which later starts reach the server goes as well.
  EXPECT_FALSE(fs::exists(runtime_dir_ / "page-server.sock"));
}

TEST_F(PageServerTest, SystemModeSwitchedThroughThePageServerKeepsTheLoginRepairEntry) {
  const fs::path entry = root_.path() / "config" / "autostart" / "app.vardel.desktop-repair-proxy.desktop";
  ServedShell shell(env_);
  const PageAccess access = shell.trade_secret();
  auto saved = shell.call(access, "save_profile", {{"profile", profile("home", "Home", free_port(), free_port())}});
  ASSERT_TRUE(saved["ok"].get<bool>()) << saved.dump();
  // The mode is set before connecting, so that `connect` itself switches the system proxy on.
  ASSERT_TRUE(shell.call(access, "set_connection_mode", {{"mode", "system"}})["ok"].get<bool>());
  const auto connected = shell.call(access, "connect");
  ASSERT_TRUE(connected["ok"].get<bool>()) << connected.dump();
  ASSERT_TRUE(connected["value"]["connection"]["systemProxyEnabled"].get<bool>());
  EXPECT_TRUE(fs::exists(entry)) << "system mode switched through --serve writes the login entry";
  ASSERT_TRUE(shell.call(access, "disconnect")["ok"].get<bool>());
  // The entry exists while the system proxy is switched on and goes when the connection is ended.
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(PageServerTest, ASecondStartHandsItsLinkToTheOpenPage) {
  // A data root deeper than a Unix socket's address may be long.
  const fs::path deep = root_.path() / std::string(120, 'd');
  // The 120-character folder name alone exceeds the 108 bytes that Linux allows for a socket's
  // path. `runtime_dir_` moves along with the variable, since the teardown finds leftover
  // processes by it.
  env_["XDG_DATA_HOME"] = deep.string();
  runtime_dir_ = deep / "app.vardel.desktop" / "runtime";
  ServedShell shell(env_);
  ASSERT_TRUE(fs::is_socket(runtime_dir_ / "page-server.sock"));
  const PageAccess access = shell.trade_secret();
  test_support::Process events = event_stream(shell, access.key);
  // The first line confirms that the stream is registered. Without waiting for it, the second
  // start could come before the page counts as open.
  ASSERT_EQ(events.read_line_within(std::chrono::seconds(20)), ": open\n");

  // A second page server, and a window start (here without a display), on the same data root.
  Environment no_display = env_;
  // An empty value overrides the one inherited from the desktop.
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
    // No output means that no address was printed: the second start handed its link over and did
    // not serve a page itself.
    EXPECT_EQ(second.out, "");
    std::optional<std::string> line;
    do {
      // Events are separated by blank lines, and what remains of the previous one is skipped here.
      line = events.read_line_within(std::chrono::seconds(20));
    } while (line && *line == "\n");
    EXPECT_EQ(line, "event: link\n");
    // The link arrives unchanged, on the data line that follows the event's name.
    EXPECT_EQ(events.read_line_within(std::chrono::seconds(20)), "data: " + link + "\n");
  }
  EXPECT_TRUE(shell.process().running());
}

TEST_F(PageServerTest, EachLaunchFileHasASecretOfItsOwnThatIsTradedOnce) {
  const Environment env = with_opener("exit 0");
  ServedShell shell(env, {"--open"});
  ASSERT_TRUE(fs::exists(launch_file()));
  const auto first = posted_secret_in(test_support::read_file(launch_file()));
  ASSERT_TRUE(first) << test_support::read_file(launch_file());
  // A later start while no page is open: a new launch file, with a new secret.
  const auto again = start_again(env, {"--serve"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const auto second = posted_secret_in(test_support::read_file(launch_file()));
  ASSERT_TRUE(second);
  // Handing out a fresh secret also shows that the launch file was written anew.
  EXPECT_NE(*second, *first);

  // The newer secret is traded first, then the one whose file has been replaced. Writing a new
  // launch file therefore does not cancel an earlier secret.
  for (const std::string& secret : {*second, *first}) {
    const HttpAnswer traded = shell.post_secret(secret);
    ASSERT_EQ(traded.status, 200);
    const auto key = key_in(traded.body);
    ASSERT_TRUE(key);
    // The cookie is left empty, as the key is enough for a command.
    EXPECT_EQ(shell.call(PageAccess{{}, *key}, "load_snapshot")["ok"], true);
    // Spent: refused as a wrong secret is.
    const HttpAnswer spent = shell.post_secret(secret);
    EXPECT_EQ(spent.status, 403);
    // A secret that was never given out gets the same answer, so the reply does not tell a spent
    // secret from a wrong one.
    EXPECT_EQ(spent.body, shell.post_secret(std::string(secret.size(), '0')).body);
    EXPECT_EQ(spent.body, "Forbidden: open the address that desktop-shell printed.\n");
  }
  // The printed address stays good for the whole run.
  EXPECT_EQ(shell.call(shell.trade_secret(), "load_snapshot")["ok"], true);
  // Trading the printed secret a second time works, unlike a launch file's.
  EXPECT_EQ(shell.call(shell.trade_secret(), "load_snapshot")["ok"], true);
}

// The server was started without `--open`, so a later start must neither write a launch file nor
// call the opener. The script would record a call in `opened.txt`.
TEST_F(PageServerTest, AHandOverToAPlainServeOpensNoPage) {
  const fs::path opened = root_.path() / "opened.txt";
  const Environment env = with_opener("printf '%s\\n' \"$1\" >> '" + opened.string() + "'");
  ServedShell shell(env);
  Environment no_display = env;
  no_display["DISPLAY"] = "";
  no_display["WAYLAND_DISPLAY"] = "";
  // One start brings a link, the other has no arguments. Only the first leaves something for the
  // next page.
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"--serve", "vardel://profile?data=e30"}, {}}) {
    const auto again = start_again(no_display, arguments);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    // The server took it (it answers only after it has dealt with the start).
    EXPECT_FALSE(fs::exists(launch_file()));
  }
  // The link waits for the page that opens next.
  const PageAccess access = shell.trade_secret();
  test_support::Process events = event_stream(shell, access.key);
  ASSERT_EQ(events.read_line_within(std::chrono::seconds(20)), ": open\n");
  // The blank line ends the opening comment, and the waiting link follows at once, although it was
  // handed over before this stream existed.
  EXPECT_EQ(events.read_line_within(std::chrono::seconds(20)), "\n");
  EXPECT_EQ(events.read_line_within(std::chrono::seconds(20)), "event: link\n");
  EXPECT_EQ(events.read_line_within(std::chrono::seconds(20)), "data: vardel://profile?data=e30\n");
  EXPECT_FALSE(fs::exists(opened));
}

TEST_F(PageServerTest, ASecondStartGivesUpOnAServerThatDoesNotAnswer) {
  ServedShell shell(env_);
  // Accepted by the kernel's backlog, never answered.
  shell.process().signal(SIGSTOP);
  // The destructor also runs when an assertion leaves the test early. As `resume` is declared
  // after `shell`, it is destroyed first, so the server is running again when its own shutdown
  // begins; a stopped process would not act on a termination request.
  struct Resume {
    test_support::Process& process;
    ~Resume() { process.signal(SIGCONT); }
  } resume{shell.process()};
  const auto again = start_again(env_, {"--serve", "vardel://profile?data=e30"});
  // Tells a start that never gave up apart from one that gave up with an error.
  ASSERT_NE(again.exit_code, -1) << "the second start was still waiting at the test's deadline";
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("another desktop-shell is already running on the data root"), std::string::npos) << again.err;
}

TEST_F(PageServerTest, ALinkOver64KiBIsRefusedWithItsReason) {
  ServedShell shell(env_);
  const std::string prefix = "vardel://profile?data=";
  // The prefix counts towards the limit: its 22 characters and 65514 letters make exactly 65536
  // bytes, the longest link accepted.
  const std::string longest = prefix + std::string(64 * 1024 - prefix.size(), 'A');
  const std::string too_long = longest + "A";
  // Far beyond the bound, yet still below the 128 KiB that Linux allows for one argument.
  const std::string far_too_long = prefix + std::string(120 * 1024, 'A');

  EXPECT_EQ(start_again(env_, {"--serve", longest}).exit_code, 0);
  for (const std::string& link : {too_long, far_too_long}) {
    SCOPED_TRACE(link.size());
    const auto refused = start_again(env_, {"--serve", link});
    EXPECT_EQ(refused.exit_code, 1);
    // The full text is compared, so the server's reason has to reach the user of the second start
    // unaltered.
    EXPECT_EQ(refused.err,
              "desktop-shell: the desktop-shell running on this data root refused the link: the link is longer than "
              "64 KiB\n");
    EXPECT_EQ(refused.out, "");
  }
  // It still takes the next start.
  EXPECT_EQ(start_again(env_, {"--serve", "vardel://profile?data=e30"}).exit_code, 0);
  EXPECT_TRUE(shell.process().running());
}


// The soft and the hard limit on open files, as /proc/PID/limits shows them.
std::pair<std::string, std::string> open_files_limits(pid_t pid) {
  std::istringstream limits(test_support::read_file("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    // What follows the label is the soft limit, the hard limit and the unit; "1024 4096 files"
    // gives 1024 and 4096. They stay text because a limit can also read "unlimited".
    std::istringstream fields(line.substr(std::string_view{"Max open files"}.size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  // Two empty strings if the line is not found.
  return {};
}

// The connection holder, where a user who is not root may run it.
class StrangersProgram {
 public:
  StrangersProgram() {
    // A temporary folder may be closed to others, so they are given the right to enter and read
    // it.
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    // The program is copied because the folder it was built in may not be reachable for another
    // user.
    fs::copy_file(CONNECTION_HOLDER_PROGRAM, path());
    fs::permissions(path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  fs::path path() const { return folder_.path() / "connection-holder"; }

  // COUNT connections to the port, held by the unprivileged user 65534, each sent `text`.
  test_support::Process hold(std::uint16_t port, unsigned count, const std::string& text = {}) const {
    test_support::Process::Options options;
    options.argv = {"setpriv",   "--reuid=65534",       "--regid=65534", "--clear-groups",
                    path().string(), std::to_string(port), std::to_string(count)};
    // Without a text the argument is left out, and the connections stay silent.
    if (!text.empty()) options.argv.push_back(text);
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.open_files_limit = count + 64;  // its own room; the server's is its own
    return test_support::Process(options);
  }

 private:
  test_support::TempDir folder_;
};

TEST_F(PageServerTest, AnotherUsersIdleConnectionsLeaveThePageAndItsCommandsAnswering) {
  // Started with the soft limit a desktop session gives (1024), and a higher hard limit.
  constexpr unsigned kIdle = 1100;
  ServedShell shell(env_, {}, 1024u);
  const auto [soft, hard] = open_files_limits(shell.pid());
  // With a hard limit of 1024 the next comparison would hold even if the server had left its soft
  // limit as it was.
  ASSERT_NE(hard, "1024") << "this test needs a hard limit on open files above 1024";
  EXPECT_EQ(soft, hard);
  const PageAccess access = shell.trade_secret();
  // The open page's event stream, from before the strangers came.
  test_support::Process events = event_stream(shell, access.key);
  ASSERT_EQ(events.read_line_within(std::chrono::seconds(20)), ": open\n");

  StrangersProgram strangers;
  test_support::Process idle = strangers.hold(shell.port(), kIdle);
  // Waits until all 1100 connections are made, so that the requests below really run beside them.
  ASSERT_EQ(idle.read_line_within(std::chrono::seconds(60)), "holding " + std::to_string(kIdle) + "\n");

  // The page and a command that reads and writes the record files. A deadline well
  // above the milliseconds they take, so that a busy machine does not fail them.
  const std::vector<std::string> within{"--max-time", "10"};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> page_request = within;
  page_request.insert(page_request.end(), {"-H", "Cookie: " + access.cookie});
  EXPECT_EQ(shell.request(page_request, "/index.html").status, 200);
  const json saved = shell.call(access, "save_profile", {{"profile", profile("lab", "Lab", free_port(), free_port())}});
  EXPECT_EQ(saved["ok"], true) << saved.dump();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("beside %u idle connections: the page and a command answered in %lld ms\n", kIdle,
              static_cast<long long>(took.count()));

  // Strangers hold no more than a bounded share of the descriptors, and not for long.
  EXPECT_LE(open_descriptors(shell.pid()), 128u + 64u);
  // The page's stream was not ended to make room: a second start's link still reaches it.
  const auto second = test_support::run_to_end({DESKTOP_SHELL_PROGRAM, "--serve", "vardel://profile?data=e30"},
                                               environment_with(env_));
  EXPECT_EQ(second.exit_code, 0) << second.err;
  std::optional<std::string> line;
  do {
    // Skips blank lines and whatever else the stream carries before the link.
    line = events.read_line_within(std::chrono::seconds(20));
  } while (line && *line != "event: link\n");
  EXPECT_EQ(line, "event: link\n");
  // The holder reports this once its connections have been closed from the other side.
  EXPECT_EQ(idle.read_line_within(std::chrono::seconds(60)), "all ended\n");
  EXPECT_TRUE(shell.process().running());
}

TEST_F(PageServerTest, AHalfSentHeadIsEndedWithinSeconds) {
  ServedShell shell(env_);
  StrangersProgram strangers;
  // The blank line that would end the head is missing, so the server never has a complete request
  // to answer.
  const std::string half_head = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shell.port()) + "\r\n";
  test_support::Process stalled = strangers.hold(shell.port(), 1, half_head);
  ASSERT_EQ(stalled.read_line_within(std::chrono::seconds(30)), "holding 1\n");
  // Well before the two minutes an idle page connection is given.
  EXPECT_EQ(stalled.read_line_within(std::chrono::seconds(60)), "all ended\n");
}

using vardel::test_support::nested;

// The arguments are refused by depth before the command runs. The first three rows are deep enough
// to exhaust the stack of a recursive reader, and the fourth goes just past the bound.
TEST_F(PageServerTest, DeeplyNestedArgumentsAreRefusedAndTheServerGoesOn) {
  ServedShell shell(env_);
  const PageAccess access = shell.trade_secret();
  const std::pair<std::string, std::string> rows[] = {
      {"an array deep in the args object",
       R"({"command":"load_snapshot","args":{"a":)" + nested("[", "]", 150000) + "}}"},
      {"args that are a deep array", R"({"command":"load_snapshot","args":)" + nested("[", "]", 150000) + "}"},
      {"objects one in another", R"({"command":"load_snapshot","args":)" + nested(R"({"a":)", "}", 100000, "0") + "}"},
      {"one level past the bound", R"({"command":"load_snapshot","args":{"a":)" + nested("[", "]", 63) + "}}"},
  };
  for (const auto& [label, body] : rows) {
    SCOPED_TRACE(label);
    const fs::path file = root_.path() / "nested.json";
    test_support::write_file(file, body);
    const HttpAnswer answer = shell.request(command_post(access, file.string()), "/invoke");
    EXPECT_EQ(answer.status, 400);
    const json reply = json::parse(answer.body, nullptr, false);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "request refused: arrays and objects are nested deeper than 64 levels");
    // Stops at the first row that ends the server, since the later ones could then only fail for
    // the same reason.
    ASSERT_TRUE(shell.process().running());
  }
  // At the bound itself the call runs.
  const json at_bound = shell.call(access, "load_snapshot", {{"a", json::parse(nested("[", "]", 62))}});
  // 62 arrays within the message and its `args` object make exactly the 64 levels allowed.
  EXPECT_EQ(at_bound["ok"], true) << at_bound.dump();
}

}  // namespace
}  // namespace vardel::shell::testing
