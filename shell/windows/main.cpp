// desktop-shell for Windows. It serves the commands over the standard input and output
// its parent gave it (--stdio), exactly as on Linux. The window host needs WebView2,
// which this build does not carry: started without --stdio, the program says so in one
// message box and ends with status 1.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/environment.hpp"
#include "platform/windows/standard_streams.hpp"
#include "platform/windows/text.hpp"
#include "shell/app_state.hpp"
#include "shell/data_root_claim.hpp"
#include "shell/host/app_info.hpp"
#include "shell/stdio_transport.hpp"
#include "shell/worker_pool.hpp"

namespace {

namespace host = vardel::shell::host;
namespace windows = vardel::platform::windows;

constexpr const wchar_t* kNoWindowHost =
    L"The window host is not part of this build of desktop-shell.\n\n"
    L"Use desktop-shell.exe --stdio to serve the commands on standard input and output.";

void show_message(const std::wstring& text, UINT icon) {
  MessageBoxW(nullptr, text.c_str(), windows::widen(host::kProductName).c_str(), MB_OK | icon);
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

int serve_standard_handles(vardel::shell::WorkerPool& workers) {
  auto input = windows::standard_handle(STD_INPUT_HANDLE);
  auto output = windows::standard_handle(STD_OUTPUT_HANDLE);
  if (!input || !output) return fail_startup("--stdio needs the standard input and output of the program that starts it");
  auto state = vardel::shell::setup_app_state(installed_resource_dir());
  if (!state) return fail_startup(state.error());
  if (auto claimed = vardel::shell::claim_data_root(**state); !claimed) return fail_startup(claimed.error());
  windows::HandleInputStream requests(*input);
  windows::HandleOutputStream answers(*output);
  vardel::shell::serve_stdio(**state, workers, requests, answers);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{std::string{host::kDescription}, "desktop-shell"};
  cli.set_version_flag("--version", std::string{host::kVersion});
  bool stdio = false;
  cli.add_flag("--stdio", stdio,
               "Serve the commands on standard input and output, one JSON request per line, without a window");
  // Whatever else a shortcut or a link hands over, the answer is the same box.
  cli.allow_extras();
  CLI11_PARSE(cli, argc, argv);

  if (!stdio) {
    show_message(kNoWindowHost, MB_ICONINFORMATION);
    return 1;
  }
  // Every command call of this process runs on this pool.
  vardel::shell::WorkerPool workers;
  return serve_standard_handles(workers);
}
