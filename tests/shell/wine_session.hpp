#pragma once
// The cross-built Windows programs under Wine, driven from Linux: the prefix and the
// detached wineserver that ./x sets up, Windows paths, the registry through `reg`,
// and the Linux processes behind Wine's Windows processes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/shell/stdio_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::shell::testing {

// "Z:\..." for a Linux path, as Wine shows the Linux root.
std::string windows_path(const std::filesystem::path& path);

struct WineRun {
  int exit_code = -1;  // -1: it did not end in time and was killed
  std::string out;
  std::string err;
};

// One Wine program started in the background. Its output goes to files, never to a
// pipe: a program Wine starts on the side (explorer.exe for the first window) would
// hold a pipe open long after this one ended.
class WineProcess {
 public:
  WineProcess(const std::vector<std::string>& argv, const Environment& environment,
              const std::filesystem::path& output_stem);
  WineProcess(const WineProcess&) = delete;
  WineProcess& operator=(const WineProcess&) = delete;
  ~WineProcess();  // kills it when it still runs

  // The exit status once it ended within the time; nothing otherwise.
  std::optional<int> wait_exit(std::chrono::seconds limit);
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

// The Wine prefix of the build (WINEPREFIX, else build/wineprefix of the checkout)
// with a detached wineserver: the one ./x started, or else one started here the same
// way and ended with the session. skip_reason() is empty when everything is there.
class WineSession {
 public:
  WineSession();
  WineSession(const WineSession&) = delete;
  WineSession& operator=(const WineSession&) = delete;
  ~WineSession();

  const std::string& skip_reason() const { return skip_reason_; }
  // A program of the windows-cross build, by its path in that build folder.
  std::filesystem::path windows_program(const std::string& relative) const;
  // WINEPREFIX and WINEDEBUG, plus the extra variables.
  Environment environment(const Environment& extra = {}) const;
  // The argv that runs a Windows program (a Linux path or a Windows command name).
  std::vector<std::string> command(const std::string& program, const std::vector<std::string>& arguments) const;
  // Runs a Windows program to its end (output in files; killed after the limit).
  WineRun run(const std::string& program, const std::vector<std::string>& arguments,
              std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // The Linux path of a Windows path of this prefix ("C:\users\..." or "Z:\tmp\...").
  std::filesystem::path linux_path(std::string_view windows) const;

 private:
  std::filesystem::path prefix_;
  std::filesystem::path windows_build_;
  test_support::TempDir scratch_;
  bool started_server_ = false;
  std::string skip_reason_;
};

// A value of `reg query`: its type ("REG_DWORD", "REG_SZ", ...) and data as printed.
struct RegistryValue {
  std::string type;
  std::string data;
  bool operator==(const RegistryValue&) const = default;
};
// How a failed expectation shows a value: its type and data.
inline std::ostream& operator<<(std::ostream& out, const RegistryValue& value) {
  return out << value.type << " " << value.data;
}
using RegistryValues = std::map<std::string, RegistryValue>;

// The values of one key (not of its subkeys), read with `reg query`.
RegistryValues registry_values(const WineSession& wine, const std::string& key);
// `reg add` (type REG_DWORD takes a decimal number) or `reg delete`; true on success.
bool set_registry_value(const WineSession& wine, const std::string& key, const std::string& name,
                        const RegistryValue& value);
bool delete_registry_value(const WineSession& wine, const std::string& key, const std::string& name);

inline constexpr const char* kInternetSettings =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* kProxyValueNames[] = {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL",
                                                   "AutoDetect"};

// The five proxy values of the current user as `reg query` shows them; absent ones are missing.
RegistryValues proxy_values(const WineSession& wine);

// The prefix's proxy values as they were, put back when the test ends.
class ProxyValuesGuard {
 public:
  explicit ProxyValuesGuard(const WineSession& wine) : wine_(wine), saved_(proxy_values(wine)) {}
  ~ProxyValuesGuard();
  ProxyValuesGuard(const ProxyValuesGuard&) = delete;
  ProxyValuesGuard& operator=(const ProxyValuesGuard&) = delete;

 private:
  const WineSession& wine_;
  RegistryValues saved_;
};

// One value of a key, read with `reg query`; nothing when the key or the value is absent.
std::optional<RegistryValue> registry_value(const WineSession& wine, const std::string& key, const std::string& name);

// The RunOnce value of the login command that puts the proxy settings back.
inline constexpr const char* kProxyRepairKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr const char* kProxyRepairValue = "!Vardel proxy repair";
// The value as it is now; nothing when it is absent.
std::optional<RegistryValue> repair_value(const WineSession& wine);

// Removes that value now and when the test ends, whatever the test left.
class ProxyRepairValueGuard {
 public:
  explicit ProxyRepairValueGuard(const WineSession& wine);
  ~ProxyRepairValueGuard();
  ProxyRepairValueGuard(const ProxyRepairValueGuard&) = delete;
  ProxyRepairValueGuard& operator=(const ProxyRepairValueGuard&) = delete;

 private:
  const WineSession& wine_;
};

// Linux pids of the processes whose command line mentions the text.
std::vector<pid_t> processes_mentioning(std::string_view text);
// Kills them (SIGKILL) and waits until they are gone; used for what a test left.
void kill_processes_mentioning(std::string_view text);

}  // namespace vardel::shell::testing
