/*
 * Runs desktop programs as child processes for a test and asks them questions over the session
 * bus, X11 or their command line tools. The constructors start processes in order of dependence,
 * and those that need a service first poll until its socket, bus name or script answer is there,
 * throwing when it doesn't come. The free functions open a connection of their own for each
 * question and close it before they read the reply, so no bus state is shared between calls. A
 * failed call turns into an empty, zero or false result, which lets the polling loops simply ask
 * again.
 */
#include "tests/e2e/desktop_peers.hpp"
#include "tests/e2e/xfce_panel_configuration.hpp"

#include <X11/Xlib.h>
#include <gio/gio.h>

#include <stdexcept>

#include "tests/e2e/stand_in_services.hpp"
#include "tests/support/files.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::e2e {

namespace fs = std::filesystem;

namespace {

// Takes the list by value, so the caller's environment stays as it was. Old entries are dropped
// before the new one is added, because with duplicates a lookup may find the earlier one.
std::vector<std::string> with_variable(std::vector<std::string> environment, const std::string& name,
                                       const std::string& value) {
  // The "=" belongs to the prefix: setting DISPLAY removes "DISPLAY=:1" but leaves
  // "DISPLAY_NAME=x".
  std::erase_if(environment, [&](const std::string& each) { return each.rfind(name + "=", 0) == 0; });
  environment.push_back(name + "=" + value);
  return environment;
}

// Eval's answer: whether it ran, and the value as JSON text (or the error).
std::pair<bool, std::string> call_eval(const std::string& script) {
  GDBusConnection* bus = new_session_connection();
  // Without auto-start the question can't launch a shell itself. An error, an answer of another
  // type than (bs) or 10 s without an answer all give a null reply.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                                                g_variant_new("(s)", script.c_str()), G_VARIANT_TYPE("(bs)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, nullptr);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return {false, "no answer from org.gnome.Shell"};
  gboolean ran = FALSE;
  const char* value = nullptr;
  // "&s" borrows the text from the reply, so it is copied into the answer before the reply is
  // released.
  g_variant_get(reply, "(b&s)", &ran, &value);
  std::pair<bool, std::string> answer{ran != FALSE, value};
  g_variant_unref(reply);
  return answer;
}

}  // namespace

// A failed call counts as "not owned", so callers can poll this while a service is still starting.
bool name_owned(const std::string& name) {

  GDBusConnection* bus = new_session_connection();
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}


// An empty list can mean that no watcher answers as well as that nothing is registered; poll when
// the difference matters.
std::vector<std::string> registered_tray_items() {
  std::vector<std::string> items;
  GDBusConnection* bus = new_session_connection();
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return items;
  // Properties.Get wraps the value in a variant. Unpacking "v" yields a reference of its own, so
  // both value and reply are released below.
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // A property of another type is skipped, since the loop's "&s" format is valid only for an array
  // of strings.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("as"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const char* each = nullptr;
    while (g_variant_iter_next(&iter, "&s", &each)) items.emplace_back(each);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return items;
}

// The bus answers with an error when the name has no owner; the reply is then null and the result
// 0.
std::uint32_t bus_name_pid(const std::string& name) {
  GDBusConnection* bus = new_session_connection();
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid;
}

// If a step throws, the destructor doesn't run, but the members built so far are destroyed, and
// with them the processes they hold.
GnomeShell::GnomeShell(const std::vector<std::string>& environment, const fs::path& dir) : dir_(dir) {
  const auto socket = socket_dir_.path() / "system-bus";
  // A second daemon with the session configuration plays the system bus at a private address. It
  // stays in the foreground, so the process held here is the daemon itself.
  system_bus_ = std::make_unique<Background>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--address=unix:path=" + socket.string()},
      environment, (dir / "system-bus.log").string());
  if (!test_support::eventually([&] { return fs::exists(socket); })) {
    throw std::runtime_error("the shell's system bus did not start");
  }
  // Only the shell gets this address; the test's own environment keeps its system bus setting.
  auto shell_environment = with_variable(environment, "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket.string());
  // Asked to end, it may crash on its way out: no core file in the build tree.
  shell_ = std::make_unique<Background>(
      std::vector<std::string>{"sh", "-c", "ulimit -c 0 && exec gnome-shell --x11 --replace --unsafe-mode"},
      shell_environment, (dir / "gnome-shell.log").string());
  // Up once its notification daemon and its Eval answer.
  const bool up = test_support::eventually(
      [&] {
        // Eval isn't asked once the process has ended, as nothing would answer on its behalf.
        if (!shell_->running()) return false;
        const auto [ran, value] = call_eval("Main.notificationDaemon !== undefined && !Main.layoutManager._startingUp");
        return ran && value == "true";
      },
      std::chrono::seconds(60));
  if (!up) throw std::runtime_error("GNOME Shell did not start: " + log());
  // It starts in the overview, where no window has the focus; a session leaves it at once.
  eval("Main.overview.hide()");
  // Hiding is animated, so the overview must be both invisible and at rest. Eval returns JSON
  // text, hence the comparison with "false".
  const bool desktop = test_support::eventually([&] {
    const auto [ran, value] = call_eval("Main.overview.visible || Main.overview.animationInProgress");
    return ran && value == "false";
  });
  if (!desktop) throw std::runtime_error("GNOME Shell stays in its overview");
}

// The shell goes before the bus it is connected to.
GnomeShell::~GnomeShell() {
  shell_.reset();
  system_bus_.reset();
}

// Enabling returns before the extension need be ready, so the watcher's name on the bus is the
// sign that items can register.
void GnomeShell::enable_app_indicators() {
  eval("Main.extensionManager.enableExtension('ubuntu-appindicators@ubuntu.com')");
  if (!test_support::eventually([&] { return name_owned("org.kde.StatusNotifierWatcher"); })) {
    throw std::runtime_error("the AppIndicator extension serves no StatusNotifierWatcher: " + log());
  }
}

// An empty value becomes a JSON null, because parsing empty text would throw.
nlohmann::json GnomeShell::eval(const std::string& script) const {
  const auto [ran, value] = call_eval(script);
  if (!ran) throw std::runtime_error("Eval failed: " + value);
  return value.empty() ? nlohmann::json() : nlohmann::json::parse(value);
}

// The script flattens the notifications of all sources into one array; a missing icon or app
// becomes an empty string, so each entry has the same fields.
nlohmann::json GnomeShell::notifications() const {
  return eval(R"((() => Main.messageTray.getSources().flatMap(source => source.notifications.map(n => ({
      title: n.title, body: n.bannerBodyText, icon: n.gicon ? n.gicon.to_string() : '',
      app: source.app ? source.app.get_id() : '', source: source.title }))))())");
}

std::string GnomeShell::log() const { return test_support::read_file(dir_ / "gnome-shell.log"); }

// The configuration is written before xfconfd starts, and the panel starts only after xfconfd owns
// its name. The constructor doesn't wait for the tray, so callers poll for it.
XfcePanel::XfcePanel(const std::vector<std::string>& environment, const fs::path& dir, const fs::path& config_home) {
  write_panel_configuration(config_home);
  // Started here rather than by the bus, so that it runs with the test's folders.
  settings_ = std::make_unique<Background>(std::vector<std::string>{"/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"},
                                           environment, (dir / "xfconfd.log").string());
  if (!test_support::eventually([&] { return name_owned("org.xfce.Xfconf"); }, std::chrono::seconds(30))) {
    throw std::runtime_error("xfconfd did not start");
  }
  panel_ = std::make_unique<Background>(std::vector<std::string>{"xfce4-panel", "--disable-wm-check"}, environment,
                                        (dir / "xfce4-panel.log").string());
}

// The panel ends first, while its settings service still runs.
XfcePanel::~XfcePanel() {
  panel_.reset();
  settings_.reset();
}

std::vector<std::string> XfcePanel::registered_items() const { return registered_tray_items(); }

// The configuration must be on disk before dunst starts. The environment is kept so that later
// dunstctl calls reach the same session bus.
Dunst::Dunst(const std::vector<std::string>& environment, const fs::path& dir, const fs::path& config_home,
             const fs::path& icon_dir)
    : environment_(environment) {
  test_support::write_file(config_home / "dunst/dunstrc", "[global]\nicon_path = " + icon_dir.string() + "\n");
  process_ = std::make_unique<Background>(std::vector<std::string>{"dunst"}, environment, (dir / "dunst.log").string());
  if (!test_support::eventually([&] { return name_owned("org.freedesktop.Notifications"); }, std::chrono::seconds(30))) {
    throw std::runtime_error("dunst did not start: " + test_support::read_file(dir / "dunst.log"));
  }
}

Dunst::~Dunst() = default;

// The exit code isn't passed on; a call that printed nothing gives an empty text.
std::string Dunst::ctl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{"dunstctl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_to_end(argv, environment_).out;
}

// Each field comes wrapped with its type, so {"summary":{"type":"s","data":"Hi"}} is reduced to
// {"summary":"Hi"}. A field without "data" is kept whole, and no output gives an empty array.
nlohmann::json Dunst::history() const {
  nlohmann::json kept = nlohmann::json::array();
  const auto text = ctl({"history"});
  if (text.empty()) return kept;
  const auto answer = nlohmann::json::parse(text);
  for (const auto& each : answer["data"][0]) {
    nlohmann::json fields = nlohmann::json::object();
    for (const auto& [key, value] : each.items()) fields[key] = value.is_object() ? value.value("data", value) : value;
    kept.push_back(fields);
  }
  return kept;
}

Trayer::Trayer(const std::vector<std::string>& environment, const fs::path& dir)
    : process_(std::make_unique<Background>(std::vector<std::string>{"trayer", "--edge", "top", "--SetDockType", "true"},
                                            environment, (dir / "trayer.log").string())) {}

Trayer::~Trayer() = default;

// A display that can't be opened counts as having no tray, so this can be polled while trayer
// starts.
bool system_tray_owned(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  const bool owned = XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False)) != None;
  XCloseDisplay(x);
  return owned;
}

}  // namespace vardel::e2e
