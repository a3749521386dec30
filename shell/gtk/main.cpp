// desktop-shell: sets up the shared state, then shows the one window of its data root
// until it closes, or hands its link to the window that already runs there.
#include <chrono>
#include <expected>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <gtk/gtk.h>

#include "platform/environment.hpp"
#include "platform/linux/glib_handle.hpp"
#include "platform/start_rights.hpp"
#include "shell/app_state.hpp"
#include "shell/command_service.hpp"
#include "shell/data_root_claim.hpp"
#include "shell/start_sequence.hpp"
#include "shell/stdio_transport.hpp"
#include "shell/page/app_info.hpp"
#include "shell/page/assets.hpp"
#include "shell/gtk/desktop_app.hpp"
#include "shell/gtk/instance_id.hpp"
#include "runtime/system_proxy/proxy_repair.hpp"
#include "shell/session/linux/autostart.hpp"
#include "shell/session/linux/desktop_session.hpp"
#include "shell/session/linux/start_at_login.hpp"
#include "shell/session/linux/repair_entry.hpp"
#include "shell/gtk/resource_dir.hpp"
#include "shell/gtk/start_failure.hpp"
#include "shell/page_server/serve.hpp"
#include "shell/start_options.hpp"

namespace {

namespace gtk = vardel::shell::gtk;
namespace session = vardel::shell::session;
namespace page = vardel::shell::page;

std::optional<std::filesystem::path> installed_resource_dir() {
  const auto executable = vardel::platform::executable_path();
  if (!executable) return std::nullopt;
  return gtk::resource_dir_for(*executable);
}

// Links travel as text; bytes that are not UTF-8 become replacement characters.
std::optional<std::string> valid_text(const std::optional<std::string>& link) {
  if (!link) return std::nullopt;
  vardel::platform::glib::TextPtr valid{g_utf8_make_valid(link->c_str(), static_cast<gssize>(link->size()))};
  return std::string{valid.get()};
}

// The login entry's run: puts the proxy settings back when the run that switched them
// ended, then removes the entry; no window. A program that runs on this data root
// already (it holds the data root) is left to do it.
int repair_proxy_at_login() {
  auto state = vardel::shell::setup_app_state(installed_resource_dir());
  if (!state) {
    std::cerr << "desktop-shell: " << state.error() << std::endl;
    return 1;
  }
  if (!vardel::shell::claim_data_root(**state)) return 0;
  const auto repaired = vardel::runtime::repair_system_proxy((*state)->paths, (*state)->resource_dir);
  if (repaired == vardel::runtime::ProxyRepair::helper_alive || repaired == vardel::runtime::ProxyRepair::failed) {
    return 0;  // the entry stays for the next login, or for the running helper's disconnect
  }
  if (auto removed = session::remove_autostart_entry(session::AutostartEntry::repair_proxy); !removed) {
    std::cerr << "desktop-shell: " << removed.error() << std::endl;
  }
  return 0;
}

// For desktops without a tray: what the tray's check item does.
int switch_start_at_login(bool on) {
  auto state = vardel::shell::setup_app_state(installed_resource_dir());
  if (!state) {
    std::cerr << "desktop-shell: " << state.error() << std::endl;
    return 1;
  }
  session::HostPreferencesFile preferences{(*state)->paths.config_dir};
  if (auto set = session::set_start_at_login(preferences, on); !set) {
    std::cerr << "desktop-shell: " << set.error() << std::endl;
    return 1;
  }
  return 0;
}

int fail_startup(const std::string& message, bool has_display = false,
                 gtk::StartKind kind = gtk::StartKind::by_the_user) {
  return gtk::fail_start(message, kind, has_display);
}

// At login the one-shot repair entry may run beside the start: the start waits for it
// to let go of the data root rather than refuse (the repair takes a second or two, more
// while the session's settings service is still starting).
constexpr std::chrono::seconds kLoginClaimWait{10};

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{std::string{page::kDescription}, "desktop-shell"};
  cli.set_version_flag("--version", std::string{page::kVersion});
  bool automation = false;
  cli.add_flag("--automation", automation, "Let WebKitWebDriver drive the window");
  vardel::shell::ServeOptions serving;
  const auto [stdio_flag, serve_flag] = vardel::shell::add_serve_options(cli, serving);
  bool repair_proxy = false;
  auto* repair_flag = cli.add_flag("--repair-proxy", repair_proxy,
                                   "Put back the proxy settings a run left switched, then end (the login entry)")
                          ->excludes(stdio_flag)
                          ->excludes(serve_flag);
  std::optional<std::string> start_at_login;
  auto* login_option = cli.add_option("--start-at-login", start_at_login,
                                      "Start Vardel (hidden in the tray) at login: on or off; then end")
                           ->check(CLI::IsMember({"on", "off"}))
                           ->excludes(stdio_flag)
                           ->excludes(serve_flag)
                           ->excludes(repair_flag);
  bool hidden = false;
  cli.add_flag("--hidden", hidden, "Start without showing the window when the desktop has a tray")
      ->excludes(stdio_flag)
      ->excludes(serve_flag)
      ->excludes(repair_flag)
      ->excludes(login_option);
  std::optional<std::string> link;
  cli.add_option("link", link, "A vardel://profile link to offer for import in the window")
      ->excludes(stdio_flag)
      ->excludes(repair_flag)
      ->excludes(login_option);
  CLI11_PARSE(cli, argc, argv);
  // Before any library starts a thread or a child: the network capabilities stay in the
  // permitted set, out of reach of every child but the tunnel engine (the window's
  // toolkit loads code its user chooses).
  const bool windowless = serving.stdio || serving.serve;
  auto settle_rights = [windowless]() -> std::expected<void, std::string> {
    if (auto settled = vardel::platform::settle_start_rights(windowless ? vardel::platform::UserChosenCode::none
                                                                        : vardel::platform::UserChosenCode::loaded);
        !settled) {
      return settled;
    }
    // Whichever transport switches the system proxy, the login entry that repairs it follows.
    session::keep_repair_entry_with_the_switch();
    return {};
  };

  if (repair_proxy || start_at_login) {
    if (auto settled = settle_rights(); !settled) return fail_startup(settled.error());
    if (repair_proxy) return repair_proxy_at_login();
    return switch_start_at_login(*start_at_login == "on");
  }

  vardel::shell::StartSteps steps;
  steps.settle_rights = settle_rights;
  steps.resource_dir = installed_resource_dir();
  steps.link = valid_text(link);
  steps.fail = [](const std::string& message) { return fail_startup(message); };
  steps.repair_at_start = [](vardel::shell::AppState& state) { session::sync_repair_entry(state.paths); };

  if (serving.stdio) {
    steps.program = vardel::shell::StartProgram::stdio;
    steps.serve = [](vardel::shell::Started& started) {
      vardel::shell::CommandService commands{*started.state, started.workers};
      vardel::shell::serve_stdio(commands, std::cin, std::cout);
      return 0;
    };
    return vardel::shell::run_start_sequence(steps);
  }

  if (serving.serve) {
    steps.program = vardel::shell::StartProgram::serve;
    steps.serve = [&serving, &steps](vardel::shell::Started& started) {
      const vardel::shell::page_server::ServeRequest request{serving.port, serving.open_browser, steps.link};
      vardel::shell::CommandService commands{*started.state, started.workers};
      // Ending the process does not wait for calls still in flight.
      std::exit(vardel::shell::page_server::serve_page(commands, page::embedded_page(), request, std::cout,
                                                       std::cerr));
      return 0;
    };
    return vardel::shell::run_start_sequence(steps);
  }

  bool has_display = false;
  bool toolkit_started = false;
  const auto kind = hidden ? gtk::StartKind::at_login : gtk::StartKind::by_the_user;
  steps.program = vardel::shell::StartProgram::window;
  steps.prepare = [&has_display, &toolkit_started]() -> std::expected<void, std::string> {
    g_set_prgname(std::string{page::kApplicationId}.c_str());
    g_set_application_name(std::string{page::kProductName}.c_str());
    has_display = gtk_init_check(nullptr, nullptr);
    // The window's class, and so the desktop entry's StartupWMClass, is the application id as it is
    // (GTK's start-up sets it to the id with a capital first letter).
    gdk_set_program_class(std::string{page::kApplicationId}.c_str());
    toolkit_started = true;
    return {};
  };
  steps.fail = [&has_display, &toolkit_started, kind](const std::string& message) {
    return toolkit_started ? fail_startup(message, has_display, kind) : fail_startup(message);
  };
  steps.before_claim = [&has_display]() -> std::expected<void, std::string> {
    if (!has_display) return std::unexpected(std::string("cannot open the display"));
    return {};
  };
  // Only the window that registered first on the bus needs the data root; a later start
  // hands its link over and ends without it.
  steps.claim_when_serving = true;
  steps.claim_wait = kind == gtk::StartKind::at_login ? std::chrono::milliseconds{kLoginClaimWait}
                                                       : std::chrono::milliseconds{0};
  // Before the window shows: settings an earlier run left switched are put back.
  steps.repair_at_start = [](vardel::shell::AppState& state) {
    (void)vardel::runtime::repair_system_proxy(state.paths, state.resource_dir);
    session::sync_repair_entry(state.paths);
  };
  steps.serve = [&steps, automation, hidden](vardel::shell::Started& started) {
    auto& state = started.state;
    gtk::StartRequest request{gtk::instance_id(state->paths.config_dir),
                               gtk::HostOptions{page::embedded_page(), automation, {}}, steps.link, hidden,
                               nullptr};
    // The command service, the watch over the sidecars, the preferences and the
    // notifications of this data root. They live until the process ends (std::exit
    // below leaves them alone).
    auto* commands = new vardel::shell::CommandService(*state, started.workers);
    auto* desktop = new session::DesktopSession(state, *commands);
    request.session = desktop;
    auto claim_and_start = [&started, desktop] {
      if (!started.claim()) return false;
      desktop->start();
      return true;
    };
    const int status = gtk::run_desktop_app(request, claim_and_start, *commands);
    // Closing the window ends the process at once: calls still in flight are not waited
    // for (std::exit leaves the pool, a local of the start sequence, alone).
    std::exit(status);
    return status;
  };
  return vardel::shell::run_start_sequence(steps);
}
