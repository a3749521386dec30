// desktop-shell: sets up the shared state, then shows the one window until it closes.
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <gtk/gtk.h>

#include "platform/environment.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "shell/stdio_transport.hpp"
#include "shell/host/app_info.hpp"
#include "shell/host/assets.hpp"
#include "shell/host/main_window.hpp"
#include "shell/host/resource_dir.hpp"

namespace {

namespace host = vardel::shell::host;

std::optional<std::filesystem::path> installed_resource_dir() {
  const auto executable = vardel::platform::executable_path();
  if (!executable) return std::nullopt;
  return host::resource_dir_for(*executable);
}

int fail_startup(const std::string& message, bool has_display) {
  std::cerr << "desktop-shell: " << message << std::endl;
  if (has_display) host::show_fatal_error_dialog(message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{std::string{host::kDescription}, "desktop-shell"};
  cli.set_version_flag("--version", std::string{host::kVersion});
  bool automation = false;
  cli.add_flag("--automation", automation, "Let WebKitWebDriver drive the window");
  bool stdio = false;
  cli.add_flag("--stdio", stdio,
               "Serve the commands on standard input and output, one JSON request per line, without a window");
  CLI11_PARSE(cli, argc, argv);

  if (stdio) {
    auto state = vardel::shell::setup_app_state(installed_resource_dir());
    if (!state) return fail_startup(state.error(), false);
    vardel::shell::serve_stdio(**state, std::cin, std::cout);
    return 0;
  }

  g_set_prgname(std::string{host::kApplicationId}.c_str());
  g_set_application_name(std::string{host::kProductName}.c_str());
  const bool has_display = gtk_init_check(nullptr, nullptr);

  auto state = vardel::shell::setup_app_state(installed_resource_dir());
  if (!state) return fail_startup(state.error(), has_display);
  if (!has_display) return fail_startup("cannot open the display", false);

  host::HostOptions options{host::embedded_page(), automation};
  return host::run_main_window(options, [state = *state](const std::string& command, const nlohmann::json& args) {
    return vardel::shell::invoke_command(*state, command, args);
  });
}
