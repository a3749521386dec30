// The window started holding CAP_NET_ADMIN and CAP_NET_RAW: WebKit's processes, which
// the web view starts itself, get neither. Given in the ambient set (as a service manager
// or setpriv gives them), desktop-shell keeps them permitted for the tunnel engine; given
// by the capabilities of desktop-shell's own file, it drops them, since GTK loads modules
// its user names (GTK_MODULES) into it. desktop-shell runs as an unprivileged user (we run
// as root, whose children would hold every capability anyway).
#include <sys/capability.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"
#include "tests/e2e/shell_fixture.hpp"
#include "tests/e2e/webdriver.hpp"
#include "tests/support/files.hpp"
#include "tests/support/naming.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

// In the kernel's masks bit n stands for capability n. CAP_NET_ADMIN is 12 and CAP_NET_RAW is 13,
// so the value is 0x1000 | 0x2000 = 0x3000.
constexpr unsigned long long kNetworkCapabilities = (1ULL << CAP_NET_ADMIN) | (1ULL << CAP_NET_RAW);

// A set stays zero when its line does not appear in the status text.
struct CapabilitySets {
  unsigned long long permitted = 0, effective = 0, ambient = 0;
};

CapabilitySets capabilities_of(pid_t pid) {
  CapabilitySets sets;
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line)) {
    // Each label is seven characters long, and stoull skips the tab after it:
    // "CapEff:\t0000000000003000" gives 0x3000. The mask is parsed only after a label matched, so
    // substr never starts past the end of a shorter line.
    auto mask = [&] { return std::stoull(line.substr(7), nullptr, 16); };
    if (line.starts_with("CapPrm:")) sets.permitted = mask();
    if (line.starts_with("CapEff:")) sets.effective = mask();
    if (line.starts_with("CapAmb:")) sets.ambient = mask();
  }
  return sets;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the command name in parentheses, which may itself hold spaces and
  // brackets. Only the last ") " surely ends it: "42 (a) b) S 7" yields state S and parent 7. Text
  // without that mark gives 0, which ends the climb in descendants_by_program.
  const auto end = stat.rfind(") ");
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// The program file name of every descendant of the process, with its pid.
std::map<std::string, pid_t> descendants_by_program(pid_t ancestor) {
  std::map<pid_t, pid_t> parents;
  std::error_code error;
  // The error_code forms keep a failed read of /proc from throwing; the scan then ends with what
  // it has.
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // All parents are gathered before any climbing, because a child can have a lower pid than its
    // parent once pids wrap around.
    parents[pid] = parent_of(pid);
  }
  std::map<std::string, pid_t> found;
  for (const auto& [pid, parent] : parents) {
    // Climbs from the parent upwards, so the ancestor itself is not among the results. With 130
    // under 120 under 100, the climb for 130 goes 120, then 100, and matches. It stops at pid 1,
    // at 0, or at a parent missing from the table; the contains check keeps operator[] from
    // inserting into the map being looped over.
    for (pid_t up = parent; up > 1; up = parents.contains(up) ? parents[up] : 0) {
      if (up != ancestor) continue;
      const std::string command_line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
      // Arguments in cmdline end with a NUL byte, so the part before the first one is the
      // program's path. When two descendants run the same program, the higher pid stays, as the
      // table is walked in ascending order.
      found[fs::path(command_line.substr(0, command_line.find('\0'))).filename().string()] = pid;
      break;
    }
  }
  return found;
}

enum class Grant { ambient, program_file };

struct GrantCase {
  const char* label;
  Grant grant;
  unsigned long long shell_keeps;  // what desktop-shell holds permitted once it runs
  friend void PrintTo(const GrantCase& c, std::ostream* out) { *out << c.label; }
};

class ShellCapabilities : public testing::TestWithParam<GrantCase> {};

TEST_P(ShellCapabilities, WebKitsProcessesGetNoneOfTheNetworkCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting the window as another user with capabilities takes root (as in CI)";
  const GrantCase& c = GetParam();
  // Gives an id from 40000 to 59999, such as 43456 for pid 123456, so that runs side by side
  // seldom share a user.
  const uid_t uid = 40000 + static_cast<uid_t>(::getpid() % 20000);
  test_support::TempDir root;
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  // A copy the other user can reach, wherever the build tree is, and a file of its own
  // for file capabilities.
  const fs::path program = root.path() / "desktop-shell";
  fs::copy_file(shell_binary(), program);
  std::vector<std::string> grant;
  if (c.grant == Grant::ambient) {
    // The kernel accepts a capability into the ambient set only if it is also inheritable, hence
    // both options.
    grant = {"--inh-caps=+net_admin,+net_raw", "--ambient-caps=+net_admin,+net_raw"};
  } else {
    // "+p" puts them in the file's permitted set without the effective flag, so the program starts
    // with them permitted but not yet effective.
    cap_t caps = cap_from_text("cap_net_admin,cap_net_raw+p");
    const int set = cap_set_file(program.c_str(), caps);
    // Freed before the assertion, which leaves the function when it fails.
    cap_free(caps);
    ASSERT_EQ(set, 0) << "the file system keeps no capabilities";
    struct statvfs info {};
    ASSERT_EQ(::statvfs(program.c_str(), &info), 0);
    if (info.f_flag & ST_NOSUID) GTEST_SKIP() << "the temporary folder is mounted nosuid: file capabilities do nothing";
  }
  const fs::path home = root.path() / "home";
  for (const char* sub : {"config", "data", "cache", "runtime"}) fs::create_directories(home / sub);
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  ::chown(home.c_str(), uid, uid);
  // The iterator visits what is inside home but not home itself, which is why that has a chown of
  // its own. This runs after all folders exist, since root creates them and the other user has to
  // write there.
  for (const auto& entry : fs::recursive_directory_iterator(home)) ::chown(entry.path().c_str(), uid, uid);

  VirtualDisplay display(root.path());
  const auto environment = environment_with({
      {"DISPLAY", display.name()},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
      {"VARDEL_PORTABLE", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root.path() / "no-session-bus").string()},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
      {"GSETTINGS_BACKEND", "memory"},
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
  });
  // setpriv changes user and then executes the program in the same process, so the pid that was
  // started becomes desktop-shell's own. The "--" ends setpriv's options.
  std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                "--clear-groups"};
  argv.insert(argv.end(), grant.begin(), grant.end());
  argv.insert(argv.end(), {"--", program.string()});
  Background shell(argv, environment, (root.path() / "desktop-shell.log").string());

  std::map<std::string, pid_t> webkit;
  const bool started = test_support::eventually(
      [&] {
        webkit = descendants_by_program(shell.pid());
        return webkit.contains("WebKitWebProcess") && webkit.contains("WebKitNetworkProcess");
      },
      std::chrono::seconds(60));
  // Stops here on failure, because the loop below looks both names up with operator[], which would
  // add pid 0 for a missing one.
  ASSERT_TRUE(started) << "WebKit's processes did not start; desktop-shell says:\n"
                       << read_file(root.path() / "desktop-shell.log");
  const CapabilitySets held = capabilities_of(shell.pid());
  // Only the two network bits are compared here: 0x3000 is expected for the ambient grant and 0
  // for the file's.
  EXPECT_EQ(held.permitted & kNetworkCapabilities, c.shell_keeps) << std::hex << "desktop-shell CapPrm " << held.permitted;
  // Ambient capabilities pass through exec to children, so this set has to be empty even where the
  // permitted one is kept.
  EXPECT_EQ(held.ambient, 0u) << std::hex << "desktop-shell CapAmb " << held.ambient;
  for (const char* name : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
    const CapabilitySets sets = capabilities_of(webkit[name]);
    // WebKit's sets must be wholly empty, not just free of the two network bits.
    EXPECT_EQ(sets.effective, 0u) << std::hex << name << " CapEff " << sets.effective;
    EXPECT_EQ(sets.ambient, 0u) << std::hex << name << " CapAmb " << sets.ambient;
    EXPECT_EQ(sets.permitted, 0u) << std::hex << name << " CapPrm " << sets.permitted;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grants, ShellCapabilities,
    testing::Values(GrantCase{"ambient from the caller", Grant::ambient, kNetworkCapabilities},
                    GrantCase{"from desktop-shell's file", Grant::program_file, 0}),
    test_support::CaseLabel{});

}  // namespace
}  // namespace vardel::e2e
