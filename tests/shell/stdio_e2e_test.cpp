// The real desktop-shell over its standard-input transport, with the stand-in helper,
// the real gateway and real clients: what a user does in the window, end to end.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/allocator.hpp"
#include "tests/shell/stdio_client.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::shell::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class StdioEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {
        {"XDG_CONFIG_HOME", (root_.path() / "config").string()},
        {"XDG_DATA_HOME", (root_.path() / "data").string()},
        {"GSETTINGS_BACKEND", "keyfile"},
        {"XDG_CURRENT_DESKTOP", "GNOME"},
        {"VARDEL_PORTABLE", "0"},
        {"VARDEL_HELPER_BIN", DEV_HELPER_PROGRAM},
        {"VARDEL_GATEWAY_BIN", GATEWAY_PROGRAM},
        {"VARDEL_TUNNEL_BIN", TUNNEL_ENGINE_PROGRAM},
        {"VARDEL_FAKE_TUNNEL", "ready"},
    };
    runtime_dir_ = root_.path() / "data" / "app.vardel.desktop" / "runtime";
  }
  void TearDown() override {
    // Sidecars outlive a killed program by design; end those it left (only processes
    // started with a configuration file of this test's own data root).
    for (std::uint32_t pid : vardel::test_support::running_pids()) {
      const std::string command_line = vardel::test_support::command_line_of(pid);
      if (command_line.find("--config" + std::string(1, '\0') + runtime_dir_.string() + "/") != std::string::npos) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
  }

  std::unique_ptr<StdioShell> start() { return std::make_unique<StdioShell>(DESKTOP_SHELL_PROGRAM, env_); }

  std::string gsettings(const std::string& schema, const std::string& key) {
    return run_output({"gsettings", "get", schema, key}, env_);
  }
  void gsettings_set(const std::string& schema, const std::string& key, const std::string& value) {
    int status = -1;
    run_output({"gsettings", "set", schema, key, value}, env_, &status);
    ASSERT_EQ(status, 0) << key;
  }

  vardel::test_support::TempDir root_;
  Environment env_;
  fs::path runtime_dir_;
};

TEST_F(StdioEndToEnd, ProxyModeCarriesTrafficAndSharesThenDisconnectLeavesNothing) {
  HttpOrigin origin("hello through vardel\n");
  const std::uint16_t http = free_port(), socks = free_port(), socks_share = free_port(), http_share = free_port();
  auto shell = start();
  shell->ok("save_profile", {{"profile", profile("lab", "Lab", http, socks)}});
  json snapshot = shell->ok("connect");
  const json& connection = snapshot["connection"];
  EXPECT_EQ(connection["phase"], "connected");
  EXPECT_EQ(connection["message"], "Connected via Lab");
  EXPECT_EQ(connection["mode"], "proxy");
  EXPECT_EQ(connection["activeProfileId"], "lab");
  EXPECT_EQ(connection["httpPort"], http);
  EXPECT_EQ(connection["socksPort"], socks);
  EXPECT_FALSE(connection["systemProxyEnabled"].get<bool>());
  EXPECT_FALSE(connection["tunnelActive"].get<bool>());
  ASSERT_TRUE(connection["helperPid"].is_number());
  const pid_t helper = connection["helperPid"].get<pid_t>();

  EXPECT_EQ(curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socks), origin.url()}).body,
            "hello through vardel\n");
  EXPECT_EQ(curl({"-x", "http://127.0.0.1:" + std::to_string(http), origin.url()}).body, "hello through vardel\n");

  snapshot = start_socks_and_http_shares(*shell, socks_share, http_share);
  for (const char* id : {"socks-share", "http-share"}) {
    const json* status = share_status(snapshot, id);
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE((*status)["running"].get<bool>()) << id;
    EXPECT_TRUE((*status)["pid"].is_number()) << id;
    EXPECT_EQ((*status)["message"], "Sharing");
  }
  const pid_t socks_gateway = (*share_status(snapshot, "socks-share"))["pid"].get<pid_t>();
  const pid_t http_gateway = (*share_status(snapshot, "http-share"))["pid"].get<pid_t>();

  expect_shares_serve_only_the_password(socks_share, http_share, origin.url(), "hello through vardel\n");
  snapshot = shell->ok("load_snapshot");
  EXPECT_NE(share_tail(snapshot, "socks-share").find("gateway started"), std::string::npos);

  snapshot = shell->ok("disconnect");
  EXPECT_EQ(snapshot["connection"]["phase"], "disconnected");
  EXPECT_EQ(snapshot["connection"]["message"], "Disconnected");
  EXPECT_TRUE(snapshot["connection"]["helperPid"].is_null());
  for (const auto& status : snapshot["shareStatuses"]) EXPECT_FALSE(status["running"].get<bool>());
  for (std::uint16_t port : {http, socks, socks_share, http_share}) {
    EXPECT_TRUE(port_is_free(port)) << port << " (helper " << http << "/" << socks << ", shares " << socks_share << "/"
                                    << http_share << ")\n" << run_output({"ss", "-tanp"}, {});
  }
  for (pid_t pid : {helper, socks_gateway, http_gateway}) EXPECT_FALSE(process_alive(pid)) << pid;
}

TEST_F(StdioEndToEnd, SystemModeIsPutBackByTheNextDisconnectAfterACrash) {
  gsettings_set("org.gnome.system.proxy", "mode", "'auto'");
  gsettings_set("org.gnome.system.proxy", "autoconfig-url", "'http://wpad.lan/proxy.pac'");
  gsettings_set("org.gnome.system.proxy", "ignore-hosts", "['localhost', '10.0.0.0/8']");
  gsettings_set("org.gnome.system.proxy.http", "host", "'old.proxy.lan'");
  gsettings_set("org.gnome.system.proxy.http", "port", "3128");
  const std::string keys[][2] = {{"org.gnome.system.proxy", "mode"},
                                 {"org.gnome.system.proxy", "autoconfig-url"},
                                 {"org.gnome.system.proxy", "ignore-hosts"},
                                 {"org.gnome.system.proxy.http", "host"},
                                 {"org.gnome.system.proxy.http", "port"},
                                 {"org.gnome.system.proxy.https", "host"},
                                 {"org.gnome.system.proxy.https", "port"}};
  std::map<std::string, std::string> before;
  for (const auto& [schema, key] : keys) before[schema + " " + key] = gsettings(schema, key);

  const std::uint16_t http = free_port();
  {
    auto first = start();
    first->ok("save_profile", {{"profile", profile("home", "Home", http, free_port())}});
    first->ok("set_connection_mode", {{"mode", "system"}});
    json connection = first->ok("connect")["connection"];
    EXPECT_EQ(connection["mode"], "system");
    EXPECT_TRUE(connection["systemProxyEnabled"].get<bool>());
    EXPECT_FALSE(connection["tunnelActive"].get<bool>());
    EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(gsettings("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(gsettings("org.gnome.system.proxy.http", "port"), std::to_string(http));
    EXPECT_EQ(gsettings("org.gnome.system.proxy.https", "port"), std::to_string(http));
    EXPECT_TRUE(fs::exists(runtime_dir_ / "system-proxy-backup.json"));
    first->kill_hard();
  }
  // A new run knows nothing of the old connection; its disconnect repairs the settings.
  auto second = start();
  json snapshot = second->ok("load_snapshot");
  EXPECT_EQ(snapshot["connection"]["phase"], "disconnected");
  EXPECT_FALSE(snapshot["connection"]["systemProxyEnabled"].get<bool>());
  EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'");
  snapshot = second->ok("disconnect");
  EXPECT_EQ(snapshot["connection"]["message"], "Disconnected");
  for (const auto& [schema, key] : keys) {
    EXPECT_EQ(gsettings(schema, key), before[schema + " " + key]) << schema << " " << key;
  }
  EXPECT_FALSE(fs::exists(runtime_dir_ / "system-proxy-backup.json"));
}

// The one-shot login entry that puts the settings back follows the switch, whichever
// transport made it: there while the settings are switched, gone once they are put
// back; left by a crash, it repairs them when a session launcher (dex) runs it.
TEST_F(StdioEndToEnd, TheLoginRepairEntryFollowsTheSwitchAndRepairsAfterACrash) {
  gsettings_set("org.gnome.system.proxy", "mode", "'auto'");
  gsettings_set("org.gnome.system.proxy.http", "host", "'old.proxy.lan'");
  const std::string keys[][2] = {{"org.gnome.system.proxy", "mode"},
                                 {"org.gnome.system.proxy.http", "host"},
                                 {"org.gnome.system.proxy.http", "port"}};
  std::map<std::string, std::string> before;
  for (const auto& [schema, key] : keys) before[schema + " " + key] = gsettings(schema, key);
  const fs::path entry = root_.path() / "config" / "autostart" / "app.vardel.desktop-repair-proxy.desktop";

  auto shell = start();
  shell->ok("save_profile", {{"profile", profile("home", "Home", free_port(), free_port())}});
  shell->ok("set_connection_mode", {{"mode", "system"}});
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_TRUE(shell->ok("connect")["connection"]["systemProxyEnabled"].get<bool>());
  ASSERT_TRUE(fs::exists(entry)) << "system mode switched through --stdio writes the login entry";
  EXPECT_NE(vardel::test_support::read_file(entry).find(" --repair-proxy\n"), std::string::npos);
  int validated = -1;
  const auto problems = run_output({"desktop-file-validate", entry.string()}, env_, &validated);
  EXPECT_EQ(validated, 0) << problems;
  shell->ok("disconnect");
  EXPECT_FALSE(fs::exists(entry)) << "the settings are put back: no entry";

  const json connection = shell->ok("connect")["connection"];
  ASSERT_TRUE(fs::exists(entry));
  const auto helper = connection["helperPid"].get<pid_t>();
  shell->kill_hard();
  ::kill(helper, SIGKILL);  // the helper this test's program started
  ASSERT_TRUE(vardel::test_support::eventually([&] { return !process_alive(helper); }));
  ASSERT_TRUE(fs::exists(entry)) << "a crash leaves the entry for the next login";
  EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'");

  int launched = -1;
  const auto launcher = run_output({"dex", "--wait", entry.string()}, env_, &launched);
  EXPECT_EQ(launched, 0) << launcher;
  for (const auto& [schema, key] : keys) {
    EXPECT_EQ(gsettings(schema, key), before[schema + " " + key]) << schema << " " << key;
  }
  EXPECT_FALSE(fs::exists(runtime_dir_ / "system-proxy-backup.json"));
  EXPECT_FALSE(fs::exists(entry)) << "the entry's run removes it";
}

TEST_F(StdioEndToEnd, SystemModeOnKdeIsPutBackOnBothDesktopsByTheNextDisconnectAfterACrash) {
  env_["XDG_CURRENT_DESKTOP"] = "KDE";
  env_["XDG_CONFIG_DIRS"] = "/dev/null";  // this machine's own defaults stay out of it
  auto kwrite = [&](const std::string& key, const std::string& value) {
    int status = -1;
    run_output({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, "--", value}, env_,
               &status);
    ASSERT_EQ(status, 0) << key;
  };
  kwrite("ProxyType", "2");
  kwrite("Proxy Config Script", "http://wpad.lan/wpad.dat");
  kwrite("socksProxy", "socks://socks.lan 1080");
  gsettings_set("org.gnome.system.proxy", "mode", "'auto'");
  gsettings_set("org.gnome.system.proxy.socks", "host", "'socks.lan'");
  const fs::path kioslaverc = root_.path() / "config" / "kioslaverc";
  const std::string kde_before = vardel::test_support::read_file(kioslaverc);
  // The user's own GSettings values: "[group] key=value" lines of the keyfile backend's
  // file (a group left without keys holds nothing).
  const fs::path gnome_keyfile = root_.path() / "config" / "glib-2.0" / "settings" / "keyfile";
  auto gnome_user_values = [&] {
    std::istringstream lines(vardel::test_support::read_file(gnome_keyfile));
    std::set<std::string> values;
    std::string line, group;
    while (std::getline(lines, line)) {
      if (line.starts_with("[")) group = line;
      if (line.find('=') != std::string::npos) values.insert(group + " " + line);
    }
    return values;
  };
  const auto gnome_before = gnome_user_values();
  ASSERT_EQ(gnome_before.size(), 2u);

  {
    auto first = start();
    first->ok("save_profile", {{"profile", profile("home", "Home", free_port(), free_port())}});
    EXPECT_TRUE(first->ok("load_snapshot")["platform"]["systemModeSupported"].get<bool>());
    first->ok("set_connection_mode", {{"mode", "system"}});
    json connection = first->ok("connect")["connection"];
    EXPECT_EQ(connection["phase"], "connected");
    EXPECT_NE(vardel::test_support::read_file(kioslaverc).find("ProxyType=1\n"), std::string::npos);
    EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(gsettings("org.gnome.system.proxy.socks", "host"), "''");
    first->kill_hard();
  }
  auto second = start();
  EXPECT_EQ(second->ok("disconnect")["connection"]["message"], "Disconnected");
  EXPECT_EQ(vardel::test_support::read_file(kioslaverc), kde_before);
  EXPECT_EQ(gnome_user_values(), gnome_before);
  EXPECT_FALSE(fs::exists(runtime_dir_ / "system-proxy-backup.json"));
}

TEST_F(StdioEndToEnd, ConnectAfterACrashReplacesTheHelperLeftBehind) {
  const std::uint16_t http = free_port(), socks = free_port();
  pid_t stale = 0;
  {
    auto first = start();
    first->ok("save_profile", {{"profile", profile("lab", "Lab", http, socks)}});
    stale = first->ok("connect")["connection"]["helperPid"].get<pid_t>();
    first->kill_hard();
  }
  ASSERT_TRUE(process_alive(stale));
  auto second = start();
  json connection = second->ok("connect")["connection"];
  EXPECT_EQ(connection["phase"], "connected");
  EXPECT_EQ(connection["httpPort"], http);
  EXPECT_NE(connection["helperPid"].get<pid_t>(), stale);
  EXPECT_FALSE(process_alive(stale));
  second->ok("disconnect");
}

// Two programs on one data root would take each other's sidecars for leftovers.
TEST_F(StdioEndToEnd, ASecondProgramOnTheSameDataRootIsRefusedUntilTheFirstEnds) {
  const std::string request = R"({"id": 1, "cmd": "load_snapshot", "args": {}})" "\n";
  auto first = start();
  first->ok("load_snapshot");

  const auto second =
      vardel::test_support::run_to_end({DESKTOP_SHELL_PROGRAM, "--stdio"}, environment_with(env_), request);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  const std::string data_root = (root_.path() / "data" / "app.vardel.desktop").string();
  EXPECT_EQ(second.err, "desktop-shell: another desktop-shell is already running on the data root " + data_root +
                            "; only one may run on a data root at a time, so close that one first\n");
  EXPECT_TRUE(first->ok("load_snapshot")["connection"]["phase"] == "disconnected") << "the first one still serves";

  first.reset();  // end of input: it ends once its answers are out
  const auto third =
      vardel::test_support::run_to_end({DESKTOP_SHELL_PROGRAM, "--stdio"}, environment_with(env_), request);
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_TRUE(json::parse(third.out.substr(0, third.out.find('\n')))["ok"].is_object()) << third.out;
}

// A share's gateway leads a process group of its own, so it outlives a program that
// was closed or killed while the share ran. The next run ends it before it answers,
// so the share's old password stops working at once and "Stopped" is what runs.
TEST_F(StdioEndToEnd, AGatewayOfAnEarlierRunEndsWhenTheNextRunStartsAndItsOldPasswordIsRefused) {
  HttpOrigin origin("through the share\n");
  const std::uint16_t http = free_port(), socks = free_port(), shared = free_port();
  const std::string via = "@127.0.0.1:" + std::to_string(shared);
  auto fetch = [&](const std::string& password) { return curl({"-x", "socks5h://alice:" + password + via, origin.url()}); };
  json lan = share("lan", "socks", shared);
  lan["password"] = "oldpass";
  pid_t earlier = 0;
  {
    auto first = start();
    first->ok("save_profile", {{"profile", profile("lab", "Lab", http, socks)}});
    first->ok("connect");
    first->ok("save_share", {{"share", lan}});
    const json started = first->ok("start_share", {{"shareId", "lan"}});
    const json* status = share_status(started, "lan");
    ASSERT_TRUE(status != nullptr && (*status)["running"].get<bool>()) << started.dump();
    earlier = (*status)["pid"].get<pid_t>();
    ASSERT_EQ(fetch("oldpass").body, "through the share\n");
    first->kill_hard();
  }
  ASSERT_TRUE(process_alive(earlier)) << "the gateway outlives the program";
  ASSERT_EQ(fetch("oldpass").body, "through the share\n");

  auto second = start();
  json snapshot = second->ok("load_snapshot");
  EXPECT_FALSE(process_alive(earlier)) << "the earlier run's gateway still serves";
  EXPECT_TRUE(port_is_free(shared));
  EXPECT_NE(fetch("oldpass").exit_code, 0);
  ASSERT_NE(share_status(snapshot, "lan"), nullptr);
  EXPECT_EQ((*share_status(snapshot, "lan"))["message"], "Stopped");

  lan["password"] = "newpass";
  second->ok("save_share", {{"share", lan}});
  second->ok("connect");
  snapshot = second->ok("start_share", {{"shareId", "lan"}});
  ASSERT_TRUE((*share_status(snapshot, "lan"))["running"].get<bool>()) << snapshot.dump();
  EXPECT_EQ(fetch("newpass").body, "through the share\n");
  EXPECT_NE(fetch("oldpass").exit_code, 0);
  second->ok("disconnect");
  EXPECT_TRUE(port_is_free(shared));
}

TEST_F(StdioEndToEnd, DeletingTheConnectedProfileDisconnectsAndAnotherOneDoesNot) {
  auto shell = start();
  shell->ok("save_profile", {{"profile", profile("a", "Alpha", free_port(), free_port())}});
  shell->ok("save_profile", {{"profile", profile("b", "Beta", free_port(), free_port())}});
  json connection = shell->ok("connect")["connection"];
  ASSERT_EQ(connection["activeProfileId"], "a");
  const pid_t helper = connection["helperPid"].get<pid_t>();

  json snapshot = shell->ok("delete_profile", {{"profileId", "b"}});
  EXPECT_EQ(snapshot["connection"]["phase"], "connected");
  EXPECT_EQ(snapshot["profiles"].size(), 1u);
  EXPECT_TRUE(process_alive(helper));

  snapshot = shell->ok("delete_profile", {{"profileId", "a"}});
  EXPECT_EQ(snapshot["connection"]["phase"], "disconnected");
  EXPECT_EQ(snapshot["connection"]["message"], "Disconnected");
  EXPECT_TRUE(snapshot["profiles"].empty());
  EXPECT_TRUE(snapshot["selectedProfileId"].is_null());
  EXPECT_FALSE(process_alive(helper));
  EXPECT_EQ(shell->call("connect")["error"], "add a profile before connecting");
}

// The threads of a running program (its /proc/PID/task entries) and its memory maps.
class ProcessFigures {
 public:
  explicit ProcessFigures(pid_t pid) : proc_("/proc/" + std::to_string(pid)) {}
  std::size_t threads() const {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(proc_ / "task", error)) count += entry.is_directory() ? 1 : 0;
    return count;
  }
  std::size_t maps() const { return vardel::test_support::count_in_file(proc_ / "maps", "\n"); }

 private:
  fs::path proc_;
};

// The memory maps the C library may add while jobs come and go, however many there were
// and however many cores the machine has: each malloc arena the program allows (a heap
// and the reserve behind it), and the stacks of ended threads it caches for reuse (40 MiB
// of 8 MiB stacks, each with its guard page). A leak grows with the work instead: 64
// workers' stacks left mapped are 128 maps.
constexpr std::size_t kAllocatorMapSlack = 2 * vardel::platform::kAllocatorArenas + 2 * 5;

// Every request runs as a job on a worker thread; finished jobs leave nothing behind.
// A page polling every 1.5 s sends 5 000 requests in about two hours: the program must
// not grow with them (a thread's stack kept mapped per request runs the process out of
// memory maps in about 13 hours).
TEST_F(StdioEndToEnd, ThreadsAndMemoryMapsStayFlatOverThousandsOfRequests) {
  auto shell = start();
  const ProcessFigures figures(shell->pid());
  auto threads = [&] { return figures.threads(); };
  auto maps = [&] { return figures.maps(); };
  shell->ok("load_snapshot");
  // The last job's thread may end just after its answer: wait for that, not for a time.
  const std::size_t idle_threads = threads();
  auto settle = [&] { return vardel::test_support::eventually([&] { return threads() <= idle_threads; }); };
  auto serve = [&](int requests) {
    for (int i = 0; i < requests; ++i) shell->ok("load_snapshot");
  };

  serve(99);
  ASSERT_TRUE(settle());
  const std::size_t threads_after_100 = threads();
  const std::size_t maps_after_100 = maps();

  serve(4900);
  // A job's thread (and its stack's mapping) may outlive its answer by a moment.
  EXPECT_TRUE(vardel::test_support::eventually([&] { return threads() <= threads_after_100; }))
      << threads() << " threads after 5000 requests, " << threads_after_100 << " after 100";
  // A leak grows with the requests: one thread's stack per request.
  EXPECT_TRUE(vardel::test_support::eventually([&] { return maps() <= maps_after_100 + kAllocatorMapSlack; }))
      << "memory maps grow with the requests served: " << maps() << " after 5000 requests, " << maps_after_100
      << " after 100";
}

// Requests nested far deeper than any record are refused while they are read, and the
// program goes on serving.
TEST_F(StdioEndToEnd, DeeplyNestedRequestsAreRefusedAndTheProgramGoesOn) {
  auto shell = start();
  const std::string arrays = std::string(150000, '[') + std::string(150000, ']');
  shell->send(R"({"id":1,"cmd":"load_snapshot","args":{"a":)" + arrays + "}}\n" +
              R"({"id":2,"cmd":"load_snapshot","args":)" + arrays + "}\n");
  for (int i = 0; i < 2; ++i) {
    const json answer = shell->next_answer();
    EXPECT_EQ(answer["error"], "request refused: arrays and objects are nested deeper than 64 levels") << answer.dump();
  }
  EXPECT_EQ(shell->ok("load_snapshot")["connection"]["phase"], "disconnected");
  EXPECT_TRUE(process_alive(shell->pid()));
}

// A client that pipelines writes 3 000 requests at once. They wait for the program's
// 64 workers instead of getting a thread each; every one is answered exactly once (in
// the order the answers are ready, each with its id), and once the last answer is out
// the program keeps about the memory maps it had before the burst.
TEST_F(StdioEndToEnd, APipelinedBurstRunsOnAtMost64WorkersAndAnswersEveryRequestOnce) {
  constexpr int kRequests = 3000;
  constexpr std::size_t kWorkers = 64;
  auto shell = start();
  const ProcessFigures figures(shell->pid());
  // The main (reading) thread, the libraries' own threads and the thread of the first
  // job, which a pool keeps for the next one.
  shell->ok("load_snapshot");
  const std::size_t threads_before = figures.threads();
  const std::size_t maps_before = figures.maps();

  std::string burst;
  for (int id = 0; id < kRequests; ++id) burst += json{{"id", id}, {"cmd", "load_snapshot"}}.dump() + "\n";
  shell->send(burst);
  std::size_t peak = figures.threads();
  std::map<int, int> answers;  // id -> times answered
  int failures = 0;
  for (int i = 0; i < kRequests; ++i) {
    const json answer = shell->next_answer();
    peak = std::max(peak, figures.threads());
    ASSERT_TRUE(answer["id"].is_number_integer()) << answer.dump();
    ++answers[answer["id"].get<int>()];
    if (!answer.contains("ok")) ++failures;
  }
  RecordProperty("threads_before", std::to_string(threads_before));
  RecordProperty("peak_threads", std::to_string(peak));
  EXPECT_LE(peak, threads_before + kWorkers)
      << "threads during the burst: " << peak << " at the peak, " << threads_before << " before";

  EXPECT_EQ(failures, 0);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(answers.begin()->first, 0);
  EXPECT_EQ(answers.rbegin()->first, kRequests - 1);
  EXPECT_TRUE(std::all_of(answers.begin(), answers.end(), [](const auto& entry) { return entry.second == 1; }));

  // Before any further request: that is when stacks left unjoined would still be mapped.
  const auto flat = [&] { return figures.maps() <= maps_before + kAllocatorMapSlack; };
  EXPECT_TRUE(vardel::test_support::eventually(flat))
      << "memory maps once the burst is answered: " << figures.maps() << ", before it: " << maps_before;
  RecordProperty("maps_before", std::to_string(maps_before));
  RecordProperty("maps_after", std::to_string(figures.maps()));
}

}  // namespace
}  // namespace vardel::shell::testing
