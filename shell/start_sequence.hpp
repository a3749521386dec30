#pragma once
// How each of desktop-shell's programs starts, on every system: the rights settled,
// the pool, the paths, the hand-over to a page server that already serves the data
// root, the data root's claim, the repair at start, then serving. Each main() fills in
// its system's pieces; a piece left empty is a step that system does not take.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vardel::shell {

struct AppState;
class WorkerPool;

enum class StartProgram {
  window,  // the program's window
  serve,   // --serve: the page server alone
  stdio,   // --stdio: the commands over standard input and output
};

// What the serving step gets.
struct Started {
  std::shared_ptr<AppState> state;
  WorkerPool& workers;
  // The claim with the repair at start, for a program that claims only once it knows
  // it is the one to serve (the window that registered first); false once it failed
  // (it has said why). Empty where the sequence claimed before serving.
  std::function<bool()> claim;
};

struct StartSteps {
  StartProgram program = StartProgram::window;
  // Before any library starts a thread or a child.
  std::function<std::expected<void, std::string>()> settle_rights;
  // The system's own first step once the pool exists (the toolkit, the standard handles).
  std::function<std::expected<void, std::string>()> prepare;
  std::optional<std::filesystem::path> resource_dir;
  // The window and --serve hand it to a page server that already serves the data root.
  std::optional<std::string> link;
  // After the hand-over, before the claim: whether this start can serve at all.
  std::function<std::expected<void, std::string>()> before_claim;
  // A holder of the data root that lets go within this is waited for (a start at login
  // beside the one-shot repair).
  std::chrono::milliseconds claim_wait{0};
  // The window on a system with a session bus claims once it registered first.
  bool claim_when_serving = false;
  // Once the data root is claimed: what an earlier run left switched is put back, and
  // the login repair entry follows.
  std::function<void(AppState&)> repair_at_start;
  // Says why the start failed; returns the exit status.
  std::function<int(const std::string& message)> fail;
  // Serves until the program ends; returns the exit status.
  std::function<int(Started& started)> serve;
};

// Returns the program's exit status.
int run_start_sequence(const StartSteps& steps);

}  // namespace vardel::shell
