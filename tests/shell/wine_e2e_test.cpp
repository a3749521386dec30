// The cross-built desktop-shell.exe and its Windows sidecars under Wine, driven from
// Linux over the standard-input transport: what a Windows user does, end to end.
//
// Wine lacks some of what the Windows runtime asks its tools: its powershell is a stub
// that prints nothing, its netstat has no owning-process column, its tasklist prints
// nothing and its taskkill knows no /T. The tests ask each tool themselves, say in
// their output ("[wine] ...") what Wine did, and cover each such step through the
// readers of recorded tool output (as English Windows 10/11 prints it). Where taskkill
// ends nothing, the runtime ends the process itself, which Wine does for real.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tool_output.hpp"
#include "runtime/process/own_processes.hpp"
#include "runtime/process/process_stop.hpp"
#include "tests/e2e/process.hpp"
#include "tests/e2e/webdriver.hpp"
#include "tests/shell/page_server_client.hpp"
#include "tests/shell/stdio_client.hpp"
#include "tests/shell/wine_session.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::shell::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tunnel test compares this word for word with both the error of the refused "connect" and the
// message kept in the connection state, so a change of wording in the runtime has to be made here
// too.
constexpr const char* kElevationText =
    "Tunnel mode requires Administrator on Windows. Reopen Vardel as Administrator to create the TUN interface.";
// The two pieces join at the dot into one expression, so nothing may come between them. It prints
// True or False for the current user, which the tunnel test reads to learn whether a refusal can
// be expected at all.
constexpr const char* kElevationScript =
    "[bool]([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent())."
    "IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)";
// The line feed at the end counts: the bodies curl brings back are compared with this text as a
// whole.
constexpr const char* kBody = "hello through vardel on windows\n";

void note(const std::string& text) { std::cout << "[wine] " << text << std::endl; }

// Text without a line feed comes back whole, because find() then gives npos and substr() takes
// everything; empty text stays empty.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  // Windows tools end lines in "\r\n". Left in place, the carriage return would end up inside the
  // folder paths built from the output of "echo %APPDATA%".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// `netstat -ano -p tcp` as English Windows prints it, with the given listeners
// (address, pid), an unrelated listener and a connection that is not listening.
std::string recorded_netstat(const std::vector<std::pair<std::string, std::uint32_t>>& listeners) {
  auto row = [](std::string proto, std::string local, std::string remote, std::string state, std::uint32_t pid) {
    local.resize(std::max<std::size_t>(local.size() + 1, 23), ' ');
    remote.resize(std::max<std::size_t>(remote.size() + 1, 23), ' ');
    state.resize(16, ' ');
    return "  " + proto + "    " + local + remote + state + std::to_string(pid) + "\r\n";
  };
  std::string text = "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n";
  // This listener and the established connection below must both be passed over by the reader:
  // their pids, 1020 and 7788, are not in the result the caller expects.
  text += row("TCP", "0.0.0.0:135", "0.0.0.0:0", "LISTENING", 1020);
  for (const auto& [address, pid] : listeners) {
    // IPv6 addresses are written in brackets and have "[::]:0" as their remote side. The address
    // must not be empty, since its first character decides.
    text += row("TCP", address, address.front() == '[' ? "[::]:0" : "0.0.0.0:0", "LISTENING", pid);
  }
  text += row("TCP", "192.168.1.20:49822", "140.82.112.22:443", "ESTABLISHED", 7788);
  return text;
}

// `tasklist /FI "PID eq N" /FO CSV /NH` for one process.
std::string recorded_tasklist(const std::string& image, std::uint32_t pid) {
  // The fields are quoted because the memory column has a comma of its own. There is no header
  // line, as /NH asks for none.
  return "\"" + image + "\",\"" + std::to_string(pid) + "\",\"Console\",\"1\",\"9,876 K\"\r\n";
}

// Before a sidecar starts, the runtime ends what of its own still listens on its ports:
// netstat names the pids, tasklist their images. Asks Wine's tools about a sidecar
// that runs now, then reads recorded output the same way.
void cover_stale_listener_scan(const WineSession& wine, std::uint32_t pid, const std::string& image,
                               const std::vector<std::uint16_t>& ports) {
  // The scan is run for the helper and for a gateway; the trace tells in a failure which of the
  // two it was.
  SCOPED_TRACE(image);
  const auto netstat = wine.run("netstat", {"-ano", "-p", "tcp"});
  // An empty result is not a failure here. It means that this netstat names no owners, and only
  // the recorded output below can then test the reader.
  const auto real_pids = platform::listening_pids_from_netstat(platform::decode_utf8_lossy(netstat.out), ports);
  if (real_pids.empty()) {
    note("netstat -ano -p tcp prints no owning-process column (" + first_line(netstat.out.substr(netstat.out.find("Proto"))) +
         "), so the stale-listener scan before starting " + image + " found nothing to check; covered by the netstat reader on recorded output");
  } else {
    note("netstat -ano -p tcp named the owner of " + image + "'s ports for real");
    // One process may own several of the ports, as the helper does with its HTTP and SOCKS ports,
    // yet its pid is expected once.
    EXPECT_EQ(real_pids, std::vector<std::uint32_t>{pid});
  }
  // Lists each port twice, on IPv4 loopback and on the IPv6 wildcard address. Two ports make four
  // rows with the same pid, and the reader must reduce them to a single entry.
  std::vector<std::pair<std::string, std::uint32_t>> listeners;
  for (std::uint16_t port : ports) {
    listeners.emplace_back("127.0.0.1:" + std::to_string(port), pid);
    listeners.emplace_back("[::]:" + std::to_string(port), pid);
  }
  EXPECT_EQ(platform::listening_pids_from_netstat(recorded_netstat(listeners), ports), std::vector<std::uint32_t>{pid});

  // Asks for the one pid only, so that the first image named is that of the sidecar and can be
  // compared with it directly.
  const auto tasklist = wine.run("tasklist", {"/FI", "PID eq " + std::to_string(pid), "/FO", "CSV", "/NH"});
  const auto real_image = platform::image_name_from_tasklist(platform::decode_utf8_lossy(tasklist.out));
  if (!real_image) {
    note("tasklist /FI \"PID eq " + std::to_string(pid) + "\" /FO CSV /NH printed nothing (exit code " +
         std::to_string(tasklist.exit_code) + "); the image check is covered by the tasklist reader on recorded output");
  } else {
    note("tasklist named " + *real_image + " for real");
    EXPECT_EQ(*real_image, image);
  }
  // The recorded image is in capitals, "VARDEL-HELPER.EXE" for "vardel-helper.exe", and must come
  // back in lower case. The caller therefore has to pass the image name in lower case. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  std::string shouted = image;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto recorded_image = platform::image_name_from_tasklist(recorded_tasklist(shouted, pid));
  ASSERT_TRUE(recorded_image.has_value());
  EXPECT_EQ(*recorded_image, image);
  // The name as the reader returns it must also pass the runtime's own test for its sidecars,
  // which links the two steps of the scan.
  EXPECT_TRUE(runtime::is_own_sidecar_image(*recorded_image));
  // With no matching process tasklist prints a sentence instead of a CSV row. That must give no
  // image, not the first word of the sentence.
  EXPECT_FALSE(platform::image_name_from_tasklist("INFO: No tasks are running which match the specified criteria.\r\n"));
}

// Every stop runs `taskkill /PID N /T /F` first and then terminates the child itself.
void report_tree_kill(const WineSession& wine) {
  // Windows pids are multiples of four, so this one belongs to no process and nothing can be ended
  // by accident. A taskkill that accepts /T gets as far as looking for the process and answers
  // 128, not found; another exit code is taken to mean that the switch itself was refused.
  const auto taskkill = wine.run("taskkill", {"/PID", "4294967294", "/T", "/F"});
  if (taskkill.exit_code == 128) {
    note("taskkill /T ran for real");
  } else {
    note("taskkill knows no /T (\"" + first_line(taskkill.out + taskkill.err) + "\", exit code " +
         std::to_string(taskkill.exit_code) +
         "): each stop's taskkill ended nothing, and the sidecar was then ended directly (TerminateProcess) for "
         "real; the killing of processes a sidecar started itself is not covered under Wine");
  }
}

// Searches by the full Windows path, which lies in this test's own temporary folder, so programs
// of the same name installed elsewhere do not count. Two processes of one program cannot be told
// apart this way: the answer turns false only when the last has ended.
bool has_process(const fs::path& program) { return !processes_mentioning(windows_path(program)).empty(); }

// Gives each test a Wine session and an install folder of its own, holding just desktop-shell.exe;
// a test places the sidecars it needs before it starts the program. TearDown runs before the
// members are destroyed, so processes are ended before their folder is removed.
class WineEndToEnd : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but TearDown still runs, so it must cope with an
  // app_ that was never set.
  void SetUp() override {
    if (!wine_.skip_reason().empty()) GTEST_SKIP() << wine_.skip_reason();
    app_ = root_.path() / "Vardel";
    place("shell/desktop-shell.exe", app_ / "desktop-shell.exe");
  }

  void TearDown() override {
    // Whatever this test started and still runs, after a failed assertion or by design
    // (sidecars outlive a killed desktop-shell.exe).
    kill_processes_mentioning(windows_path(root_.path()));
    // The shell is started by its Linux path, while sidecars show up under Windows paths, so both
    // spellings of the folder are searched. Ending the processes comes before the removal below,
    // as a running program could write its files again.
    kill_processes_mentioning(root_.path().string());
    for (const auto& folder : standard_layout_) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  }

  // A program of the cross build, linked (or copied) into the test's install folder.
  void place(const std::string& built, const fs::path& to) {
    // A hard link cannot cross file systems, hence the copy when linking fails. A linked program
    // shares its content with the build output, so a test must not write to it. The target must
    // not exist yet: the link would fail and the copy would then throw.
    fs::create_directories(to.parent_path());
    std::error_code error;
    fs::create_hard_link(wine_.windows_program(built), to, error);
    if (error) fs::copy_file(wine_.windows_program(built), to);
  }

  // The shell is handed out by pointer so that a test can end it midway with reset() and then look
  // at what is left. Shells started with the same environment in one test work on the same data
  // folders.
  std::unique_ptr<StdioShell> start(const Environment& extra) {
    return std::make_unique<StdioShell>(wine_.command((app_ / "desktop-shell.exe").string(), {"--stdio"}),
                                        wine_.environment(extra));
  }

  // The per-user data folders of the standard layout, emptied now and when the test ends.
  std::pair<std::string, std::string> standard_layout_folders() {
    // Only Wine's cmd knows where these folders are, so it is asked to expand the variables. The
    // results stay Windows paths, as the program reports them in its snapshots; the Linux form is
    // kept only for removing the folders.
    const auto roaming = first_line(wine_.run("cmd", {"/c", "echo %APPDATA%"}).out);
    const auto local = first_line(wine_.run("cmd", {"/c", "echo %LOCALAPPDATA%"}).out);
    for (const auto& base : {roaming, local}) {
      standard_layout_.push_back(wine_.linux_path(base + "\\app.vardel.desktop"));
      std::error_code ignored;
      fs::remove_all(standard_layout_.back(), ignored);
    }
    // The order matters to the caller: the roaming folder holds the configuration, the local one
    // the logs and runtime files.
    return {roaming + "\\app.vardel.desktop", local + "\\app.vardel.desktop"};
  }

  WineSession wine_;
  test_support::TempDir root_;
  fs::path app_;
  // Linux paths, filled by standard_layout_folders(). It stays empty in tests with the portable
  // layout, whose data lies under root_.
  std::vector<fs::path> standard_layout_;
};

// The first request ends in "\r\n" and the others in "\n", and both must be accepted. The answers
// may hold no carriage return, which a Windows stream in text mode would add before every line
// feed.
TEST_F(WineEndToEnd, StdioAnswersEachRequestOnALineEndingInLineFeedAlone) {
  const std::string requests =
      "{\"id\": 1, \"cmd\": \"load_snapshot\"}\r\n"
      "{\"id\": 2, \"cmd\": \"set_connection_mode\", \"args\": {\"mode\": \"system\"}}\n"
      "{\"id\": 3, \"cmd\": \"no_such_command\"}\n";
  const auto done = e2e::run_to_end(wine_.command((app_ / "desktop-shell.exe").string(), {"--stdio"}),
                                    environment_with(wine_.environment({{"VARDEL_PORTABLE", " Yes "}})), requests,
                                    std::chrono::seconds(120));
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out.find('\r'), std::string::npos) << done.out;
  ASSERT_FALSE(done.out.empty());
  EXPECT_EQ(done.out.back(), '\n');

  // Answers are filed by id, so their order is not tested. Each line must be JSON by itself: a
  // stray line of other text makes parse() throw and fails the test.
  std::map<int, json> answers;
  std::istringstream lines(done.out);
  for (std::string line; std::getline(lines, line);) {
    json answer = json::parse(line);
    answers[answer["id"].get<int>()] = answer;
  }
  ASSERT_EQ(answers.size(), 3u) << done.out;
  const json& snapshot = answers[1]["ok"];
  EXPECT_EQ(snapshot["platform"]["os"], "windows");
  EXPECT_TRUE(snapshot["platform"]["systemModeSupported"].get<bool>());
  // " Yes " selects the portable layout beside the executable, created at the start.
  EXPECT_EQ(snapshot["configDir"], windows_path(app_ / "portable-data" / "config"));
  EXPECT_EQ(snapshot["logsDir"], windows_path(app_ / "portable-data" / "vardel-logs"));
  for (const char* folder : {"config", "runtime", "vardel-logs"}) {
    EXPECT_TRUE(fs::is_directory(app_ / "portable-data" / folder)) << folder;
  }
  EXPECT_EQ(answers[2]["ok"]["connectionMode"], "system");
  EXPECT_EQ(answers[3]["error"], "unknown command `no_such_command`");
  // Compared byte for byte: two spaces of indentation, line feeds alone, no line feed at the end,
  // and an unset profile written as null instead of being left out.
  EXPECT_EQ(test_support::read_file(app_ / "portable-data" / "config" / "settings.json"),
            "{\n  \"selectedProfileId\": null,\n  \"connectionMode\": \"system\"\n}");
}

// Commands nested far deeper than any record, to the page server and over the standard
// streams: refused while they are read, and the program serves on.
TEST_F(WineEndToEnd, DeeplyNestedCommandsAreRefusedAndTheProgramServesOn) {
  const std::string too_deep = "request refused: arrays and objects are nested deeper than 64 levels";
  // arrays(3) gives "[[[]]]": valid JSON, so that only the depth can be the reason for a refusal.
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The marker is empty; that it lies beside the executable is enough to select the portable
  // layout.
  test_support::write_file(app_ / "vardel-portable", "");
  {
    ServedShell served(wine_.command((app_ / "desktop-shell.exe").string(), {"--serve"}), wine_.environment());
    const PageAccess access = served.trade_secret();
    for (const std::size_t depth : {20000u, 150000u}) {
      SCOPED_TRACE(depth);
      const fs::path body = root_.path() / "nested.json";
      // The body goes to curl through a file. At depth 150000 it has 300000 brackets, more than
      // Linux accepts in a single command-line argument.
      test_support::write_file(body, R"({"command":"load_snapshot","args":{"a":)" + arrays(depth) + "}}");
      const HttpAnswer answer =
          served.request({"-X", "POST", "-H", "X-Vardel-Key: " + access.key, "-H", "Content-Type: application/json",
                          "--data-binary", "@" + body.string()},
                         "/invoke");
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(json::parse(answer.body, nullptr, false)["error"], too_deep) << answer.body;
    }
    // The page server answers with "ok" as a flag and the result under "value", whereas over the
    // standard streams "ok" holds the result itself, as read further down.
    const json snapshot = served.call(access, "load_snapshot");
    EXPECT_EQ(snapshot["ok"], true) << snapshot.dump();
    EXPECT_EQ(snapshot["value"]["platform"]["os"], "windows");
  }
  // The first request nests arrays directly as its arguments, the second inside an object, and the
  // third is ordinary. The third shows that reading picks up again at the next line after a
  // refusal.
  const std::string requests = R"({"id":1,"cmd":"load_snapshot","args":)" + arrays(150000) + "}\n" +
                               R"({"id":2,"cmd":"load_snapshot","args":{"a":)" + arrays(20000) + "}}\n" +
                               R"({"id":3,"cmd":"load_snapshot"})" + "\n";
  const auto done = e2e::run_to_end(wine_.command((app_ / "desktop-shell.exe").string(), {"--stdio"}),
                                    environment_with(wine_.environment()), requests, std::chrono::seconds(120));
  ASSERT_EQ(done.exit_code, 0) << done.err;
  std::vector<json> refused;
  json served_after;
  std::istringstream lines(done.out);
  for (std::string line; std::getline(lines, line);) {
    json answer = json::parse(line);
    // Only the good request is recognised by its id. Whatever else comes back counts as a refusal,
    // so the test does not depend on the id a refused request is answered with.
    if (answer["id"] == 3) {
      served_after = answer;
    } else {
      refused.push_back(answer);
    }
  }
  ASSERT_EQ(refused.size(), 2u) << done.out;
  for (const json& answer : refused) EXPECT_EQ(answer["error"], too_deep);
  EXPECT_EQ(served_after["ok"]["platform"]["os"], "windows") << done.out;
}

TEST_F(WineEndToEnd, ProxyModeAndBothSharesCarryTrafficAndDisconnectLeavesNothingRunning) {
  // The installed layout: sidecars found beside the program, data kept beside it.
  place("tools/dev-helper/vardel-dev-helper.exe", app_ / "sidecars" / "windows" / "vardel-helper.exe");
  // The gateway lies right beside the program and the helper in "sidecars/windows", so the test
  // covers both places where sidecars are looked for.
  place("gateway/vardel-gateway.exe", app_ / "vardel-gateway.exe");
  test_support::write_file(app_ / "vardel-portable", "");
  HttpOrigin origin(kBody);
  const std::uint16_t http = free_port(), socks = free_port(), socks_share = free_port(), http_share = free_port();

  auto shell = start({});
  shell->ok("save_profile", {{"profile", profile("lab", "Lab", http, socks)}});
  json snapshot = shell->ok("connect");
  const json& connection = snapshot["connection"];
  ASSERT_EQ(connection["phase"], "connected") << snapshot.dump();
  EXPECT_EQ(connection["message"], "Connected via Lab");
  EXPECT_EQ(connection["mode"], "proxy");
  EXPECT_EQ(connection["httpPort"], http);
  EXPECT_EQ(connection["socksPort"], socks);
  EXPECT_FALSE(connection["systemProxyEnabled"].get<bool>());
  EXPECT_EQ(snapshot["configDir"], windows_path(app_ / "portable-data" / "config"));
  // Copied out because connection refers into snapshot, which is assigned anew when the shares
  // start; connection must not be used after that.
  const auto helper = connection["helperPid"].get<std::uint32_t>();
  EXPECT_TRUE(has_process(app_ / "sidecars" / "windows" / "vardel-helper.exe"));
  EXPECT_EQ(runtime::pid_from_pid_file(test_support::read_file(app_ / "portable-data" / "runtime" / "helper.pid")),
            helper);
  EXPECT_TRUE(fs::exists(app_ / "portable-data" / "vardel-logs" / "helper.log"));

  EXPECT_EQ(curl({"-x", "http://127.0.0.1:" + std::to_string(http), origin.url()}).body, kBody);
  // With this option curl leaves the host name to the proxy to resolve, so the SOCKS side has to
  // handle names as well as addresses.
  EXPECT_EQ(curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socks), origin.url()}).body, kBody);
  cover_stale_listener_scan(wine_, helper, "vardel-helper.exe", {http, socks});

  snapshot = start_socks_and_http_shares(*shell, socks_share, http_share);
  for (const char* id : {"socks-share", "http-share"}) {
    const json* status = share_status(snapshot, id);
    ASSERT_NE(status, nullptr) << id;
    EXPECT_TRUE((*status)["running"].get<bool>()) << id << "\n" << share_tail(snapshot, id);
    EXPECT_EQ((*status)["message"], "Sharing");
    EXPECT_NE(share_tail(snapshot, id).find("gateway started"), std::string::npos) << id;
  }
  EXPECT_TRUE(has_process(app_ / "vardel-gateway.exe"));

  expect_shares_serve_only_the_password(socks_share, http_share, origin.url(), kBody);
  const auto gateway = (*share_status(snapshot, "socks-share"))["pid"].get<std::uint32_t>();
  // Each gateway names itself in its pid file, where a later run looks for it.
  EXPECT_EQ(runtime::pid_from_pid_file(
                test_support::read_file(app_ / "portable-data" / "runtime" / "share-socks-share.pid")),
            gateway);
  // Only the SOCKS port is passed: the HTTP share is served by another gateway process, whose pid
  // would not match this one.
  cover_stale_listener_scan(wine_, gateway, "vardel-gateway.exe", {socks_share});

  shell->ok("stop_share", {{"shareId", "socks-share"}});
  // Both shares have to be stopped before the process check below, since their gateways run the
  // same executable.
  snapshot = shell->ok("stop_share", {{"shareId", "http-share"}});
  for (const auto& status : snapshot["shareStatuses"]) EXPECT_FALSE(status["running"].get<bool>());
  EXPECT_FALSE(has_process(app_ / "vardel-gateway.exe"));
  EXPECT_TRUE(port_is_free(socks_share));
  EXPECT_TRUE(port_is_free(http_share));
  EXPECT_FALSE(fs::exists(app_ / "portable-data" / "runtime" / "share-socks-share.pid"));
  // Deleting a running share stops its gateway first.
  snapshot = shell->ok("start_share", {{"shareId", "http-share"}});
  ASSERT_TRUE((*share_status(snapshot, "http-share"))["running"].get<bool>());
  snapshot = shell->ok("delete_share", {{"shareId", "http-share"}});
  // Must hold before the first element is read on the next line.
  ASSERT_EQ(snapshot["shares"].size(), 1u);
  EXPECT_EQ(snapshot["shares"][0]["id"], "socks-share");
  EXPECT_FALSE(has_process(app_ / "vardel-gateway.exe"));
  EXPECT_TRUE(port_is_free(http_share));

  snapshot = shell->ok("disconnect");
  EXPECT_EQ(snapshot["connection"]["phase"], "disconnected");
  EXPECT_EQ(snapshot["connection"]["message"], "Disconnected");
  EXPECT_TRUE(snapshot["connection"]["helperPid"].is_null());
  // The shell itself still runs here but is known by its Linux path, so a search for the Windows
  // path finds sidecars only. The Linux path is searched once the shell has ended.
  EXPECT_TRUE(processes_mentioning(windows_path(root_.path())).empty()) << "a sidecar is still running";
  for (std::uint16_t port : {http, socks, socks_share, http_share}) EXPECT_TRUE(port_is_free(port)) << port;
  EXPECT_FALSE(fs::exists(app_ / "portable-data" / "runtime" / "helper.pid"));
  report_tree_kill(wine_);

  shell.reset();  // end of input: the program ends once every answer is out
  EXPECT_TRUE(processes_mentioning(root_.path().string()).empty());
}

TEST_F(WineEndToEnd, SystemModeSwitchesTheUserRegistryAndAfterACrashTheNextDisconnectPutsEveryValueBack) {
  ProxyValuesGuard guard(wine_);
  ProxyRepairValueGuard repair_guard(wine_);
  // The starting state has three values set and two missing. The missing ones matter: putting them
  // back means deleting them, not writing an empty text.
  ASSERT_TRUE(set_registry_value(wine_, kInternetSettings, "ProxyEnable", {"REG_DWORD", "0"}));
  ASSERT_TRUE(set_registry_value(wine_, kInternetSettings, "ProxyOverride", {"REG_SZ", "<local>;*.corp.example"}));
  ASSERT_TRUE(set_registry_value(wine_, kInternetSettings, "AutoConfigURL",
                                 {"REG_SZ", "http://wpad.corp.example/proxy.pac"}));
  delete_registry_value(wine_, kInternetSettings, "ProxyServer");
  delete_registry_value(wine_, kInternetSettings, "AutoDetect");
  const RegistryValues before = proxy_values(wine_);
  ASSERT_EQ(before.size(), 3u);

  // The standard layout: the user's known folders, the helper named by the environment.
  const auto [config_dir, local_dir] = standard_layout_folders();
  place("tools/dev-helper/vardel-dev-helper.exe", app_ / "vardel-dev-helper.exe");
  // "0" keeps the standard layout. Both shells get this same environment, so the second finds the
  // data root the first one left.
  const Environment env{{"VARDEL_PORTABLE", "0"}, {"VARDEL_HELPER_BIN", windows_path(app_ / "vardel-dev-helper.exe")}};
  const fs::path backup = wine_.linux_path(local_dir + "\\runtime\\system-proxy-backup.json");
  HttpOrigin origin(kBody);
  const std::uint16_t http = free_port(), socks = free_port();
  {
    auto first = start(env);
    json snapshot = first->ok("load_snapshot");
    EXPECT_EQ(snapshot["configDir"], config_dir);
    EXPECT_EQ(snapshot["logsDir"], local_dir + "\\vardel-logs");
    first->ok("save_profile", {{"profile", profile("home", "Home", http, socks)}});
    first->ok("set_connection_mode", {{"mode", "system"}});
    const json connection = first->ok("connect")["connection"];
    ASSERT_EQ(connection["phase"], "connected") << connection.dump();
    EXPECT_EQ(connection["mode"], "system");
    EXPECT_TRUE(connection["systemProxyEnabled"].get<bool>());

    const RegistryValues switched = proxy_values(wine_);
    const std::string server = "http=127.0.0.1:" + std::to_string(http) + ";https=127.0.0.1:" + std::to_string(http);
    // The whole set is compared, so an AutoDetect value that appeared, or a lost override list,
    // would fail as well. Numbers read back in hexadecimal, hence "0x1".
    EXPECT_EQ(switched, (RegistryValues{{"ProxyEnable", {"REG_DWORD", "0x1"}},
                                        {"ProxyServer", {"REG_SZ", server}},
                                        {"ProxyOverride", before.at("ProxyOverride")},
                                        {"AutoConfigURL", before.at("AutoConfigURL")}}));
    // The backup tells a missing value from an empty one by writing null, which is what later
    // allows the value to be deleted again.
    EXPECT_EQ(test_support::read_file(backup),
              "{\n  \"proxyEnable\": 0,\n  \"proxyServer\": null,\n  \"proxyOverride\": \"<local>;*.corp.example\",\n"
              "  \"autoConfigUrl\": \"http://wpad.corp.example/proxy.pac\",\n  \"autoDetect\": null\n}");
    EXPECT_EQ(curl({"-x", "http://127.0.0.1:" + std::to_string(http), origin.url()}).body, kBody);
    // Ends the program without a disconnect, so the backup and the helper's pid file stay behind
    // for the next run.
    first->kill_hard();
  }
  // The helper outlives the killed program, and the settings stay switched.
  EXPECT_TRUE(has_process(app_ / "vardel-dev-helper.exe"));
  EXPECT_EQ(proxy_values(wine_).at("ProxyEnable").data, "0x1");

  auto second = start(env);
  json snapshot = second->ok("load_snapshot");
  EXPECT_EQ(snapshot["connection"]["phase"], "disconnected");
  // The flag describes what this run has switched, not the registry, where the proxy is still on
  // at this point.
  EXPECT_FALSE(snapshot["connection"]["systemProxyEnabled"].get<bool>());
  // This run never connected. It can restore the settings only from the backup file, and find the
  // helper only through its pid file.
  snapshot = second->ok("disconnect");
  EXPECT_EQ(snapshot["connection"]["message"], "Disconnected");
  EXPECT_EQ(proxy_values(wine_), before);
  EXPECT_FALSE(fs::exists(backup));

  // Disconnect also ends the helper the killed program left behind: its pid file names
  // a process of the helper's image whose command line hands it this data root's
  // "helper.json". taskkill's /T ends nothing under Wine; the process is then ended
  // directly. Nothing is left listening.
  EXPECT_FALSE(fs::exists(wine_.linux_path(local_dir + "\\runtime\\helper.pid")));
  EXPECT_FALSE(has_process(app_ / "vardel-dev-helper.exe")) << "the earlier run's helper still runs";
  EXPECT_TRUE(processes_mentioning(windows_path(root_.path())).empty());
  EXPECT_TRUE(port_is_free(http)) << "something still listens on the HTTP port " << http;
  EXPECT_TRUE(port_is_free(socks)) << "something still listens on the SOCKS port " << socks;
}

TEST_F(WineEndToEnd, TunnelModeWithoutElevationStopsTheConnectionAndStartsNoHelper) {
  const auto powershell = wine_.run("powershell", {"-NoProfile", "-NonInteractive", "-Command", kElevationScript});
  // An elevated user would not be refused, so the rest of the test would have nothing to check.
  if (platform::elevation_answer_is_true(platform::decode_utf8_lossy(powershell.out))) {
    GTEST_SKIP() << "powershell under this Wine reports an elevated user";
  }
  if (platform::trim_whitespace(platform::decode_utf8_lossy(powershell.out)).empty()) {
    note("powershell is a stub that prints nothing (exit code " + std::to_string(powershell.exit_code) +
         "), so is_elevated answered false for real; the answer of an elevated Windows is covered by the reader on "
         "recorded output");
  }
  EXPECT_TRUE(platform::elevation_answer_is_true("True\r\n"));
  EXPECT_FALSE(platform::elevation_answer_is_true("False\r\n"));

  place("tools/dev-helper/vardel-dev-helper.exe", app_ / "vardel-dev-helper.exe");
  const fs::path runtime_dir = app_ / "portable-data" / "runtime";
  const std::uint16_t http = free_port(), socks = free_port();
  auto shell = start({{"VARDEL_PORTABLE", "1"},
                      {"VARDEL_HELPER_BIN", windows_path(app_ / "vardel-dev-helper.exe")},
                      {"VARDEL_TUNNEL_BIN", windows_path(app_ / "vardel-tunnel.exe")}});
  shell->ok("save_profile", {{"profile", profile("lab", "Lab", http, socks)}});
  EXPECT_EQ(shell->ok("set_selected_profile", {{"profileId", "lab"}})["selectedProfileId"], "lab");
  // Connects in proxy mode first, so that the refused tunnel has a running helper to stop. Without
  // it the checks at the end would pass with nothing done.
  ASSERT_EQ(shell->ok("connect")["connection"]["phase"], "connected");
  ASSERT_TRUE(has_process(app_ / "vardel-dev-helper.exe"));

  shell->ok("set_connection_mode", {{"mode", "tunnel"}});
  // call() returns the raw answer, from which the error is read; ok() is for commands that are
  // expected to succeed.
  EXPECT_EQ(shell->call("connect")["error"], kElevationText);
  // A fresh snapshot shows that the refusal was kept as the connection's state and not only
  // returned to the caller.
  const json connection = shell->ok("load_snapshot")["connection"];
  EXPECT_EQ(connection["phase"], "error");
  EXPECT_EQ(connection["message"], kElevationText);
  EXPECT_TRUE(connection["helperPid"].is_null());
  EXPECT_FALSE(connection["tunnelActive"].get<bool>());
  // The refusal comes after the old connection is taken down: helper, pid file and both ports are
  // gone, and no tunnel configuration has been written.
  EXPECT_FALSE(has_process(app_ / "vardel-dev-helper.exe"));
  EXPECT_FALSE(fs::exists(runtime_dir / "helper.pid"));
  EXPECT_FALSE(fs::exists(runtime_dir / "tunnel.json"));
  EXPECT_TRUE(port_is_free(http));
  EXPECT_TRUE(port_is_free(socks));
  // The profile is still the selected one and its last connection ended in an error; neither may
  // keep it from being deleted.
  EXPECT_TRUE(shell->ok("delete_profile", {{"profileId", "lab"}})["profiles"].empty());
  shell.reset();
  EXPECT_TRUE(processes_mentioning(root_.path().string()).empty());
}

}  // namespace
}  // namespace vardel::shell::testing
