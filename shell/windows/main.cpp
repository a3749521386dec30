// desktop-shell for Windows.
// - Started without arguments, or with a vardel:// link: the window. The page server
//   serves the page on 127.0.0.1, and Microsoft Edge shows it in app mode; the program
//   ends once that window is closed.
// - --serve [--port N] [--open]: the page server alone, announced on standard output (or
//   the console of the command prompt that started it), until Ctrl+C.
// - --stdio: the commands over the standard input and output its parent gave it.
// - --repair-proxy: the login command that puts back a system proxy an earlier run left
//   switched (when its helper is gone); then ends.
// - --uninstall: the uninstaller's step: ends what Vardel left running for this user and
//   puts back a system proxy it switched; then ends (status 1 when it could not).
// A start on a data root where a page server already runs hands its link over and ends.
// Every start that serves puts back first what an earlier run left switched.
#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/environment.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/standard_streams.hpp"
#include "platform/windows/text.hpp"
#include "shell/app_state.hpp"
#include "shell/command_service.hpp"
#include "shell/start_sequence.hpp"
#include "shell/page/app_info.hpp"
#include "shell/page/assets.hpp"
#include "shell/page_server/serve.hpp"
#include "shell/start_options.hpp"
#include "shell/stdio_transport.hpp"
#include "shell/windows/edge_window.hpp"
#include "shell/windows/repair_value.hpp"
#include "shell/windows/uninstall_step.hpp"

namespace {

namespace page = vardel::shell::page;
namespace page_server = vardel::shell::page_server;
namespace windows = vardel::platform::windows;

void show_message(const std::wstring& text, UINT icon) {
  MessageBoxW(nullptr, text.c_str(), windows::widen(page::kProductName).c_str(), MB_OK | icon);
}

// The packaged resources lie beside the executable.
std::optional<std::filesystem::path> installed_resource_dir() {
  auto executable = vardel::platform::executable_path();
  if (!executable) return std::nullopt;
  return executable->parent_path();
}

// A fatal startup error: on standard error when the parent gave one, else in a box.
int fail_startup(const std::string& message) {
  const std::string text = "desktop-shell: " + message;
  if (auto error = windows::standard_handle(STD_ERROR_HANDLE)) {
    windows::HandleOutputStream out(*error);
    out << text << '\n';
  } else {
    show_message(windows::widen(text), MB_ICONERROR);
  }
  return 1;
}

// Discards what is written: the window's notes when nobody reads them.
class NullStream : public std::ostream {
 public:
  NullStream() : std::ostream(nullptr) {}
};

// --stdio: the commands over the standard handles its parent gave it.
vardel::shell::StartSteps stdio_steps() {
  vardel::shell::StartSteps steps;
  steps.program = vardel::shell::StartProgram::stdio;
  steps.prepare = []() -> std::expected<void, std::string> {
    if (!windows::standard_handle(STD_INPUT_HANDLE) || !windows::standard_handle(STD_OUTPUT_HANDLE)) {
      return std::unexpected(std::string("--stdio needs the standard input and output of the program that starts it"));
    }
    return {};
  };
  steps.serve = [](vardel::shell::Started& started) {
    windows::HandleInputStream requests(*windows::standard_handle(STD_INPUT_HANDLE));
    windows::HandleOutputStream answers(*windows::standard_handle(STD_OUTPUT_HANDLE));
    vardel::shell::CommandService commands{*started.state, started.workers};
    vardel::shell::serve_stdio(commands, requests, answers);
    return 0;
  };
  return steps;
}

struct PageStart {
  std::uint16_t port = 0;
  bool open_browser = false;
  std::optional<std::string> link;
  bool window = false;  // the program's window, not --serve
};

// Where --serve announces itself: the standard output its parent gave it, else the
// console of the command prompt that started it.
std::optional<HANDLE> announcement_output(std::optional<windows::Handle>& console) {
  if (auto output = windows::standard_handle(STD_OUTPUT_HANDLE)) return output;
  console = windows::parent_console_output();
  if (console) return console->get();
  return std::nullopt;
}

// The window and --serve: the page server, with Edge's window on it for the window.
int serve_page(vardel::shell::Started& started, const PageStart& start) {
  auto& state = *started.state;
  const auto& runtime_dir = state.paths.runtime_dir;
  // The window's browser profile sits beside the runtime folder: under the local
  // application-data folder, or in the portable data root.
  vardel::shell::windows::EdgeWindow window(runtime_dir.parent_path() / "edge-window");
  page_server::ServeRequest request{start.port, start.open_browser, start.link, start.window ? &window : nullptr};

  std::optional<windows::Handle> console;
  const auto output = announcement_output(console);
  auto error = windows::standard_handle(STD_ERROR_HANDLE);
  if (!error && console) error = console->get();
  std::optional<windows::HandleOutputStream> out, errors;
  if (output) out.emplace(*output);
  if (error) errors.emplace(*error);
  NullStream nowhere;
  vardel::shell::CommandService commands{state, started.workers};
  const int status = page_server::serve_page(commands, page::embedded_page(), request,
                                             out ? static_cast<std::ostream&>(*out) : nowhere,
                                             errors ? static_cast<std::ostream&>(*errors) : nowhere);
  if (out) out->flush();
  // Ending the process does not wait for calls still in flight.
  std::exit(status);
}

vardel::shell::StartSteps page_steps(const PageStart& start) {
  vardel::shell::StartSteps steps;
  steps.program = start.window ? vardel::shell::StartProgram::window : vardel::shell::StartProgram::serve;
  steps.link = start.link;
  steps.serve = [start](vardel::shell::Started& started) { return serve_page(started, start); };
  return steps;
}

}  // namespace

int main() {
  CLI::App cli{std::string{page::kDescription}, "desktop-shell"};
  cli.set_version_flag("--version", std::string{page::kVersion});
  vardel::shell::ServeOptions serving;
  const auto flags = vardel::shell::add_serve_options(cli, serving);
  bool uninstall = false;
  auto* uninstall_flag =
      cli.add_flag("--uninstall", uninstall,
                   "End what Vardel left running and put back a system proxy it switched (the uninstaller's step)")
          ->excludes(flags.stdio)
          ->excludes(flags.serve);
  bool repair_proxy = false;
  auto* repair_flag = cli.add_flag("--repair-proxy", repair_proxy,
                                   "Put back the proxy settings a run left switched, then end (the login command)")
                          ->excludes(flags.stdio)
                          ->excludes(flags.serve)
                          ->excludes(uninstall_flag);
  std::optional<std::string> link;
  cli.add_option("link", link, "A vardel://profile link to offer for import in the window")
      ->excludes(flags.stdio)
      ->excludes(uninstall_flag)
      ->excludes(repair_flag);
  // The arguments as UTF-16 gave them (argv is in the ANSI code page), last first.
  auto arguments = windows::own_arguments();
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    cli.parse(reversed);
  } catch (const CLI::ParseError& error) {
    return cli.exit(error);
  }
  // Whichever transport switches the system proxy, the login command that repairs it follows.
  vardel::shell::windows::keep_repair_value_with_the_switch();
  if (repair_proxy) return vardel::shell::windows::repair_proxy_at_login(installed_resource_dir());

  // The uninstaller runs this without a console: a failure is its status, never a box
  // that would hold up a silent uninstall.
  if (uninstall) {
    auto ended = vardel::shell::windows::end_for_uninstall(installed_resource_dir());
    if (!ended) {
      if (auto error = windows::standard_handle(STD_ERROR_HANDLE)) {
        windows::HandleOutputStream out(*error);
        out << "desktop-shell: " << ended.error() << '\n';
      }
      return 1;
    }
    return 0;
  }

  auto steps = serving.stdio ? stdio_steps()
                             : page_steps(PageStart{serving.port, serving.open_browser, link, !serving.serve});
  steps.resource_dir = installed_resource_dir();
  steps.fail = fail_startup;
  steps.repair_at_start = [](vardel::shell::AppState& state) {
    vardel::shell::windows::repair_at_start(state.paths, state.resource_dir);
  };
  return vardel::shell::run_start_sequence(steps);
}
