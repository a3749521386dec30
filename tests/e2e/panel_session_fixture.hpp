#pragma once
// The real desktop-shell in a session of its own as at login (LoginSession: a private
// session bus and xfce4-panel's tray), driven through the item the panel holds.
#include <memory>
#include <optional>

#include "tests/e2e/login_session.hpp"
#include "tests/e2e/session_fixture.hpp"

namespace vardel::e2e {

class PanelSessionTest : public SessionTest {
 protected:
  // A new session: the programs started after it reach it through the environment.
  std::unique_ptr<LoginSession> log_in() {
    auto session = std::make_unique<LoginSession>(environment(), home_->path());
    overrides_["DBUS_SESSION_BUS_ADDRESS"] = session->bus_address();
    return session;
  }

  // The program's item among those the panel's tray holds.
  static std::optional<RegisteredItem> program_item(const LoginSession& session, pid_t program) {
    for (const auto& item : session.tray().registered_items()) {
      if (session.tray().owner_pid(item.service) == program) return item;
    }
    return std::nullopt;
  }
  // The same, once the panel holds it and its menu shows a view of the state.
  std::optional<RegisteredItem> wait_for_item(const LoginSession& session, pid_t program) {
    std::optional<RegisteredItem> item;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          item = program_item(session, program);
          return item && session.tray().item_property(*item, "Title").starts_with("Vardel: ");
        },
        std::chrono::seconds(60)))
        << log();
    return item;
  }
  bool title_is(const LoginSession& session, const RegisteredItem& item, const std::string& title) {
    return test_support::eventually([&] { return session.tray().item_property(item, "Title") == title; },
                                    std::chrono::seconds(60));
  }
};

}  // namespace vardel::e2e
