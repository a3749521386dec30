// shell_bench [idle seconds]: opens the real desktop-shell in a virtual display
// through WebKitWebDriver and prints, beside each goal, the time to the first
// painted snapshot, the CPU used while the page polls idly, and the resident
// memory of the program with its web processes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/process.hpp"
#include "tests/e2e/webdriver.hpp"

namespace fs = std::filesystem;
using namespace vardel::e2e;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Fields of /proc/PID/stat after the command name.
std::vector<std::string> stat_fields(pid_t pid) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  fields.push_back(field);
  return fields;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// desktop-shell on this data root and every process below it.
std::vector<pid_t> program_tree(const fs::path& root) {
  const auto marker = "XDG_CONFIG_HOME=" + (root / "config").string() + '\0';
  std::map<pid_t, pid_t> parent;
  pid_t program = 0;
  for (pid_t pid : all_pids()) {
    const auto fields = stat_fields(pid);
    if (fields.size() > 1) parent[pid] = std::stoi(fields[1]);
    const auto command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (command.rfind(std::string{VARDEL_DESKTOP_SHELL} + '\0', 0) == 0 &&
        read_file("/proc/" + std::to_string(pid) + "/environ").find(marker) != std::string::npos) {
      program = pid;
    }
  }
  std::vector<pid_t> tree;
  if (program == 0) return tree;
  tree.push_back(program);
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, up] : parent) {
      if (up == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

long cpu_ticks(const std::vector<pid_t>& pids) {
  long ticks = 0;
  for (pid_t pid : pids) {
    const auto fields = stat_fields(pid);
    if (fields.size() > 12) ticks += std::stol(fields[11]) + std::stol(fields[12]);  // utime + stime
  }
  return ticks;
}

// Sum of one memory field over the processes: "VmRSS:" from status counts shared
// libraries once per process; "Pss:" from smaps_rollup shares them out.
double memory_mib(const std::vector<pid_t>& pids, const char* file, const std::string& field) {
  long kib = 0;
  for (pid_t pid : pids) {
    const auto text = read_file("/proc/" + std::to_string(pid) + "/" + file);
    const auto at = text.find("\n" + field);
    if (at != std::string::npos) kib += std::stol(text.substr(at + 1 + field.size()));
  }
  return static_cast<double>(kib) / 1024.0;
}

void report(const char* what, double value, double goal, const char* unit) {
  std::printf("%-34s %9.2f %-3s goal < %7.2f %-3s ratio %.2f %s\n", what, value, unit, goal, unit, value / goal,
              value < goal ? "ok" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const fs::path root = fs::path{VARDEL_BENCH_BINARY_DIR} / ("run-" + std::to_string(getpid()));
  for (const auto* sub : {"home", "config", "data", "cache", "runtime"}) fs::create_directories(root / sub);
  fs::permissions(root / "runtime", fs::perms::owner_all);

  VirtualDisplay display(root);
  const EnvironmentChanges changes{
      {"DISPLAY", display.name()},
      {"HOME", (root / "home").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_CACHE_HOME", (root / "cache").string()},
      {"XDG_RUNTIME_DIR", (root / "runtime").string()},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"GDK_BACKEND", "x11"},
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
  };
  WebDriver driver(environment_with(changes), root);

  // Start-up: from asking for the window to the first snapshot on screen.
  const auto asked = Clock::now();
  Session session(driver, VARDEL_DESKTOP_SHELL, {"--automation"});
  if (!session.wait_until("document.querySelector('[data-testid=platform-line]')?.textContent.trim().length > 0 || "
                          "document.documentElement.dataset.moduleLoaded === 'true'",
                          300)) {
    std::fprintf(stderr, "the page never showed a snapshot\n");
    return 1;
  }
  session.execute_async("requestAnimationFrame(() => requestAnimationFrame(arguments[0]));");
  const double startup = std::chrono::duration<double>(Clock::now() - asked).count();
  const double in_page = session.execute("return performance.now() / 1000;").get<double>();

  // Idle: the page keeps polling load_snapshot; nothing else happens.
  const auto tree = program_tree(root);
  if (tree.empty()) {
    std::fprintf(stderr, "desktop-shell not found\n");
    return 1;
  }
  const long before = cpu_ticks(tree);
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds{idle_seconds});
  const double idle_wall = std::chrono::duration<double>(Clock::now() - idle_start).count();
  const double cpu_percent =
      100.0 * static_cast<double>(cpu_ticks(tree) - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / idle_wall;
  const auto now = program_tree(root);
  const double resident = memory_mib(now, "status", "VmRSS:");
  const double proportional = memory_mib(now, "smaps_rollup", "Pss:");

  std::printf("desktop-shell with %zu processes (program and web processes), idle %d s\n", tree.size(),
              idle_seconds);
  report("first painted snapshot (driver)", startup, 1.5, "s");
  report("first painted snapshot (page)", in_page, 1.5, "s");
  report("idle CPU while polling", cpu_percent, 1.0, "%");
  report("resident memory (RSS sum)", resident, 200.0, "MiB");
  report("resident memory (PSS sum)", proportional, 200.0, "MiB");
  std::printf("(driver time includes WebKitWebDriver's session set-up; page time counts from navigation start)\n");
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
