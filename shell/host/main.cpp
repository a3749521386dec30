// desktop-shell: sets up the shared state, then shows the one window of its data root
// until it closes, or hands its link to the window that already runs there.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <gtk/gtk.h>

#include "platform/allocator.hpp"
#include "platform/environment.hpp"
#include "platform/linux/glib_handle.hpp"
#include "platform/start_rights.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "shell/data_root_claim.hpp"
#include "shell/stdio_transport.hpp"
#include "shell/worker_pool.hpp"
#include "shell/host/app_info.hpp"
#include "shell/host/assets.hpp"
#include "shell/host/desktop_app.hpp"
#include "shell/host/instance_id.hpp"
#include "runtime/system_proxy/proxy_repair.hpp"
#include "shell/host/autostart.hpp"
#include "shell/host/desktop_session.hpp"
#include "shell/host/session_preferences.hpp"
#include "shell/host/repair_entry.hpp"
#include "shell/host/resource_dir.hpp"
#include "shell/host/start_failure.hpp"
#include "shell/page_server/handover.hpp"
#include "shell/page_server/serve.hpp"
#include "shell/start_options.hpp"

namespace {

namespace host = vardel::shell::host;

std::optional<std::filesystem::path> installed_resource_dir() {
  const auto executable = vardel::platform::executable_path();
  if (!executable) return std::nullopt;
  return host::resource_dir_for(*executable);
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
  if (auto removed = host::remove_autostart_entry(host::AutostartEntry::repair_proxy); !removed) {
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
  host::HostPreferencesFile preferences{(*state)->paths.config_dir};
  if (auto set = host::set_start_at_login(preferences, on); !set) {
    std::cerr << "desktop-shell: " << set.error() << std::endl;
    return 1;
  }
  return 0;
}

int fail_startup(const std::string& message, bool has_display = false,
                 host::StartKind kind = host::StartKind::by_the_user) {
  return host::fail_start(message, kind, has_display);
}

// At login the one-shot repair entry may run beside the start: the start waits for it
// to let go of the data root rather than refuse (the repair takes a second or two, more
// while the session's settings service is still starting).
constexpr std::chrono::seconds kLoginClaimWait{10};

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{std::string{host::kDescription}, "desktop-shell"};
  cli.set_version_flag("--version", std::string{host::kVersion});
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
  if (auto settled = vardel::platform::settle_start_rights(windowless ? vardel::platform::UserChosenCode::none
                                                                      : vardel::platform::UserChosenCode::loaded);
      !settled) {
    return fail_startup(settled.error());
  }
  // Whichever transport switches the system proxy, the login entry that repairs it follows.
  host::keep_repair_entry_with_the_switch();

  if (repair_proxy) return repair_proxy_at_login();
  if (start_at_login) return switch_start_at_login(*start_at_login == "on");

  // Every command call of this process, from any transport, runs on this pool.
  vardel::platform::bound_allocator_arenas();
  vardel::shell::WorkerPool workers;

  if (serving.stdio) {
    auto state = vardel::shell::setup_app_state(installed_resource_dir());
    if (!state) return fail_startup(state.error());
    if (auto claimed = vardel::shell::claim_data_root(**state); !claimed) return fail_startup(claimed.error());
    host::sync_repair_entry((*state)->paths);
    vardel::shell::serve_stdio(**state, workers, std::cin, std::cout);
    return 0;
  }

  if (serving.serve) {
    auto state = vardel::shell::setup_app_state(installed_resource_dir());
    if (!state) return fail_startup(state.error());
    // A page server already serving this data root takes the link (and opens a page).
    const auto handed = vardel::shell::page_server::hand_over((*state)->paths.runtime_dir, valid_text(link));
    if (!handed) return fail_startup(handed.error());
    if (*handed) return 0;
    if (auto claimed = vardel::shell::claim_data_root(**state); !claimed) return fail_startup(claimed.error());
    host::sync_repair_entry((*state)->paths);
    const vardel::shell::page_server::ServeRequest request{serving.port, serving.open_browser, valid_text(link)};
    // Ending the process does not wait for calls still in flight.
    std::exit(vardel::shell::page_server::serve_page(**state, host::embedded_page(), workers, request, std::cout,
                                                     std::cerr));
  }

  g_set_prgname(std::string{host::kApplicationId}.c_str());
  g_set_application_name(std::string{host::kProductName}.c_str());
  const bool has_display = gtk_init_check(nullptr, nullptr);
  // The window's class, and so the desktop entry's StartupWMClass, is the application id as it is
  // (GTK's start-up sets it to the id with a capital first letter).
  gdk_set_program_class(std::string{host::kApplicationId}.c_str());

  const auto kind = hidden ? host::StartKind::at_login : host::StartKind::by_the_user;
  auto state = vardel::shell::setup_app_state(installed_resource_dir());
  if (!state) return fail_startup(state.error(), has_display, kind);
  // A page server serving this data root takes the start's link instead of a window.
  const auto handed = vardel::shell::page_server::hand_over((*state)->paths.runtime_dir, valid_text(link));
  if (!handed) return fail_startup(handed.error(), has_display, kind);
  if (*handed) return 0;
  if (!has_display) return fail_startup("cannot open the display", false, kind);

  host::StartRequest request{host::instance_id((*state)->paths.config_dir),
                             host::HostOptions{host::embedded_page(), automation, {}}, valid_text(link), hidden,
                             nullptr};
  // The watch over the sidecars, the preferences and the notifications of this data
  // root. It lives until the process ends (std::exit below leaves it alone).
  auto* session = new host::DesktopSession(*state, workers);
  request.session = session;
  // Only the window that registered first on the bus needs the data root; a later start
  // hands its link over and ends without it.
  auto claim_and_start = [state = *state, has_display, kind, session] {
    const auto wait = kind == host::StartKind::at_login ? std::chrono::milliseconds{kLoginClaimWait}
                                                        : std::chrono::milliseconds{0};
    auto claimed = vardel::shell::claim_data_root(*state, wait);
    if (!claimed) {
      fail_startup(claimed.error(), has_display, kind);
      return false;
    }
    // Before the window shows: settings an earlier run left switched are put back.
    (void)vardel::runtime::repair_system_proxy(state->paths, state->resource_dir);
    host::sync_repair_entry(state->paths);
    session->start();
    return true;
  };
  const int status = host::run_desktop_app(
      request, claim_and_start,
      [session](const std::string& command, const nlohmann::json& args) { return session->run_command(command, args); },
      workers);
  // Closing the window ends the process at once: calls still in flight are not waited
  // for (std::exit leaves the pool, a local of main, alone).
  std::exit(status);
}
