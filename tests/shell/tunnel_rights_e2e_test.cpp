// Tunnel mode for a user who is not root: desktop-shell --stdio runs as an unprivileged
// user in a private network namespace whose mount namespace offers an accessible
// /dev/net/tun, with a stand-in engine (tun-engine) that really creates "vardel-tun"
// before it reports readiness. The ways it can go: the engine's file carries the
// capability, desktop-shell holds it (and must hand it to the engine alone), or nobody
// has it; and when desktop-shell's own file carries it, anybody who runs it could ask
// for it, so only an installed engine that nobody but root can change gets it.
#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/shell/stdio_client.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/process.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::shell::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr unsigned long long kNetAdmin = 1ULL << CAP_NET_ADMIN;
constexpr unsigned long long kNetRaw = 1ULL << CAP_NET_RAW;

// The network namespace a process lives in, as "net:[inode]".
std::string network_namespace_of(pid_t pid) {
  std::error_code error;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", error);
  return error ? std::string() : target.string();
}

// Ends every process of a private network namespace that this test made, so that the
// namespace and its mounts go away, whatever the test's outcome.
class NamespaceReaper {
 public:
  NamespaceReaper() = default;
  NamespaceReaper(const NamespaceReaper&) = delete;
  NamespaceReaper& operator=(const NamespaceReaper&) = delete;
  ~NamespaceReaper() { reap(); }

  // Takes the namespace of a process that is known to run inside it already. The
  // namespace of this test itself is never taken.
  void watch(pid_t inside) {
    std::string name = network_namespace_of(inside);
    if (!name.empty() && name != network_namespace_of(::getpid())) namespace_ = name;
  }
  bool watching() const { return !namespace_.empty(); }

  std::vector<pid_t> members() const {
    std::vector<pid_t> pids;
    if (namespace_.empty()) return pids;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      if (network_namespace_of(pid) == namespace_) pids.push_back(pid);
    }
    return pids;
  }

  void reap() {
    for (int round = 0; round < 100; ++round) {
      auto pids = members();
      if (pids.empty()) return;
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  std::string namespace_;
};

struct CapabilitySets {
  unsigned long long inheritable = 0, permitted = 0, effective = 0, ambient = 0;
  unsigned long long all() const { return inheritable | permitted | effective | ambient; }
};

CapabilitySets capabilities_of(pid_t pid) {
  CapabilitySets sets;
  std::istringstream lines(vardel::test_support::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line)) {
    auto mask = [&] { return std::stoull(line.substr(7), nullptr, 16); };
    if (line.starts_with("CapInh:")) sets.inheritable = mask();
    if (line.starts_with("CapPrm:")) sets.permitted = mask();
    if (line.starts_with("CapEff:")) sets.effective = mask();
    if (line.starts_with("CapAmb:")) sets.ambient = mask();
  }
  return sets;
}

// Whether the network namespace of the process has the interface.
bool has_interface(pid_t inside, const std::string& name) {
  // Lines: the name, right-aligned in six columns (longer names from the first), ":".
  std::istringstream lines(vardel::test_support::read_file("/proc/" + std::to_string(inside) + "/net/dev"));
  std::string line;
  while (std::getline(lines, line)) {
    auto start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, name.size() + 1, name + ":") == 0) return true;
  }
  return false;
}

// The ip rules of the process's network namespace (both families) at the priorities
// the configuration hands the engine.
std::vector<std::string> engine_rules_in(pid_t inside) {
  std::vector<std::string> found;
  for (const char* family : {"-4", "-6"}) {
    auto done = vardel::test_support::run_to_end(
        {"nsenter", "--net=/proc/" + std::to_string(inside) + "/ns/net", "ip", family, "rule"});
    std::istringstream lines(done.out);
    std::string line;
    while (std::getline(lines, line)) {
      const auto priority = std::strtoul(line.c_str(), nullptr, 10);
      if (priority >= 9046 && priority <= 9056) found.push_back(std::string(family) + " " + line);
    }
  }
  return found;
}

json profile() {
  return json{{"id", "lab"},
              {"name", "Lab"},
              {"brokerBaseUrl", "https://127.0.0.1:8443/relay"},
              {"clientToken", "token"},
              {"verifyTls", true},
              {"http2Ctl", false},
              {"http2Data", false},
              {"httpPort", free_port()},
              {"socksPort", free_port()},
              {"httpTimeoutSeconds", 30},
              {"flushDelaySeconds", 0.05},
              {"idleRepollCtlSeconds", 1.0},
              {"idleRepollDataSeconds", 1.0},
              {"traceEnabled", false}};
}

void link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_hard_link(from, to, error);
  if (error) fs::copy_file(from, to);
}

enum class Grant {
  engine_file,          // the engine's file: cap_net_admin,cap_net_raw+ep
  desktop_shell,        // desktop-shell is started with them in its ambient set
  desktop_shell_file,   // desktop-shell's own file: cap_net_admin,cap_net_raw+p
  nobody,
};

struct Start {
  Grant grant = Grant::nobody;
  // VARDEL_TUNNEL_BIN for desktop-shell; nothing: unset.
  std::optional<std::string> tunnel_bin;
  // The programs' folder is mounted on /mnt, where every folder above it is root's alone.
  bool root_only_place = false;
  // desktop-shell starts under no_new_privs, as a sandbox or a service may start it.
  bool no_new_privs = false;
};

// Where programs run from when they must sit in folders that only root can change.
const fs::path kRootOnlyPlace = "/mnt";

// The first text of the refusal to pass desktop-shell's file capability to an engine.
std::string file_capability_refusal_start(const std::string& engine) {
  return "Tunnel mode does not pass the CAP_NET_ADMIN capability that desktop-shell holds by file capability to '" +
         engine + "': ";
}
const std::string kFileCapabilityRefusalEnd =
    ". It goes only to a vardel-tunnel installed beside desktop-shell or in <prefix>/lib/vardel, owned by root in "
    "folders that only root can write to.";

class TunnelRightsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "building the unprivileged case takes root (as in CI)";
    if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "this machine has no TUN device";
    uid_ = 40000 + static_cast<uid_t>(::getpid() % 20000);
    // Programs where the unprivileged user may run them; desktop-shell finds its
    // sidecars beside itself, as an installed copy does.
    apps_ = root_.path() / "apps";
    fs::create_directories(apps_);
    link_or_copy(DESKTOP_SHELL_PROGRAM, apps_ / "desktop-shell");
    link_or_copy(DEV_HELPER_PROGRAM, apps_ / "vardel-helper");
    fs::copy_file(TUN_ENGINE_PROGRAM, apps_ / "vardel-tunnel");  // a file of its own: it may get capabilities
    home_ = root_.path() / "home";
    fs::create_directories(home_ / ".config");
    fs::create_directories(home_ / ".local" / "share");
    fs::create_directories(root_.path() / "dev");
    for (const auto& entry : fs::recursive_directory_iterator(home_)) ::chown(entry.path().c_str(), uid_, uid_);
    ::chown(home_.c_str(), uid_, uid_);
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  }

  void TearDown() override {
    reaper_.reap();
    shell_.reset();
  }

  // Gives the file the capabilities (a file of its own: a hard link would change the
  // build's file too).
  void grant_file(const fs::path& file, const char* text) {
    cap_t caps = cap_from_text(text);
    int set = cap_set_file(file.c_str(), caps);
    cap_free(caps);
    ASSERT_EQ(set, 0) << "the file system keeps no capabilities";
    struct statvfs info {};
    ASSERT_EQ(::statvfs(file.c_str(), &info), 0);
    if (info.f_flag & ST_NOSUID) GTEST_SKIP() << "the temporary folder is mounted nosuid: file capabilities do nothing";
  }

  void grant_engine_file() { grant_file(apps_ / "vardel-tunnel", "cap_net_admin,cap_net_raw+ep"); }

  // A stand-in engine in a folder of the unprivileged user, as anybody could name one.
  fs::path users_own_engine() {
    fs::path engine = home_ / "bin" / "engine";
    fs::create_directories(engine.parent_path());
    fs::copy_file(TUN_ENGINE_PROGRAM, engine);
    ::chown(engine.parent_path().c_str(), uid_, uid_);
    ::chown(engine.c_str(), uid_, uid_);
    return engine;
  }

  // The folder desktop-shell and its sidecars run from, as desktop-shell sees it.
  fs::path programs_place(const Start& how) const { return how.root_only_place ? kRootOnlyPlace : apps_; }

  void start(Grant grant) { start(Start{.grant = grant}); }

  // desktop-shell in its namespaces, as the unprivileged user; with Grant::desktop_shell
  // it is given CAP_NET_ADMIN and CAP_NET_RAW as ambient capabilities (which every
  // child would inherit unless desktop-shell withholds them).
  void start(const Start& how) {
    if (how.grant == Grant::desktop_shell_file) {
      fs::remove(apps_ / "desktop-shell");
      fs::copy_file(DESKTOP_SHELL_PROGRAM, apps_ / "desktop-shell");
      grant_file(apps_ / "desktop-shell", "cap_net_admin,cap_net_raw+p");
      if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    }
    if (how.root_only_place) {
      struct stat place {};
      struct stat top {};
      if (::stat(kRootOnlyPlace.c_str(), &place) != 0 || !S_ISDIR(place.st_mode) || ::stat("/", &top) != 0 ||
          top.st_uid != 0 || (top.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        GTEST_SKIP() << "no folder here that only root can change to mount the programs on";
      }
    }
    const std::string dev = (root_.path() / "dev").string();
    std::string script =
        "set -e\n"
        "mount -t tmpfs -o mode=0755 vardel-test-dev \"$1\"\n"
        "mknod -m 0666 \"$1/tun\" c 10 200\n"
        "mount --bind \"$1/tun\" /dev/net/tun\n"
        "if [ -n \"$3\" ]; then mount --bind \"$2\" \"$3\"; fi\n"
        "ip link set lo up\n"
        "shift 3\n"
        "exec \"$@\"\n";
    std::vector<std::string> argv{"unshare", "--net", "--mount", "--propagation", "private", "--",
                                  "sh",      "-c",    script,    "sh",            dev,
                                  apps_.string(), how.root_only_place ? kRootOnlyPlace.string() : "",
                                  "setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(uid_),
                                  "--clear-groups"};
    if (how.no_new_privs) argv.push_back("--no-new-privs");
    if (how.grant == Grant::desktop_shell) {
      argv.push_back("--inh-caps=+net_admin,+net_raw");
      argv.push_back("--ambient-caps=+net_admin,+net_raw");
    }
    for (const char* arg : {"--", "env", "-u", "VARDEL_HELPER_BIN", "-u", "VARDEL_TUNNEL_BIN", "-u",
                            "VARDEL_GATEWAY_BIN"}) {
      argv.push_back(arg);
    }
    if (how.tunnel_bin) argv.push_back("VARDEL_TUNNEL_BIN=" + *how.tunnel_bin);
    argv.push_back((programs_place(how) / "desktop-shell").string());
    argv.push_back("--stdio");
    shell_ = std::make_unique<StdioShell>(argv, Environment{{"HOME", home_.string()},
                                                            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                                                            {"XDG_DATA_HOME", (home_ / ".local" / "share").string()},
                                                            {"GSETTINGS_BACKEND", "memory"},
                                                            {"VARDEL_PORTABLE", "0"}});
    // Once it answers it runs inside the namespaces.
    shell_->ok("save_profile", {{"profile", profile()}});
    reaper_.watch(shell_->pid());
    ASSERT_TRUE(reaper_.watching()) << "desktop-shell is not in a network namespace of its own";
    shell_->ok("set_connection_mode", {{"mode", "tunnel"}});
  }

  fs::path runtime_dir() const { return home_ / ".local" / "share" / "app.vardel.desktop" / "runtime"; }
  fs::path logs_dir() const { return home_ / ".local" / "share" / "app.vardel.desktop" / "vardel-logs"; }

  // Connects and checks what every working case shares; answers the engine's pid.
  pid_t connect_and_check_the_interface() {
    json answer = shell_->call("connect");
    EXPECT_TRUE(answer.contains("ok")) << answer.dump() << "\n"
                                       << vardel::test_support::read_file(logs_dir() / "tunnel.log");
    if (!answer.contains("ok")) return -1;
    const json& connection = answer["ok"]["connection"];
    EXPECT_EQ(connection["phase"], "connected");
    EXPECT_TRUE(connection["tunnelActive"].get<bool>());
    EXPECT_EQ(connection["tunnelInterfaceName"], "vardel-tun");
    pid_t engine = connection["tunnelPid"].get<pid_t>();
    helper_ = connection["helperPid"].get<pid_t>();
    EXPECT_TRUE(has_interface(engine, "vardel-tun"));
    EXPECT_FALSE(has_interface(::getpid(), "vardel-tun")) << "the interface leaked out of the namespace";
    EXPECT_EQ(capabilities_of(engine).effective & kNetAdmin, kNetAdmin);
    return engine;
  }

  // Every process of the namespace besides desktop-shell holds neither capability in
  // any of its sets.
  void expect_no_other_process_holds_the_capabilities() {
    for (pid_t pid : reaper_.members()) {
      if (pid == shell_->pid()) continue;
      const CapabilitySets sets = capabilities_of(pid);
      EXPECT_EQ(sets.all() & (kNetAdmin | kNetRaw), 0u)
          << std::hex << vardel::test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline") << " CapInh "
          << sets.inheritable << " CapPrm " << sets.permitted << " CapEff " << sets.effective << " CapAmb "
          << sets.ambient;
    }
  }

  // The connect is refused with the answer, and nothing starts.
  void expect_refused_before_anything_starts(const json& answer, const std::string& refusal) {
    EXPECT_EQ(answer.value("error", ""), refusal) << answer.dump();
    expect_no_other_process_holds_the_capabilities();
    EXPECT_EQ(reaper_.members(), std::vector<pid_t>{shell_->pid()}) << "something besides desktop-shell started";
    EXPECT_FALSE(fs::exists(runtime_dir() / "tunnel.json"));
  }

  void disconnect_and_check_the_interface_is_gone() {
    json snapshot = shell_->ok("disconnect");
    EXPECT_EQ(snapshot["connection"]["phase"], "disconnected");
    EXPECT_FALSE(has_interface(shell_->pid(), "vardel-tun"));
    EXPECT_EQ(engine_rules_in(shell_->pid()), std::vector<std::string>{});
  }

  vardel::test_support::TempDir root_;
  uid_t uid_ = 0;
  fs::path apps_;
  fs::path home_;
  std::unique_ptr<StdioShell> shell_;
  NamespaceReaper reaper_;
  pid_t helper_ = -1;
};

TEST_F(TunnelRightsEndToEnd, AnEngineFileWithTheCapabilityConnects) {
  grant_engine_file();
  start(Grant::nobody);
  EXPECT_EQ(capabilities_of(shell_->pid()).all() & kNetAdmin, 0u);
  connect_and_check_the_interface();
  disconnect_and_check_the_interface_is_gone();
}

TEST_F(TunnelRightsEndToEnd, ACapabilityOfDesktopShellGoesToTheEngineAloneThroughTheAmbientSet) {
  start(Grant::desktop_shell);
  // desktop-shell keeps what it was given in its permitted set alone, so that no child
  // inherits it unasked.
  const CapabilitySets shell = capabilities_of(shell_->pid());
  EXPECT_EQ(shell.permitted & (kNetAdmin | kNetRaw), kNetAdmin | kNetRaw);
  EXPECT_EQ(shell.ambient, 0u) << std::hex << "desktop-shell CapAmb " << shell.ambient;
  EXPECT_EQ(shell.inheritable & (kNetAdmin | kNetRaw), 0u) << std::hex << "desktop-shell CapInh " << shell.inheritable;
  pid_t engine = connect_and_check_the_interface();
  if (engine > 0) {
    EXPECT_EQ(capabilities_of(engine).ambient & kNetAdmin, kNetAdmin);
  }
  ASSERT_GT(helper_, 0);
  const CapabilitySets helper = capabilities_of(helper_);
  EXPECT_EQ(helper.all() & (kNetAdmin | kNetRaw), 0u)
      << std::hex << "helper CapInh " << helper.inheritable << " CapPrm " << helper.permitted << " CapEff "
      << helper.effective << " CapAmb " << helper.ambient;
  // desktop-shell keeps what it was given.
  EXPECT_EQ(capabilities_of(shell_->pid()).permitted & kNetAdmin, kNetAdmin);
  EXPECT_EQ(capabilities_of(shell_->pid()).ambient, 0u);
  disconnect_and_check_the_interface_is_gone();
}

TEST_F(TunnelRightsEndToEnd, DesktopShellsFileCapabilityIsNotPassedToAProgramTheUserNames) {
  const fs::path engine = users_own_engine();
  start(Start{.grant = Grant::desktop_shell_file, .tunnel_bin = engine.string()});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(capabilities_of(shell_->pid()).permitted & kNetAdmin, kNetAdmin) << "the file capability did not apply";
  json answer = shell_->call("connect");
  expect_refused_before_anything_starts(
      answer, file_capability_refusal_start(engine.string()) + "VARDEL_TUNNEL_BIN names it" + kFileCapabilityRefusalEnd);
}

TEST_F(TunnelRightsEndToEnd, DesktopShellsFileCapabilityIsNotPassedToAnEngineOthersCanChange) {
  // Beside desktop-shell, as installed, but in the temporary folder, which anybody can write to.
  start(Start{.grant = Grant::desktop_shell_file});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(capabilities_of(shell_->pid()).permitted & kNetAdmin, kNetAdmin) << "the file capability did not apply";
  json answer = shell_->call("connect");
  const std::string error = answer.value("error", "");
  const std::string start = file_capability_refusal_start(fs::canonical(apps_ / "vardel-tunnel").string());
  EXPECT_TRUE(error.starts_with(start + "'") && error.ends_with(kFileCapabilityRefusalEnd)) << answer.dump();
  expect_refused_before_anything_starts(answer, error);
}

TEST_F(TunnelRightsEndToEnd, DesktopShellsFileCapabilityGoesToAnInstalledEngineOnlyRootCanChange) {
  start(Start{.grant = Grant::desktop_shell_file, .root_only_place = true});
  if (IsSkipped() || HasFatalFailure()) return;
  const CapabilitySets shell = capabilities_of(shell_->pid());
  ASSERT_EQ(shell.permitted & kNetAdmin, kNetAdmin) << "the file capability did not apply";
  pid_t engine = connect_and_check_the_interface();
  if (engine > 0) {
    EXPECT_EQ(capabilities_of(engine).ambient & kNetAdmin, kNetAdmin);
    EXPECT_EQ(vardel::test_support::read_file("/proc/" + std::to_string(engine) + "/cmdline")
                  .starts_with((kRootOnlyPlace / "vardel-tunnel").string() + '\0'),
              true);
  }
  ASSERT_GT(helper_, 0);
  EXPECT_EQ(capabilities_of(helper_).all() & (kNetAdmin | kNetRaw), 0u);
  disconnect_and_check_the_interface_is_gone();
}

// The engine's file is granted already, but under no_new_privs the kernel ignores it:
// the answer names that, not the command that grants it once more.
TEST_F(TunnelRightsEndToEnd, UnderNoNewPrivsAGrantedEngineFileIsRefusedWithTheReason) {
  grant_engine_file();
  start(Start{.grant = Grant::nobody, .no_new_privs = true});
  if (IsSkipped() || HasFatalFailure()) return;
  json answer = shell_->call("connect");
  expect_refused_before_anything_starts(
      answer, "Tunnel mode cannot use the CAP_NET_ADMIN capability that '" +
                  fs::canonical(apps_ / "vardel-tunnel").string() +
                  "' carries: desktop-shell runs with no_new_privs set (by whatever started it: a sandbox, or a service "
                  "with NoNewPrivileges=yes), and under it the kernel ignores file capabilities. Start Vardel without "
                  "no_new_privs, or restart it as root.");
}

// desktop-shell holds CAP_NET_ADMIN by its file's permitted set only: an engine that was
// killed leaves its rules, and desktop-shell removes them with that right.
TEST_F(TunnelRightsEndToEnd, WithItsFileCapabilityDesktopShellRemovesWhatAKilledEngineLeft) {
  start(Start{.grant = Grant::desktop_shell_file, .root_only_place = true});
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(capabilities_of(shell_->pid()).effective & kNetAdmin, 0u) << "the capability is effective already";
  pid_t engine = connect_and_check_the_interface();
  ASSERT_GT(engine, 0);
  EXPECT_EQ(engine_rules_in(shell_->pid()).size(), 4u);
  ::kill(engine, SIGKILL);
  json snapshot;
  EXPECT_TRUE(vardel::test_support::eventually([&] {
    snapshot = shell_->ok("load_snapshot");
    return snapshot["connection"]["phase"] == "error";
  })) << snapshot.dump();
  EXPECT_EQ(engine_rules_in(shell_->pid()), std::vector<std::string>{});
  EXPECT_EQ(capabilities_of(shell_->pid()).effective & kNetAdmin, 0u) << "the capability stayed effective";
}

TEST_F(TunnelRightsEndToEnd, WithoutTheCapabilityTheAnswerNamesTheCommandAndNothingStarts) {
  start(Grant::nobody);
  json answer = shell_->call("connect");
  const std::string expected =
      "Tunnel mode needs the CAP_NET_ADMIN capability on Linux. Grant it once with: sudo setcap "
      "cap_net_admin,cap_net_raw+ep '" +
      fs::canonical(apps_ / "vardel-tunnel").string() + "' \u2014 or restart Vardel as root.";
  EXPECT_EQ(answer["error"], expected) << answer.dump();
  json snapshot = shell_->ok("load_snapshot");
  EXPECT_EQ(snapshot["connection"]["phase"], "error");
  EXPECT_EQ(snapshot["connection"]["message"], expected);
  EXPECT_TRUE(snapshot["connection"]["helperPid"].is_null());
  EXPECT_FALSE(fs::exists(logs_dir() / "helper.log"));
  EXPECT_FALSE(fs::exists(runtime_dir() / "tunnel.json"));
  EXPECT_EQ(reaper_.members(), std::vector<pid_t>{shell_->pid()}) << "something besides desktop-shell started";
}

}  // namespace
}  // namespace vardel::shell::testing
