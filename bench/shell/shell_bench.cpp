// shell_bench [idle seconds] [rounds] [program]: desktop-shell's window against
// the floor WebKit itself sets, measured side by side in one run. `program`
// measures another build of desktop-shell in its place (to compare changes).
// desktop-shell opens on a user's usual records (three profiles, two shares),
// written beforehand through its --stdio commands.
//
// The floor is bare-webkit-window: the same WebKitGTK, one GTK window, one web
// view on a short static page, hardware acceleration off. Each round opens the
// floor and then desktop-shell, each in its own virtual display through
// WebKitWebDriver, and measures the time to the first painted page (for
// desktop-shell: the first painted snapshot), the CPU used over the idle
// seconds (desktop-shell's page keeps polling) and the memory of the program
// with all its web processes. The summary gives the medians of the rounds.
//
// Run under dbus-run-session, each round also starts desktop-shell --hidden with a
// stand-in tray host on that bus and measures its idle CPU hidden in the tray. The
// writes to "settings.json" while the visible window polls are counted with inotify.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tests/e2e/process.hpp"
#include "tests/e2e/stand_in_services.hpp"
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

// The program started from `binary` on this data root, and every process below it.
std::vector<pid_t> program_tree(const std::string& binary, const fs::path& root) {
  const auto marker = "XDG_CONFIG_HOME=" + (root / "config").string() + '\0';
  std::map<pid_t, pid_t> parent;
  pid_t program = 0;
  for (pid_t pid : all_pids()) {
    const auto fields = stat_fields(pid);
    if (fields.size() > 1) parent[pid] = std::stoi(fields[1]);
    const auto command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (command.rfind(binary + '\0', 0) == 0 &&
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

// CPU ticks (user + system) of each process, by pid.
std::map<pid_t, long> cpu_ticks(const std::vector<pid_t>& pids) {
  std::map<pid_t, long> ticks;
  for (pid_t pid : pids) {
    const auto fields = stat_fields(pid);
    if (fields.size() > 12) ticks[pid] = std::stol(fields[11]) + std::stol(fields[12]);
  }
  return ticks;
}

std::string process_name(pid_t pid) {
  auto name = read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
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

// Physical pages mapped by the processes, each counted once however many of them
// map it: what the window holds on its own. Unlike PSS it does not shrink when
// other programs on the machine map the same libraries. Needs the right to read
// page frame numbers (root); nothing without it.
std::optional<double> distinct_resident_mib(const std::vector<pid_t>& pids) {
  const long page = sysconf(_SC_PAGESIZE);
  std::unordered_set<std::uint64_t> frames;
  std::vector<std::uint64_t> entries(4096);
  for (pid_t pid : pids) {
    const auto dir = "/proc/" + std::to_string(pid);
    const int pagemap = open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) continue;
    std::istringstream smaps(read_file(dir + "/smaps"));
    std::uint64_t start = 0, end = 0;
    for (std::string line; std::getline(smaps, line);) {
      if (line.find('-') != std::string::npos && std::isxdigit(static_cast<unsigned char>(line[0])) &&
          line.find(' ') > line.find('-')) {
        start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
        end = std::stoull(line.substr(line.find('-') + 1, line.find(' ') - line.find('-') - 1), nullptr, 16);
        continue;
      }
      // Only mappings with resident pages are read: the reserved but untouched ones are vast.
      if (line.rfind("Rss:", 0) != 0 || std::stol(line.substr(4)) == 0) continue;
      for (std::uint64_t at = start / page; at < end / page;) {
        const auto count = std::min<std::uint64_t>(entries.size(), end / page - at);
        const auto got = pread(pagemap, entries.data(), count * 8, static_cast<off_t>(at * 8));
        if (got <= 0) break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / 8; ++i) {
          if ((entries[i] >> 63) == 0) continue;  // not present
          const std::uint64_t frame = entries[i] & ((1ULL << 55) - 1);
          if (frame == 0) {
            close(pagemap);
            return std::nullopt;  // frame numbers hidden from this user
          }
          frames.insert(frame);
        }
        at += static_cast<std::uint64_t>(got) / 8;
      }
    }
    close(pagemap);
  }
  return static_cast<double>(frames.size()) * static_cast<double>(page) / (1024.0 * 1024.0);
}

// Counts the files renamed onto "settings.json" (every whole-file write ends so) in a folder.
class SettingsWrites {
 public:
  explicit SettingsWrites(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~SettingsWrites() {
    if (fd_ >= 0) close(fd_);
  }
  int count() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::string{event->name} == "settings.json") ++renames_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return renames_;
  }

 private:
  int fd_;
  int renames_ = 0;
};

struct Window {
  const char* name;
  std::string binary;
  // A JS expression that holds once the window shows what it is for.
  std::string shown;
  EnvironmentChanges extra;
  // Request lines for `binary --stdio` on the same data, run before the window opens.
  std::string seed;
};

// A user's usual records: three profiles and two shares on every interface.
std::string usual_records() {
  std::string lines;
  const char* profiles[][3] = {{"p1", "Frankfurt relay", "https://fra.relay.example.net/route"},
                               {"p2", "Amsterdam backup", "https://ams.relay.example.net/route"},
                               {"p3", "Home lab", "https://broker.home.example.org/route"}};
  int id = 0;
  for (const auto& [pid, name, url] : profiles) {
    const nlohmann::json profile{
        {"id", pid}, {"helperPeerId", std::string{"vardel-desktop-"} + pid}, {"name", name}, {"brokerBaseUrl", url},
        {"clientToken", "token"}, {"targetAgentPeerLabel", ""}, {"verifyTls", true}, {"http2Ctl", true},
        {"http2Data", false}, {"httpPort", 28167 + id}, {"socksPort", 21167 + id}, {"httpTimeoutSeconds", 30},
        {"flushDelaySeconds", 0.01}, {"maxBatchBytes", 0}, {"dataUploadMaxBatchBytes", 0},
        {"dataUploadFlushDelaySeconds", 0}, {"idleRepollCtlSeconds", 0.05}, {"idleRepollDataSeconds", 0.1},
        {"traceEnabled", false}};
    lines += nlohmann::json{{"id", ++id}, {"cmd", "save_profile"}, {"args", {{"profile", profile}}}}.dump() + "\n";
  }
  const char* shares[][3] = {{"s1", "Office SOCKS", "socks"}, {"s2", "Lab HTTP", "http"}};
  for (const auto& [sid, name, protocol] : shares) {
    const nlohmann::json share{{"id", sid}, {"name", name}, {"protocol", protocol}, {"listenHost", "0.0.0.0"},
                               {"listenPort", 31167 + id}, {"username", "user-4f2a9c"},
                               {"password", "8e31c07b5a9d4f26e1"}};
    lines += nlohmann::json{{"id", ++id}, {"cmd", "save_share"}, {"args", {{"share", share}}}}.dump() + "\n";
  }
  return lines;
}

struct Figures {
  double startup_driver = 0;  // from asking the driver for the window to the first frame painted once `shown`
  double startup_page = 0;    // the same moment, counted from the page's navigation start
  double cpu_percent = 0;
  double pss_mib = 0;
  double rss_mib = 0;
  double own_mib = -1;  // distinct_resident_mib; -1 when it cannot be read
  std::size_t processes = 0;
  std::string cpu_by_process;  // "name 0.12 %, ..." over the idle seconds
  std::string pss_by_process;  // "name 12.3 MiB, ..."
  std::string timeline;        // the page's own load timings
  double settings_writes = -1;  // writes to settings.json over the idle seconds; -1: not counted
};

// A window's own folders under `root` (created here), its display and its session bus
// (none: the window runs without one).
EnvironmentChanges window_environment(const Window& window, const fs::path& root, const VirtualDisplay& display,
                                      std::optional<std::string> bus) {
  for (const auto* sub : {"home", "config", "data", "cache", "runtime"}) fs::create_directories(root / sub);
  fs::permissions(root / "runtime", fs::perms::owner_all);
  EnvironmentChanges changes{
      {"DISPLAY", display.name()},
      {"HOME", (root / "home").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_CACHE_HOME", (root / "cache").string()},
      {"XDG_RUNTIME_DIR", (root / "runtime").string()},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::move(bus)},
      {"GDK_BACKEND", "x11"},
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
  };
  for (const auto& [key, value] : window.extra) changes[key] = value;
  return changes;
}

std::optional<Figures> measure(const Window& window, int idle_seconds, const fs::path& root) {
  VirtualDisplay display(root);
  EnvironmentChanges changes = window_environment(window, root, display, std::nullopt);
  if (!window.seed.empty()) {
    const auto seeded = run_to_end({window.binary, "--stdio"}, environment_with(changes), window.seed);
    if (seeded.exit_code != 0 || seeded.out.find("\"error\"") != std::string::npos) {
      std::fprintf(stderr, "%s: seeding the records failed: %s%s\n", window.name, seeded.out.c_str(),
                   seeded.err.c_str());
      return std::nullopt;
    }
  }
  WebDriver driver(environment_with(changes), root);

  Figures figures;
  const auto asked = Clock::now();
  Session session(driver, window.binary, {"--automation"});
  if (!session.wait_until("document.body", 300)) {
    std::fprintf(stderr, "%s never loaded its page\n", window.name);
    return std::nullopt;
  }
  // From here the page reports the moment itself: an observer sees the change,
  // and the second frame after it is the first one painted with it.
  const auto painted = session.execute_async(
      "const done = arguments[arguments.length - 1];"
      "const shown = () => Boolean(" + window.shown + ");"
      "const finish = () => requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() / 1000)));"
      "if (shown()) { finish(); } else {"
      "  const watch = new MutationObserver(() => { if (shown()) { watch.disconnect(); finish(); } });"
      "  watch.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });"
      "}");
  figures.startup_driver = std::chrono::duration<double>(Clock::now() - asked).count();
  figures.startup_page = painted.get<double>();
  figures.timeline = session
                         .execute(R"js(
    const ms = (t) => Math.round(t) + ' ms';
    const n = performance.getEntriesByType('navigation')[0];
    const parts = n ? ['document ' + ms(n.responseEnd), 'DOM ready ' + ms(n.domContentLoadedEventEnd), 'load ' + ms(n.loadEventEnd)] : [];
    for (const r of performance.getEntriesByType('resource')) parts.push(r.name.split('/').pop() + ' ' + ms(r.responseEnd));
    for (const m of performance.getEntriesByType('mark')) parts.push(m.name + ' ' + ms(m.startTime));
    return parts.join(', ');
  )js")
                         .get<std::string>();

  const auto tree = program_tree(window.binary, root);
  if (tree.empty()) {
    std::fprintf(stderr, "%s: no process found\n", window.name);
    return std::nullopt;
  }
  const auto config_dir = root / "config" / "app.vardel.desktop";
  std::optional<SettingsWrites> writes;
  if (fs::exists(config_dir)) writes.emplace(config_dir);
  const auto before = cpu_ticks(tree);
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds{idle_seconds});
  const double idle_wall = std::chrono::duration<double>(Clock::now() - idle_start).count();
  const auto after = cpu_ticks(tree);
  if (writes) figures.settings_writes = writes->count();
  const auto percent = [&](long ticks) {
    return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / idle_wall;
  };
  for (const auto& [pid, ticks] : after) {
    const auto start = before.find(pid);
    const long used = ticks - (start == before.end() ? 0 : start->second);
    figures.cpu_percent += percent(used);
    char part[128];
    std::snprintf(part, sizeof part, "%s%s %.2f %%", figures.cpu_by_process.empty() ? "" : ", ",
                  process_name(pid).c_str(), percent(used));
    figures.cpu_by_process += part;
  }
  const auto now = program_tree(window.binary, root);
  figures.processes = now.size();
  figures.rss_mib = memory_mib(now, "status", "VmRSS:");
  figures.pss_mib = memory_mib(now, "smaps_rollup", "Pss:");
  figures.own_mib = distinct_resident_mib(now).value_or(-1);
  for (pid_t pid : now) {
    char part[128];
    std::snprintf(part, sizeof part, "%s%s %.1f MiB", figures.pss_by_process.empty() ? "" : ", ",
                  process_name(pid).c_str(), memory_mib({pid}, "smaps_rollup", "Pss:"));
    figures.pss_by_process += part;
  }
  return figures;
}

// desktop-shell --hidden with a stand-in tray host on the session bus: its idle CPU with
// the window hidden in the tray. Nothing without a session bus.
std::optional<double> measure_hidden(const Window& window, int idle_seconds, const fs::path& root) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return std::nullopt;
  VirtualDisplay display(root);
  EnvironmentChanges changes = window_environment(window, root, display, bus);
  const auto environment = environment_with(changes);
  if (run_to_end({window.binary, "--stdio"}, environment, window.seed).exit_code != 0) return std::nullopt;
  StandInServices tray_host(true);
  Background program({window.binary, "--hidden"}, environment, (root / "hidden.log").string());
  const auto deadline = Clock::now() + std::chrono::seconds{60};
  while (!tray_host.item() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds{50});
  if (!tray_host.item()) {
    std::fprintf(stderr, "hidden: the tray item never registered\n");
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::seconds{2});  // start-up work settles
  const auto tree = program_tree(window.binary, root);
  const auto before = cpu_ticks(tree);
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds{idle_seconds});
  const double idle_wall = std::chrono::duration<double>(Clock::now() - idle_start).count();
  long used = 0;
  for (const auto& [pid, ticks] : cpu_ticks(tree)) {
    const auto start = before.find(pid);
    used += ticks - (start == before.end() ? 0 : start->second);
  }
  return 100.0 * static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK)) / idle_wall;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

template <class Field>
double median_of(const std::vector<Figures>& rounds, Field field) {
  std::vector<double> values;
  for (const auto& f : rounds) values.push_back(f.*field);
  return median(values);
}

void print_round(const char* name, const Figures& f) {
  std::printf("  %-8s startup %5.2f s (page %5.2f s)  idle CPU %5.2f %%  PSS %6.1f MiB  own pages %6.1f MiB  RSS %6.1f MiB"
              "  %zu processes\n",
              name, f.startup_driver, f.startup_page, f.cpu_percent, f.pss_mib, f.own_mib, f.rss_mib, f.processes);
  std::printf("           idle CPU by process: %s\n", f.cpu_by_process.c_str());
  std::printf("           PSS by process: %s\n", f.pss_by_process.c_str());
  std::printf("           page: %s\n", f.timeline.c_str());
  if (f.settings_writes >= 0) std::printf("           settings.json writes while idle: %.0f\n", f.settings_writes);
}

void print_line(const char* what, double ours, double floor, const char* unit, const std::string& goal, bool met) {
  std::printf("%-36s %8.2f %-3s %8.2f %-3s %6.2f   %-22s %s\n", what, ours, unit, floor, unit,
              floor > 0 ? ours / floor : 0.0, goal.c_str(), met ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path base = fs::path{VARDEL_BENCH_BINARY_DIR} / ("run-" + std::to_string(getpid()));

  const Window floor_window{"floor", VARDEL_BARE_WINDOW,
                            "document.readyState === 'complete' && document.body.textContent.length > 0", {}, {}};
  const std::string program = argc > 3 ? fs::absolute(argv[3]).string() : std::string{VARDEL_DESKTOP_SHELL};
  const Window our_window{"ours", program,
                          // The platform line reads "Desktop client" until the first snapshot arrives.
                          "['Linux client', 'Windows client', 'macOS client'].includes("
                          "document.querySelector('[data-testid=platform-line]')?.textContent)",
                          {{"VARDEL_PORTABLE", std::nullopt}, {"VARDEL_HARDWARE_ACCELERATION", std::nullopt}},
                          usual_records()};

  std::printf("shell_bench: %s\n%d round(s), %d s idle each; %ld cores, load %s", program.c_str(), rounds,
              idle_seconds, sysconf(_SC_NPROCESSORS_ONLN), read_file("/proc/loadavg").c_str());
  std::vector<Figures> ours, floor;
  std::vector<double> hidden;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d\n", round);
    for (const auto* window : {&floor_window, &our_window}) {
      const auto root = base / (std::string{window->name} + "-" + std::to_string(round));
      const auto figures = measure(*window, idle_seconds, root);
      std::error_code ignored;
      fs::remove_all(root, ignored);
      if (!figures) return 1;
      print_round(window->name, *figures);
      (window == &our_window ? ours : floor).push_back(*figures);
    }
    const auto root = base / ("hidden-" + std::to_string(round));
    if (const auto cpu = measure_hidden(our_window, idle_seconds, root)) {
      std::printf("  hidden   idle CPU %5.2f %% (desktop-shell --hidden, tray host present)\n", *cpu);
      hidden.push_back(*cpu);
    }
    std::error_code removed;
    fs::remove_all(root, removed);
    std::fflush(stdout);
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);

  std::printf("\nmedians of %d round(s)                    ours            floor   ratio   goal\n", rounds);
  const double startup = median_of(ours, &Figures::startup_driver);
  const double startup_page = median_of(ours, &Figures::startup_page);
  const double pss = median_of(ours, &Figures::pss_mib);
  const double floor_pss = median_of(floor, &Figures::pss_mib);
  const double cpu = median_of(ours, &Figures::cpu_percent);
  print_line("first painted snapshot (driver)", startup, median_of(floor, &Figures::startup_driver), "s",
             "< 1.00 s", startup < 1.0);
  print_line("first painted snapshot (page)", startup_page, median_of(floor, &Figures::startup_page), "s",
             "< 1.00 s", startup_page < 1.0);
  print_line("memory, PSS of all processes", pss, floor_pss, "MiB", "<= 1.05 x floor", pss <= 1.05 * floor_pss);
  const double own = median_of(ours, &Figures::own_mib);
  const double floor_own = median_of(floor, &Figures::own_mib);
  if (own >= 0 && floor_own >= 0) {
    print_line("memory, own pages of all processes", own, floor_own, "MiB", "<= 1.05 x floor", own <= 1.05 * floor_own);
  }
  print_line("memory, RSS sum (for reference)", median_of(ours, &Figures::rss_mib),
             median_of(floor, &Figures::rss_mib), "MiB", "-", true);
  const double floor_cpu = median_of(floor, &Figures::cpu_percent);
  print_line("idle CPU, window visible (polling)", cpu, floor_cpu, "%", "< 0.50 %", cpu < 0.5);
  if (!hidden.empty()) {
    const double hidden_cpu = median(hidden);
    print_line("idle CPU, hidden in the tray", hidden_cpu, floor_cpu, "%", "< 0.10 %", hidden_cpu < 0.1);
  } else {
    std::printf("idle CPU, hidden in the tray: not measured (run under dbus-run-session)\n");
  }
  const double writes = median_of(ours, &Figures::settings_writes);
  std::printf("%-36s %8.0f     over %d s of idle polling   goal 0   %s\n", "settings.json writes, window visible",
              writes, idle_seconds, writes == 0 ? "met" : "NOT MET");
  std::printf("(driver time counts from asking WebKitWebDriver for the window, so it includes starting the\n"
              " program; page time counts from the page's navigation start. The floor shows a static page.\n"
              " PSS shares each library page among all processes of the machine that map it, so it drops\n"
              " while other WebKit programs run; own pages count each page the window maps once.)\n");
  return 0;
}
