/*
 * Brings up a session bus, a panel and, on request, a notification server, then ends them in a
 * fixed order. The bus has to come first: the constructor reads the address it reports through a
 * pipe and puts that into the environment the other programs are started with. Construction
 * finishes once the tray host, and the notification server if requested, is seen on that bus, and
 * throws if either does not appear in time. Later queries for notifications run in the same
 * environment, so they reach this session's server.
 */
#include "tests/e2e/login_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::e2e {

namespace fs = std::filesystem;


namespace {

// The bus's address, from the descriptor it prints it on.
std::string read_address(int from) {
  std::string address;
  std::array<char, 256> buffer{};
  // The address may arrive in pieces, so they are joined until a newline comes. End of input stops
  // the loop too: a daemon that exits without printing leaves an empty string, which the
  // constructor turns into an error.
  for (ssize_t n; (n = ::read(from, buffer.data(), buffer.size())) > 0;) {
    address.append(buffer.data(), static_cast<std::size_t>(n));
    if (address.find('\n') != std::string::npos) break;
  }
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  return address;
}

std::vector<std::string> with_bus(std::vector<std::string> environment, const std::string& address) {
  // An inherited entry would otherwise stand beside the new one under the same name. The "=" in
  // the prefix spares variables whose names merely begin alike.
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  return environment;
}

}  // namespace

LoginSession::LoginSession(const std::vector<std::string>& environment, const fs::path& log_dir, Options options) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The pipe is close-on-exec, so its write end is handed over as the descriptor to keep, under
  // the number the argument names. The copy held here must be closed before reading, or a daemon
  // that died early would never produce end of input.
  bus_ = std::make_unique<Background>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nosyslog",
                               "--print-address=" + std::to_string(ends[1])},
      environment, (log_dir / "session-bus.log").string(), ends[1]);
  ::close(ends[1]);
  address_ = read_address(ends[0]);
  ::close(ends[0]);
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not report its address");
  environment_ = with_bus(environment, address_);
  tray_ = std::make_unique<TrayClient>(address_);
  // No window manager runs on the test's display: the panel does not wait for one.
  panel_ = std::make_unique<Background>(std::vector<std::string>{"xfce4-panel", "--disable-wm-check"},
                                        environment_, (log_dir / "panel.log").string());
  if (options.notifications) {
    notifier_ = std::make_unique<Background>(std::vector<std::string>{"dunst"}, environment_,
                                             (log_dir / "dunst.log").string());
    if (!test_support::eventually([&] { return tray_->name_has_owner("org.freedesktop.Notifications"); },
                                  std::chrono::seconds(60))) {
      throw std::runtime_error("dunst did not take org.freedesktop.Notifications");
    }
  }
  if (!test_support::eventually([&] { return tray_->host_registered(); }, std::chrono::seconds(60))) {
    throw std::runtime_error("xfce4-panel registered no tray host; see " + (log_dir / "panel.log").string());
  }
}

std::vector<Notification> LoginSession::notifications() const {
  (void)test_support::run_to_end({"dunstctl", "close-all"}, environment_);
  const auto history = test_support::run_to_end({"dunstctl", "history"}, environment_);
  std::vector<Notification> shown;
  // Parsing without exceptions makes unreadable output an empty list, so a caller can simply poll
  // again.
  const auto parsed = nlohmann::json::parse(history.out, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("data") || parsed["data"].empty()) return shown;
  for (const auto& entry : parsed["data"][0]) {
    auto text = [&](const char* key) { return entry.contains(key) ? entry[key].value("data", "") : ""; };
    shown.push_back({text("appname"), text("summary"), text("body")});
  }
  std::reverse(shown.begin(), shown.end());  // the history lists the latest first
  return shown;
}

// The panel and the notification server first, then the bus with what it started on
// demand (its process group).
LoginSession::~LoginSession() {
  notifier_.reset();
  panel_.reset();
  tray_.reset();
  bus_.reset();
}

}  // namespace vardel::e2e
