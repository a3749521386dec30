/*
 * Starts programs under Wine from Linux tests and reads or changes the prefix's registry by
 * running `reg` the same way. Every launch goes through spawn_quiet, which sends output to files,
 * and wait_for polls for the end, so a hung program costs a bounded time. A WineSession settles
 * paths and the wineserver first, and its skip reason must be empty before programs are run. The
 * registry functions and guards build on WineSession::run and hold the session by reference, so it
 * has to outlive them. Process lookup works apart from the session, through /proc.
 */
#include "tests/shell/wine_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/files.hpp"

namespace vardel::shell::testing {

namespace fs = std::filesystem;

namespace {

// Full paths, because posix_spawn takes its program as a path and does not search PATH.
constexpr const char* kWine = "/usr/lib/wine/wine64";
constexpr const char* kWineServer = "/usr/lib/wine/wineserver";

// The result borrows the strings' buffers, so the vector passed in must stay alive and unchanged
// while the pointers are used. The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Standard input on /dev/null, output and error into the files (or /dev/null).
pid_t spawn_quiet(std::vector<std::string> argv, const Environment& overrides, const std::string& out_path,
                  const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Kept in a local so that the strings behind envp live until posix_spawn has returned.
  auto env = environment_with(overrides);
  auto envp = pointers(env);
  auto argp = pointers(argv);
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, so the message is made
  // from `failed`.
  int failed = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
  return pid;
}

// Polls every 50 ms. Nothing means the time ran out and the child is still unreaped, so the caller
// still owns the pid; -1 means it was ended by a signal. The status is checked before the
// deadline, so even a limit of zero looks once.
std::optional<int> wait_for(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// /proc separates the arguments with NUL bytes. Turning them into spaces lets a search text span
// several arguments, such as "desktop-shell.exe --stdio".
std::string command_line_of(pid_t pid) {
  std::string text = test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

std::string trim(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

}  // namespace

std::string windows_path(const fs::path& path) {
  // Made absolute and normalized first, so /tmp/a/../b gives Z:\tmp\b and matches the spelling in
  // a command line.
  std::string text = "Z:" + fs::absolute(path).lexically_normal().string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

WineProcess::WineProcess(const std::vector<std::string>& argv, const Environment& environment,
                         const fs::path& output_stem)
    : out_path_(output_stem.string() + ".out"), err_path_(output_stem.string() + ".err") {
  pid_ = spawn_quiet(argv, environment, out_path_, err_path_);
}

WineProcess::~WineProcess() {
  // wait_exit sets pid_ to -1 once the child is reaped. Without this check the kill could hit an
  // unrelated process that was given the same number, or, with -1, every process the user may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::optional<int> WineProcess::wait_exit(std::chrono::seconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto code = wait_for(pid_, limit);
  // Only a reaped child is forgotten; after a timeout pid_ stays, so the caller can wait again or
  // leave the kill to the destructor.
  if (code) pid_ = -1;
  return code;
}

std::string WineProcess::out() const { return test_support::read_file(out_path_); }
std::string WineProcess::err() const { return test_support::read_file(err_path_); }

WineSession::WineSession() {
  const char* named_build = std::getenv("VARDEL_WINDOWS_BUILD_DIR");
  windows_build_ = named_build != nullptr ? fs::path(named_build) : fs::path(VARDEL_TEST_SOURCE_DIR) / "build/windows-cross";
  const char* named_prefix = std::getenv("WINEPREFIX");
  prefix_ = named_prefix != nullptr ? fs::path(named_prefix) : fs::path(VARDEL_TEST_SOURCE_DIR) / "build/wineprefix";

  // Each early return leaves started_server_ false, so the destructor has no server to end.
  if (!fs::exists(kWine) || !fs::exists(kWineServer)) {
    skip_reason_ = "wine64 is not installed";
    return;
  }
  if (!fs::exists(windows_program("shell/desktop-shell.exe"))) {
    skip_reason_ = "no cross-built desktop-shell.exe in " + windows_build_.string() + " (build the windows-cross preset)";
    return;
  }
  if (!fs::exists(prefix_ / "system.reg")) {
    skip_reason_ = "no Wine prefix at " + prefix_.string() + " (./x test sets it up)";
    return;
  }
  // Exit status 2: a wineserver already serves the prefix (the one ./x started).
  // Otherwise start one the way ./x does, detached from every test's output, and the
  // prefix's services with it; it ends with this session (or a minute after its last
  // client, should this process die first).
  const auto quiet = (scratch_.path() / "server").string();
  pid_t server = spawn_quiet({kWineServer, "-p60"}, environment(), quiet + ".out", quiet + ".err");
  auto status = wait_for(server, std::chrono::seconds(30));
  // A wait that timed out holds no value and equals neither 0 nor 2, so it ends in the skip reason
  // below.
  if (status == 0) {
    started_server_ = true;
    run("cmd", {"/c", "exit"});
  } else if (status != 2) {
    skip_reason_ = "cannot start a wineserver for " + prefix_.string();
  }
}

WineSession::~WineSession() {
  // A server that was already running belongs to someone else and is left alone.
  if (!started_server_) return;
  // -k asks the server to end; -w returns once it has, so the next session finds the
  // prefix free instead of a server on its way out.
  for (const char* option : {"-k", "-w"}) {
    const auto quiet = (scratch_.path() / option).string();
    pid_t step = spawn_quiet({kWineServer, option}, environment(), quiet + ".out", quiet + ".err");
    wait_for(step, std::chrono::seconds(30));
  }
}

fs::path WineSession::windows_program(const std::string& relative) const { return windows_build_ / relative; }

Environment WineSession::environment(const Environment& extra) const {
  Environment all = extra;
  // Set after the extra variables are copied, so a caller cannot point a program at another prefix
  // by accident.
  all["WINEPREFIX"] = prefix_.string();
  all["WINEDEBUG"] = "-all";
  return all;
}

std::vector<std::string> WineSession::command(const std::string& program,
                                              const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{kWine, program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

WineRun WineSession::run(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::seconds limit) const {
  // Shared by all sessions of this process, so each run gets its own pair of output files.
  static int counter = 0;
  WineProcess process(command(program, arguments), environment(),
                      scratch_.path() / ("run-" + std::to_string(counter++)));
  WineRun result;
  // -1 stands for a timeout and for an end by signal alike. After a timeout the output so far is
  // read first; the kill follows when `process` goes out of scope.
  result.exit_code = process.wait_exit(limit).value_or(-1);
  result.out = process.out();
  result.err = process.err();
  return result;
}

fs::path WineSession::linux_path(std::string_view windows) const {
  if (windows.size() < 2 || windows[1] != ':') throw std::runtime_error("not a drive path: " + std::string(windows));
  std::string rest(windows.substr(2));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  std::string drive{static_cast<char>(std::tolower(static_cast<unsigned char>(windows[0]))), ':'};
  return fs::canonical(prefix_ / "dosdevices" / drive) / fs::path(rest).relative_path();
}

RegistryValues registry_values(const WineSession& wine, const std::string& key) {
  WineRun query = wine.run("reg", {"query", key});
  if (query.exit_code != 0) throw std::runtime_error("reg query " + key + " failed: " + query.err);
  // A blank line, the key's name, then "    NAME    TYPE    DATA" per value; the
  // subkeys follow after the next blank line.
  RegistryValues values;
  std::istringstream lines(query.out);
  std::string line;
  bool in_key = false;
  while (std::getline(lines, line)) {
    // `reg` ends its lines with CR LF; a CR left on would keep blank lines from looking empty and
    // stick to the data.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!in_key) {
      in_key = !line.empty();
      continue;
    }
    if (line.empty()) break;
    if (line.rfind("    ", 0) != 0) continue;
    line = line.substr(4);
    // For "ProxyEnable    REG_DWORD    0x1", first is 11, the type starts at 15, second is 24 and
    // the data starts at 28. A value without data has no second gap and gets an empty string.
    auto first = line.find("    ");
    if (first == std::string::npos) continue;
    auto second = line.find("    ", first + 4);
    std::string type = line.substr(first + 4, second == std::string::npos ? std::string::npos : second - first - 4);
    std::string data = second == std::string::npos ? std::string() : line.substr(second + 4);
    values[line.substr(0, first)] = RegistryValue{trim(type), data};
  }
  return values;
}

bool set_registry_value(const WineSession& wine, const std::string& key, const std::string& name,
                        const RegistryValue& value) {
  // /f overwrites without asking; standard input is /dev/null, so a question could not be
  // answered.
  return wine.run("reg", {"add", key, "/v", name, "/t", value.type, "/d", value.data, "/f"}).exit_code == 0;
}

bool delete_registry_value(const WineSession& wine, const std::string& key, const std::string& name) {
  return wine.run("reg", {"delete", key, "/v", name, "/f"}).exit_code == 0;
}

RegistryValues proxy_values(const WineSession& wine) {
  RegistryValues all = registry_values(wine, kInternetSettings);
  RegistryValues five;
  for (const char* name : kProxyValueNames) {
    if (auto found = all.find(name); found != all.end()) five.insert(*found);
  }
  return five;
}

ProxyValuesGuard::~ProxyValuesGuard() {
  for (const char* name : kProxyValueNames) {
    auto found = saved_.find(name);
    // The value was absent when the guard was made, so one added since then is removed.
    if (found == saved_.end()) {
      delete_registry_value(wine_, kInternetSettings, name);
      continue;
    }
    RegistryValue value = found->second;
    // `reg query` prints a REG_DWORD in hexadecimal but set_registry_value takes it in decimal:
    // "0x1f" is written back as "31".
    if (value.type == "REG_DWORD") value.data = std::to_string(std::stoul(value.data, nullptr, 16));
    set_registry_value(wine_, kInternetSettings, name, value);
  }
}

std::optional<RegistryValue> registry_value(const WineSession& wine, const std::string& key, const std::string& name) {
  // Asked for by name first, because registry_values throws when the key is absent, and here
  // absence is a normal answer.
  WineRun query = wine.run("reg", {"query", key, "/v", name});
  if (query.exit_code != 0) return std::nullopt;
  const RegistryValues values = registry_values(wine, key);
  if (auto found = values.find(name); found != values.end()) return found->second;
  return std::nullopt;
}

std::optional<RegistryValue> repair_value(const WineSession& wine) {
  return registry_value(wine, kProxyRepairKey, kProxyRepairValue);
}

ProxyRepairValueGuard::ProxyRepairValueGuard(const WineSession& wine) : wine_(wine) {
  // The result is ignored: deleting fails when the value is absent, which is the state wanted.
  delete_registry_value(wine_, kProxyRepairKey, kProxyRepairValue);
}

ProxyRepairValueGuard::~ProxyRepairValueGuard() { delete_registry_value(wine_, kProxyRepairKey, kProxyRepairValue); }

std::vector<pid_t> processes_mentioning(std::string_view text) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // The test's own command line may mention the text too, and kill_processes_mentioning would
    // then end the test itself.
    if (pid == self) continue;
    // An empty text is found in every command line, so callers must pass one that is specific to
    // their processes.
    if (command_line_of(pid).find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

void kill_processes_mentioning(std::string_view text) {
  // Searches again each round, which also catches processes started meanwhile. A killed child not
  // yet reaped has an empty command line and no longer counts. It stops after 100 rounds of 50 ms,
  // about five seconds, even if something is left.
  for (int round = 0; round < 100; ++round) {
    auto left = processes_mentioning(text);
    if (left.empty()) return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vardel::shell::testing
