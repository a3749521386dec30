// KDE Plasma's proxy settings: group [Proxy Settings] of kioslaverc, written and read
// with KConfig's own tools, then announced to KIO on the session bus.
#include <gio/gio.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/linux/glib_handle.hpp"
#include "platform/linux/kconfig_entries.hpp"
#include "platform/linux/kconfig_file.hpp"
#include "platform/linux/proxy_store_backend.hpp"
#include "platform/linux/timed_tool.hpp"

namespace vardel::platform::linux_proxy {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFile = "kioslaverc";
constexpr const char* kGroup = "Proxy Settings";
constexpr std::chrono::seconds kToolLimit{10};

// KIO (Plasma 5 and 6 alike) rereads its settings on this signal, with one text: the
// protocol, or empty for all.
constexpr const char* kKioPath = "/KIO/Scheduler";
constexpr const char* kKioInterface = "org.kde.KIO.Scheduler";
constexpr const char* kKioReloadSignal = "reparseSlaveConfiguration";

struct Tools {
  std::string write;
  std::string read;
};

bool on_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view list = path != nullptr ? path : "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view directory = list.substr(start, end - start);
    fs::path candidate = (directory.empty() ? fs::path(".") : fs::path(directory)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Plasma 6's tools where they exist, else Plasma 5's; both keep the same file.
std::optional<Tools> find_tools() {
  for (const char* version : {"6", "5"}) {
    Tools tools{std::string("kwriteconfig") + version, std::string("kreadconfig") + version};
    if (on_search_path(tools.write) && on_search_path(tools.read)) return tools;
  }
  return std::nullopt;
}

// The user's configuration folder, where KConfig keeps kioslaverc.
std::expected<fs::path, std::string> config_folder() { return user_folder(UserFolder::roaming_app_data); }

// The system-wide folders point nowhere for the tools, so that they see the user's
// file alone: a read never reports a system default as the user's value, a deletion
// writes no marker that would hide a system default, and a write of a value equal to
// a system default is not dropped.
const std::vector<std::pair<std::string, std::string>>& user_file_only() {
  static const std::vector<std::pair<std::string, std::string>> environment{{"XDG_CONFIG_DIRS", "/dev/null"}};
  return environment;
}

// A default no stored value can plausibly equal: it tells a missing key from an empty one.
std::string absent_marker() {
  std::random_device random;
  std::string marker = "\x1fvardel-absent-";
  for (int i = 0; i < 4; ++i) marker += std::to_string(random());
  return marker + "\x1f";
}

std::expected<fs::path, std::string> user_file() {
  auto folder = config_folder();
  if (!folder) return std::unexpected(folder.error());
  return *folder / kFile;
}

class KioslavercStore final : public ProxyStoreBackend {
 public:
  explicit KioslavercStore(Tools tools) : tools_(std::move(tools)), absent_(absent_marker()) {}

  std::expected<std::optional<ProxyValue>, std::string> read(std::string_view name,
                                                             ProxyValueKind kind) const override {
    if (kind != ProxyValueKind::text) return std::unexpected("kioslaverc keeps texts only: " + std::string(name));
    auto run = linux_spawn::run_timed(
        tools_.read, {"--file", kFile, "--group", kGroup, "--key", std::string(name), "--default", absent_},
        user_file_only(), kToolLimit);
    if (!run) return std::unexpected(tools_.read + " did not finish reading " + std::string(name));
    if (run->exit_code != 0) {
      return std::unexpected(tools_.read + " could not read " + std::string(name) + " (exit code " +
                             std::to_string(run->exit_code) + ")");
    }
    std::string value = std::move(run->output);
    if (value.ends_with('\n')) value.pop_back();  // the tool ends its answer with a line feed
    if (value == absent_) return std::optional<ProxyValue>();
    return std::optional<ProxyValue>(std::move(value));
  }

  std::expected<void, std::string> write(std::string_view name, const ProxyValue& value) override {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) return std::unexpected("kioslaverc keeps texts only: " + std::string(name));
    // "--" ends the options, so a value may begin with a dash.
    return run_writer({"--file", kFile, "--group", kGroup, "--key", std::string(name), "--", *text}, name);
  }

  std::expected<void, std::string> remove(std::string_view name) override {
    return run_writer({"--file", kFile, "--group", kGroup, "--key", std::string(name), "--delete"}, name);
  }

  std::expected<std::optional<std::string>, std::string> read_verbatim(std::string_view name) const override {
    auto file = user_file();
    if (!file) return std::unexpected(file.error());
    auto text = kconfig::read_file(*file);
    if (!text) return std::unexpected("cannot read " + file->string() + ": " + text.error());
    if (!*text) return std::optional<std::string>();
    return kconfig::flagged_entry_line(**text, kGroup, name);
  }

  std::expected<void, std::string> write_verbatim(std::string_view name, std::string_view entry) override {
    if (!kconfig::is_flagged_entry_line(entry, name)) {
      return std::unexpected("not a flagged entry of " + std::string(name) + ": " + std::string(entry));
    }
    auto file = user_file();
    if (!file) return std::unexpected(file.error());
    return kconfig::edit_file(
        *file, [&](std::string_view text) { return kconfig::with_entry_line(text, kGroup, name, entry); },
        kToolLimit);
  }

  void notify_changed() override {
    auto bus = glib::adopt_object(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return;  // no session bus: programs read the file when they start
    g_dbus_connection_emit_signal(bus.get(), nullptr, kKioPath, kKioInterface, kKioReloadSignal,
                                  g_variant_new("(s)", ""), nullptr);
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  }

 private:
  std::expected<void, std::string> run_writer(const std::vector<std::string>& arguments, std::string_view name) {
    auto run = linux_spawn::run_timed(tools_.write, arguments, user_file_only(), kToolLimit);
    if (!run) return std::unexpected(tools_.write + " did not finish writing " + std::string(name));
    if (run->exit_code != 0) {
      return std::unexpected(tools_.write + " could not write " + std::string(name) + " (exit code " +
                             std::to_string(run->exit_code) + ")");
    }
    return {};
  }

  Tools tools_;
  std::string absent_;
};

}  // namespace

std::optional<std::string> kioslaverc_unavailable() {
  if (!find_tools()) return std::string("neither kwriteconfig6 nor kwriteconfig5 (with its kreadconfig) is installed");
  auto folder = config_folder();
  if (!folder) return folder.error();
  // KConfig writes through a lock file and a new file beside the old one: it needs the
  // folder itself, and waits for a lock it cannot take where the folder is read-only.
  std::error_code error;
  if (!fs::is_directory(*folder, error) || ::access(folder->c_str(), W_OK | X_OK) != 0) {
    return "the configuration folder " + folder->string() + " is not writable";
  }
  fs::path file = *folder / kFile;
  if (fs::exists(file, error) && ::access(file.c_str(), W_OK) != 0) return file.string() + " is not writable";
  return std::nullopt;
}

std::expected<std::unique_ptr<ProxyStoreBackend>, std::string> open_kioslaverc() {
  auto tools = find_tools();
  if (!tools) return std::unexpected(std::string("neither kwriteconfig6 nor kwriteconfig5 (with its kreadconfig) is installed"));
  return std::unique_ptr<ProxyStoreBackend>(std::make_unique<KioslavercStore>(std::move(*tools)));
}

}  // namespace vardel::platform::linux_proxy
