#include "shell/gtk/desktop_app.hpp"

#include <chrono>
#include <iostream>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include "platform/linux/glib_handle.hpp"
#include "shell/gtk/link_inbox.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/session/notices.hpp"
#include "shell/session/session_preferences.hpp"
#include "shell/session/linux/start_at_login.hpp"
#include "shell/session/linux/tray.hpp"
#include "shell/session/linux/tray_host.hpp"
#include "shell/session/tray_model.hpp"

namespace vardel::shell::gtk {

namespace glib = platform::glib;

namespace {

// The running instance: its window exists from the first start until it is closed.
struct Instance {
  GtkApplication* app = nullptr;
  HostOptions options;
  CommandService* commands = nullptr;
  MainWindow main;
  std::unique_ptr<LinkInbox> links;
  session::DesktopSession* session = nullptr;
  std::unique_ptr<session::Tray> tray;
  bool hidden_start = false;
  bool started = false;  // the first command line was handled
  bool held_without_window = false;  // a hidden start keeps the program running without a window
  glib::ObjectPtr<GFileMonitor> preferences_monitor;
  guint tray_wait = 0;  // a hidden start's wait for a tray host (a timeout source)
  std::chrono::steady_clock::time_point tray_wait_ends;
};

// How long a hidden start waits for a tray host before it shows the window: at login the
// panel often registers its tray after the programs of the autostart entries started.
constexpr auto kTrayHostWait = std::chrono::seconds(10);
constexpr guint kTrayHostLookInterval = 250;  // ms

bool window_visible(const Instance& instance) {
  return instance.main.window != nullptr && gtk_widget_get_visible(GTK_WIDGET(instance.main.window));
}

void update_tray(Instance& instance) {
  if (!instance.tray || !instance.session->view()) return;
  instance.tray->show(
      session::tray_model(*instance.session->view(), instance.session->preferences().load(), window_visible(instance)));
}

// Opens the window on first use, then brings it to the front.
void present(Instance& instance) {
  if (instance.main.window == nullptr) {
    g_application_hold(G_APPLICATION(instance.app));
    instance.main = open_main_window(instance.options, *instance.commands, [&instance] {
      instance.links.reset();
      instance.main = {};
      g_application_release(G_APPLICATION(instance.app));
    });
    instance.links = std::make_unique<LinkInbox>(instance.main.view);
    if (instance.held_without_window) {
      instance.held_without_window = false;
      g_application_release(G_APPLICATION(instance.app));  // the window's own hold takes over
    }
    g_signal_connect_swapped(instance.main.window, "show", G_CALLBACK(+[](Instance* shown) { update_tray(*shown); }),
                             &instance);
    g_signal_connect_swapped(instance.main.window, "hide", G_CALLBACK(+[](Instance* hid) { update_tray(*hid); }),
                             &instance);
  }
  gtk_window_present(instance.main.window);
}

void toggle_window(Instance& instance) {
  if (window_visible(instance)) {
    gtk_widget_hide(GTK_WIDGET(instance.main.window));
  } else {
    present(instance);
  }
}

// Quit from the tray: the connection and the shares end first, then the program.
void quit(Instance& instance) {
  instance.session->wind_down([app = instance.app] { g_application_quit(G_APPLICATION(app)); });
}

// The check items follow the preferences file, whoever writes it (--start-at-login
// from a terminal while the window is hidden): the exported menu tells of no opening
// at which to read it again.
void watch_preferences(Instance& instance) {
  auto file = glib::adopt_object(g_file_new_for_path(instance.session->preferences().path().c_str()));
  instance.preferences_monitor =
      glib::adopt_object(g_file_monitor_file(file.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr));
  if (!instance.preferences_monitor) return;
  g_signal_connect_swapped(instance.preferences_monitor.get(), "changed",
                           G_CALLBACK(+[](Instance* watched) { update_tray(*watched); }), &instance);
}

// A hidden start on a desktop without a tray host yet: stays hidden if one comes within
// the wait, else shows the window.
void wait_for_tray_host(Instance& instance) {
  std::cerr << "desktop-shell: no tray yet; the window shows unless one comes within "
            << std::chrono::seconds(kTrayHostWait).count() << " s" << std::endl;
  g_application_hold(G_APPLICATION(instance.app));
  instance.held_without_window = true;
  instance.tray_wait_ends = std::chrono::steady_clock::now() + kTrayHostWait;
  instance.tray_wait = g_timeout_add(
      kTrayHostLookInterval,
      [](gpointer data) -> gboolean {
        auto& waiting = *static_cast<Instance*>(data);
        if (session::tray_host_present()) {
          waiting.tray_wait = 0;
          return G_SOURCE_REMOVE;
        }
        if (std::chrono::steady_clock::now() < waiting.tray_wait_ends) return G_SOURCE_CONTINUE;
        waiting.tray_wait = 0;
        present(waiting);
        return G_SOURCE_REMOVE;
      },
      &instance);
}

void end_tray_wait(Instance& instance) {
  if (instance.tray_wait == 0) return;
  g_source_remove(instance.tray_wait);
  instance.tray_wait = 0;
}

// A tray command's answer: the window shows a failure on its page; without it, only a
// notification tells.
CommandService::Answered notify_failure(Instance& instance, std::string_view command) {
  return [&instance, command](CommandAnswer answer) {
    if (answer) return;
    on_main_loop([&instance, notice = session::command_failed_notice(std::string(command), answer.error())] {
      if (!window_visible(instance)) instance.session->notifier().send(notice);
    });
  };
}

void start_tray(Instance& instance) {
  if (instance.session == nullptr) return;
  auto* session = instance.session;
  auto& commands = *instance.commands;
  instance.tray = std::make_unique<session::Tray>(session::TrayActions{
      .toggle_window = [&instance] { toggle_window(instance); },
      .connect = [&instance, &commands] { commands.connect(notify_failure(instance, kConnectCommand)); },
      .disconnect = [&instance, &commands] { commands.disconnect(notify_failure(instance, kDisconnectCommand)); },
      .set_connection_mode =
          [&instance, &commands](store::ConnectionMode mode) {
            commands.set_connection_mode(mode, notify_failure(instance, kSetConnectionModeCommand));
          },
      .set_start_at_login =
          [&instance](bool on) {
            if (auto set = session::set_start_at_login(instance.session->preferences(), on); !set) {
              std::cerr << "desktop-shell: " << set.error() << std::endl;
            }
            update_tray(instance);
          },
      .set_reconnect_at_start =
          [&instance](bool on) {
            if (auto set = session::set_reconnect_at_start(instance.session->preferences(), on); !set) {
              std::cerr << "desktop-shell: " << set.error() << std::endl;
            }
            update_tray(instance);
          },
      .quit = [&instance] { quit(instance); },
  });
  session->on_view([&instance] { update_tray(instance); });
  session->notifier().on_clicked([&instance] { present(instance); });
  watch_preferences(instance);
  // The first view: what the state and the records hold before any command ran.
  commands.rescan();
}

// Every start, this one's or a later one's, arrives here in the running instance
// as the command line that run_desktop_app built: the program and at most a link.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& instance = *static_cast<Instance*>(data);
  const bool first = !instance.started;
  instance.started = true;
  if (first) start_tray(instance);
  // A hidden start shows nothing while a tray host can show the item instead; later
  // starts (the user's, or a link) bring the window forward.
  if (first && instance.hidden_start && session::tray_host_present()) {
    g_application_hold(G_APPLICATION(instance.app));
    instance.held_without_window = true;
  } else if (first && instance.hidden_start) {
    wait_for_tray_host(instance);
  } else {
    end_tray_wait(instance);
    present(instance);
  }
  int count = 0;
  glib::TextListPtr arguments{g_application_command_line_get_arguments(command_line, &count)};
  if (count > 1 && instance.links) {
    glib::TextPtr link{g_utf8_make_valid(arguments.get()[1], -1)};
    instance.links->post(link.get());
  }
  return 0;
}

// Why no session bus can be reached, or nothing when one can.
std::optional<std::string> session_bus_problem() {
  GError* failure = nullptr;
  auto bus = glib::adopt_object(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure));
  glib::ErrorPtr error{failure};
  if (!bus) return error ? error->message : "unknown error";
  return std::nullopt;
}

void say_unregistered(const std::string& id, const std::string& cause) {
  std::cerr << "desktop-shell: could not register " << id << " on the session bus (" << cause
            << "); running as a plain window that later starts cannot reach" << std::endl;
}

glib::ObjectPtr<GtkApplication> wired_application(const std::string& id, GApplicationFlags flags,
                                                  Instance& instance) {
  const auto all_flags = GApplicationFlags(flags | G_APPLICATION_HANDLES_COMMAND_LINE);
  auto app = glib::adopt_object(gtk_application_new(id.c_str(), all_flags));
  g_signal_connect(app.get(), "command-line", G_CALLBACK(on_command_line), &instance);
  instance.app = app.get();
  return app;
}

// The application registered as `id`: unique on the session bus when there is
// one, a plain local application otherwise.
glib::ObjectPtr<GtkApplication> registered_application(const std::string& id, Instance& instance) {
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  if (auto problem = session_bus_problem()) {
    say_unregistered(id, *problem);
    flags = G_APPLICATION_NON_UNIQUE;
  }
  auto app = wired_application(id, flags, instance);
  GError* failure = nullptr;
  if (g_application_register(G_APPLICATION(app.get()), nullptr, &failure)) return app;
  glib::ErrorPtr error{failure};
  if (flags == G_APPLICATION_NON_UNIQUE) return app;  // nothing else to try; run() reports it
  say_unregistered(id, error ? error->message : "unknown error");
  app = wired_application(id, G_APPLICATION_NON_UNIQUE, instance);
  return app;
}

}  // namespace

int run_desktop_app(const StartRequest& request, const PrimaryClaim& claim, CommandService& commands) {
  Instance instance;
  instance.options = request.window;
  instance.commands = &commands;
  instance.session = request.session;
  instance.hidden_start = request.hidden;
  instance.options.close_hides = [] { return session::tray_host_present(); };
  auto app = registered_application(request.application_id, instance);
  const bool later_start = g_application_get_is_remote(G_APPLICATION(app.get()));
  if (!later_start && !claim()) {
    gdk_notify_startup_complete();  // this start's launch feedback ends with its refusal
    return 1;
  }
  // The running instance gets this command line; a later start waits until it was handled, then ends.
  std::string program{g_get_prgname()};
  std::vector<char*> arguments{program.data()};
  std::string link = request.link.value_or(std::string{});
  if (request.link) arguments.push_back(link.data());
  arguments.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(app.get()), static_cast<int>(arguments.size()) - 1, arguments.data());
  // The running window was asked to come forward; this start's launch feedback ends here.
  if (later_start) gdk_notify_startup_complete();
  return status;
}

}  // namespace vardel::shell::gtk
