// The desktop session's pure rules: autostart entries (checked with
// desktop-file-validate), the host's preferences file, the tray's model and the
// notifications' texts, which commands the session still admits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "shell/session/linux/autostart.hpp"
#include "shell/command_admission.hpp"
#include "shell/session/host_preferences.hpp"
#include "shell/session/linux/desktop_notifier.hpp"
#include "shell/session/notices.hpp"
#include "shell/session/session_preferences.hpp"
#include "shell/session/tray_model.hpp"
#include "tests/support/process.hpp"
#include "tests/support/records.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::shell::session {
namespace {

namespace fs = std::filesystem;

TEST(CommandAdmission, OnceClosedNoCommandIsLetInAndTheWaitEndsWithTheLastRunningOne) {
  CommandAdmission admission;
  auto running = admission.admit();
  ASSERT_TRUE(running);
  auto second = admission.admit();
  ASSERT_TRUE(second);
  // One of the two ends before the close, so the wait below depends on `running` alone.
  second.reset();
  admission.close();
  EXPECT_TRUE(admission.closed());
  EXPECT_FALSE(admission.admit()) << "no command is let in once the session winds down";
  // The async policy forces a thread of its own. A deferred call would not start under wait_for,
  // which would then report deferred and not ready.
  auto waited = std::async(std::launch::async, [&] { admission.wait_until_idle(); });
  running.reset();
  EXPECT_EQ(waited.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  admission.wait_until_idle();  // nothing runs: at once
}

// Exec values have their own quoting rules: an argument with reserved characters goes into double
// quotes, and inside them the double quote, backtick, dollar sign and backslash each get a
// backslash.
TEST(ExecArgument, ReservedCharactersAreQuotedAndEscaped) {
  struct Case {
    const char* argument;
    const char* exec;
  };
  // Seen without the C++ escapes, /opt/a"b/$x`y\z becomes "/opt/a\"b/\$x\`y\\z", quotes included.
  // A percent sign is doubled because it would otherwise begin a field code, but it does not call
  // for quotes. An empty argument becomes a pair of quotes, or it would vanish from the command
  // line.
  const Case cases[] = {
      {"/usr/bin/desktop-shell", "/usr/bin/desktop-shell"},
      {"--hidden", "--hidden"},
      {"/opt/My Apps/desktop-shell", "\"/opt/My Apps/desktop-shell\""},
      {"/opt/a\"b/$x`y\\z", "\"/opt/a\\\"b/\\$x\\`y\\\\z\""},
      {"/opt/100%/desktop-shell", "/opt/100%%/desktop-shell"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_argument(c.argument), c.exec) << c.argument;
}

// Two entries, three paths and two portable settings give twelve files, each judged by the real
// validator.
TEST(AutostartEntry, EveryEntryValidatesWhateverThePath) {
  test_support::TempDir folder;
  const fs::path programs[] = {"/usr/bin/desktop-shell", "/opt/My Apps/Vardel/desktop-shell",
                               "/home/a\"b/$HOME/`x`/back\\slash/100%/desktop-shell"};
  for (const auto entry : {AutostartEntry::start_at_login, AutostartEntry::repair_proxy}) {
    for (const auto& program : programs) {
      for (const bool portable : {false, true}) {
        const auto file = folder.path() / autostart_file_name(entry);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the validator reads the file.
        std::ofstream(file, std::ios::binary) << autostart_entry_text(entry, autostart_command(entry, program, portable));
        const auto validated = test_support::run_to_end({"desktop-file-validate", file.string()},
                                                        test_support::environment_with({}));
        EXPECT_EQ(validated.exit_code, 0) << program << "\n" << validated.out << validated.err;
        // The validator can print warnings or hints and still exit with 0, so silence is checked
        // as well.
        EXPECT_EQ(validated.out, "") << program;
      }
    }
  }
  const auto text = autostart_entry_text(AutostartEntry::start_at_login,
                                         autostart_command(AutostartEntry::start_at_login, "/opt/My Apps/ds", true));
  // The newlines at both ends pin the whole line: the portable setting travels through env, only
  // the path with the space is quoted, and --hidden comes last.
  EXPECT_NE(text.find("\nExec=env VARDEL_PORTABLE=1 \"/opt/My Apps/ds\" --hidden\n"), std::string::npos) << text;
}

TEST(HostPreferences, TheFileRoundTripsAndReadsLeniently) {
  const HostPreferences all{true, true, true};
  // The exact text pins the key names, their order and the indentation, which files already on
  // disk depend on.
  EXPECT_EQ(host_preferences_text(all),
            "{\n  \"startAtLogin\": true,\n  \"reconnectAtStart\": true,\n  \"endedConnected\": true\n}");
  EXPECT_EQ(parse_host_preferences(host_preferences_text(all)), all);
  EXPECT_EQ(parse_host_preferences("{}"), HostPreferences{});
  // Lenient means that unknown keys are ignored and absent ones read as false. A known key of the
  // wrong type is still an error that names the key, and so is a root that is not an object.
  EXPECT_EQ(parse_host_preferences(R"({"reconnectAtStart": true, "other": 1})"), (HostPreferences{false, true, false}));
  EXPECT_EQ(parse_host_preferences(R"({"startAtLogin": "yes"})").error(),
            "invalid type for `startAtLogin`: expected a boolean");
  EXPECT_FALSE(parse_host_preferences("[]"));
  EXPECT_FALSE(parse_host_preferences("{"));
}

TEST(HostPreferences, TheMarkFollowsThePhaseAndIsWrittenOnlyOnAChange) {
  test_support::TempDir folder;
  HostPreferencesFile file{folder.path()};
  EXPECT_EQ(file.load(), HostPreferences{});
  using runtime::ConnectionPhase;
  struct Step {
    ConnectionPhase phase;
    bool marked;
  };
  // The steps share one file, so each result builds on the one before. Disconnecting keeps the
  // mark that connected set; error and disconnected clear it.
  const Step steps[] = {{ConnectionPhase::connecting, false}, {ConnectionPhase::connected, true},
                        {ConnectionPhase::disconnecting, true}, {ConnectionPhase::connected, true},
                        {ConnectionPhase::error, false},       {ConnectionPhase::disconnected, false}};
  for (const auto& step : steps) {
    follow_connection(file, step.phase);
    EXPECT_EQ(file.load().ended_connected, step.marked) << runtime::to_string(step.phase);
  }
  ASSERT_TRUE(set_reconnect_at_start(file, true));
  // Reconnecting takes both the switch and the mark. The last step cleared the mark, so the switch
  // alone is not enough until the next connected phase.
  EXPECT_FALSE(should_reconnect(file.load()));
  follow_connection(file, ConnectionPhase::connected);
  EXPECT_TRUE(should_reconnect(file.load()));
  // A damaged file reads as the defaults and is replaced by the next change.
  std::ofstream(file.path()) << "{damaged";
  EXPECT_EQ(file.load(), HostPreferences{});
  ASSERT_TRUE(set_reconnect_at_start(file, true));
  // The mark from the connected phase above is lost with the damaged text; only the switch just
  // set is true.
  EXPECT_EQ(file.load(), (HostPreferences{false, true, false}));
}

TEST(TrayModel, IconTitleAndMenuFollowTheState) {
  using runtime::ConnectionPhase;
  using store::ConnectionMode;
  struct Case {
    SessionView view;
    bool visible;
    TrayModel model;
  };
  const std::optional<std::string> office = "Office";
  // The window's visibility decides only between "Hide Vardel" and "Show Vardel". The command is
  // empty while a change is under way and also when no profile is chosen, as in the second case,
  // where the label is a bare "Connect". After an error the menu offers to connect again. The
  // title names the mode only when connected.
  const Case cases[] = {
      {{ConnectionPhase::disconnected, ConnectionMode::proxy, office, {}},
       true,
       {"network-offline", "Vardel: disconnected", "Hide Vardel", "Connect Office", "connect", ConnectionMode::proxy,
        true, false, false}},
      {{ConnectionPhase::disconnected, ConnectionMode::tunnel, std::nullopt, {}},
       false,
       {"network-offline", "Vardel: disconnected", "Show Vardel", "Connect", "", ConnectionMode::tunnel, true, false,
        false}},
      {{ConnectionPhase::connecting, ConnectionMode::system, office, {}},
       false,
       {"network-idle", "Vardel: connecting", "Show Vardel", "Connecting Office", "", ConnectionMode::system, false,
        false, false}},
      {{ConnectionPhase::connected, ConnectionMode::system, office, {}},
       false,
       {"network-transmit-receive", "Vardel: connected, system proxy mode", "Show Vardel", "Disconnect Office",
        "disconnect", ConnectionMode::system, false, false, false}},
      {{ConnectionPhase::disconnecting, ConnectionMode::proxy, office, {}},
       true,
       {"network-idle", "Vardel: disconnecting", "Hide Vardel", "Disconnecting Office", "", ConnectionMode::proxy, false,
        false, false}},
      {{ConnectionPhase::error, ConnectionMode::tunnel, office, {}},
       true,
       {"network-error", "Vardel: error", "Hide Vardel", "Connect Office", "connect", ConnectionMode::tunnel, true,
        false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_model(c.view, HostPreferences{}, c.visible), c.model) << c.model.title << " " << c.model.show_label;
  }
  // The view is that of the first case, where both checks were off, so they can only come from the
  // preferences.
  const auto checks = tray_model(cases[0].view, HostPreferences{true, true, false}, true);
  EXPECT_TRUE(checks.start_at_login);
  EXPECT_TRUE(checks.reconnect_at_start);
  EXPECT_EQ(mode_label(store::ConnectionMode::system), "System proxy mode");
}

TEST(Notices, EachSaysWhatEndedAndWhatTheUserCanDo) {
  auto share = test_support::sample_share("s1");
  const std::string again = " Connect again from the tray menu or the window, where the log shows why.";
  // The process's last message is passed in but must not reach the body; comparing the whole
  // notice proves that it does not.
  EXPECT_EQ(notice_for({runtime::SidecarKind::helper, "", "dev-helper listening http=1 pid=5648"}, {share}),
            (Notice{"connection", "Vardel disconnected",
                    "The helper ended unexpectedly, so the connection is down." + again}));
  EXPECT_EQ(notice_for({runtime::SidecarKind::engine, "", "tun0 gone"}, {}),
            (Notice{"connection", "Vardel disconnected",
                    "The tunnel engine ended unexpectedly, so the connection is down." + again}));
  // Begins with the closing quote, because it is joined directly to the share's name or id.
  const std::string restart = "\" ended unexpectedly; the connection stays up. Start the share again in the window, "
                              "where its log shows why.";
  // The id carries the share's own id, so notices of different shares stay apart, while those
  // about the connection all use "connection".
  EXPECT_EQ(notice_for({runtime::SidecarKind::gateway, "s1", ""}, {share}),
            (Notice{"share-s1", "Share stopped", "The gateway of the share \"Office s1" + restart}));
  // No share with this id is in the list, so the text falls back to the id where the name would
  // stand.
  EXPECT_EQ(notice_for({runtime::SidecarKind::gateway, "gone", ""}, {share}).body,
            "The gateway of the share \"gone" + restart);
  // The error becomes the body unchanged, under the same id as the notice of a lost connection.
  EXPECT_EQ(reconnect_failed_notice("helper failed to start"),
            (Notice{"connection", "Vardel could not reconnect", "helper failed to start"}));
  EXPECT_EQ(start_failed_notice("cannot open the display"),
            (Notice{"start", "Vardel could not start", "cannot open the display"}));
  // The first three commands have a wording of their own. The last, stop_share, shows the
  // fallback, which puts the raw command name into the title.
  struct Case {
    const char* command;
    const char* title;
  } commands[] = {{"connect", "Vardel could not connect"},
                  {"disconnect", "Vardel could not disconnect"},
                  {"set_connection_mode", "Vardel could not switch the mode"},
                  {"stop_share", "Vardel: stop_share failed"}};
  for (const auto& c : commands) {
    EXPECT_EQ(command_failed_notice(c.command, "tunnel engine not found"),
              (Notice{"command", c.title, "tunnel engine not found"}));
  }
}

TEST(Notices, GoOutUnderTheInstalledEntryWithTheIconAndADefaultAction) {
  const auto request = notify_request(Notice{"connection", "Vardel disconnected", "body"});
  // "default" is the action key that notification servers invoke for a click on the notification
  // itself; the label beside it is for servers that list actions. The notice's id, "connection",
  // is not part of the request.
  EXPECT_EQ(request, (NotifyRequest{"Vardel", "app.vardel.desktop", "Vardel disconnected", "body",
                                    {"default", "Show Vardel"}, "app.vardel.desktop", 1}));
}

}  // namespace
}  // namespace vardel::shell::session
