// The real vardel-gateway program: command line, start-up failures, protocol
// choice, log format, rotation, the stderr prefix, interrupt and descriptor
// exhaustion.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/gateway/support/harness.hpp"

namespace vardel::gateway::testing {
namespace {

// Runs the built gateway as a separate process and judges it from outside, by exit status, output
// streams, log files, pid file and socket replies. Runs that should end by themselves go through
// run_gateway, which collects a RunResult; gateways that must keep serving are held in a
// GatewayProcess or a plain Process while the test talks to them. A test for a serving gateway
// first waits until it is up, then provokes an event, usually a failed login, and waits for its
// log text before inspecting files.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs the program to its end and returns what it left behind. The output files have fixed names
// inside dir, so one directory can serve several runs in turn, but not at the same time.
RunResult run_gateway(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> argv{gateway_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Old output is removed so that a run which writes nothing cannot be credited with the text of
  // the run before it.
  std::filesystem::remove(dir.path() / "out.txt");
  std::filesystem::remove(dir.path() / "err.txt");
  Process process({argv, dir.path() / "out.txt", dir.path() / "err.txt"});
  const auto status = process.wait_exit();
  // The files are read only after the exit, when the output is complete. A run without an exit
  // status becomes -1, which matches none of the statuses the tests expect.
  return {status.value_or(-1), read_file(dir.path() / "out.txt"), read_file(dir.path() / "err.txt")};
}

// Usage text goes to standard output when it was asked for and to standard error when the command
// line was wrong, so the stream to search follows from the expected status.
TEST(CommandLine, UsageErrorsExitTwo) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{}, 2},
      {{"--config"}, 2},
      {{"--config", "a.json", "extra"}, 2},
      {{"--bogus", "1", "--config", "a.json"}, 2},
      {{"--help"}, 0},
  };
  for (const auto& c : cases) {
    // front() on an empty vector is undefined, so the case without arguments gets a label of its
    // own.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    const auto result = run_gateway(c.args, dir);
    EXPECT_EQ(result.status, c.status);
    const auto& usage = c.status == 0 ? result.out : result.err;
    EXPECT_NE(usage.find("Run an authenticated Vardel SOCKS share"), std::string::npos) << usage;
    EXPECT_NE(usage.find("--config"), std::string::npos);
  }
}

TEST(StartUp, FailuresExitOneWithDescription) {
  struct Case {
    std::string name;
    std::string config;  // LOG stands for the log path
    std::string stderr_text;
    // The log appears as soon as log_path is known, before the other keys are checked. A missing
    // password therefore leaves a log file behind, while unreadable JSON does not.
    bool log_created;
  };
  const Case cases[] = {
      {"not json", "{nope", "config file is not valid JSON", false},
      {"not an object", "[1, 2]", "config file is not a JSON object", false},
      {"no log path", "{\"listen_host\": \"127.0.0.1\"}", "missing config key \"log_path\"", false},
      {"no password",
       "{\"log_path\": \"LOG\", \"listen_host\": \"127.0.0.1\", \"listen_port\": 1, \"username\": \"u\", "
       "\"target_host\": \"127.0.0.1\", \"target_port\": 2}",
       "missing config key \"password\"", true},
      {"bad port",
       "{\"log_path\": \"LOG\", \"listen_host\": \"127.0.0.1\", \"listen_port\": \"eighty\", \"username\": \"u\", "
       "\"password\": \"p\", \"target_host\": \"127.0.0.1\", \"target_port\": 2}",
       "listen_port", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Neither "deep" nor "logs" exists beforehand, so the cases that expect a log also show that
    // the gateway creates the parent directories.
    const auto log = dir.path() / "deep" / "logs" / "share.log";
    std::string config = c.config;
    // The search is case-sensitive, so it skips the key "log_path" and finds the placeholder.
    // Configs without one are written unchanged.
    if (auto at = config.find("LOG"); at != std::string::npos) config.replace(at, 3, log.string());
    write_file(dir.path() / "share.json", config);
    const auto result = run_gateway({"--config", (dir.path() / "share.json").string()}, dir);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.stderr_text), std::string::npos) << result.err;
    EXPECT_EQ(std::filesystem::exists(log), c.log_created);
    if (c.log_created) {
      // The description belongs on standard error alone; the log is created but stays empty.
      EXPECT_EQ(read_file(log), "");
    }
  }
  TempDir dir;
  const auto result = run_gateway({"--config", (dir.path() / "missing.json").string()}, dir);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("failed to read config"), std::string::npos);
}

// The first gateway holds the port for the whole test, so the second must fail at listening. Its
// log must not claim a start, because other tests take that line as the sign of readiness.
TEST(StartUp, PortTakenExitsOneWithoutStartedLine) {
  GatewayProcess first({});
  ASSERT_TRUE(first.started());
  TempDir dir;
  const auto log = dir.path() / "second.log";
  write_file(dir.path() / "share.json",
             "{\"log_path\": \"" + log.string() + "\", \"listen_host\": \"127.0.0.1\", \"listen_port\": " +
                 std::to_string(first.port()) +
                 ", \"username\": \"u\", \"password\": \"p\", \"target_host\": \"127.0.0.1\", \"target_port\": 9}");
  const auto result = run_gateway({"--config", (dir.path() / "share.json").string()}, dir);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())), std::string::npos)
      << result.err;
  EXPECT_EQ(read_file(log).find("gateway started"), std::string::npos);
}

// The port is given as a JSON string and must work like a number. The config has no "protocol"
// key, and the expected line shows that this means socks. The additional "name" key must not stop
// the start.
TEST(StartUp, StartedLineAndPortGivenAsString) {
  TempDir dir;
  const auto port = free_port();
  const auto log = dir.path() / "share.log";
  write_file(dir.path() / "share.json",
             "{\"log_path\": \"" + log.string() + "\", \"listen_host\": \"127.0.0.1\", \"listen_port\": \"" +
                 std::to_string(port) +
                 "\", \"username\": \"u\", \"password\": \"p\", \"target_host\": \"127.0.0.1\", "
                 "\"target_port\": 10809, \"name\": \"n\", \"pid_file\": \"" + (dir.path() / "x.pid").string() +
                 "\"}");
  Process process({{gateway_binary().string(), "--config", (dir.path() / "share.json").string()}});
  ASSERT_TRUE(wait_for_text(log, "gateway started"));
  EXPECT_TRUE(connect_to(port));
  EXPECT_NE(read_file(log).find(" INFO gateway started protocol=socks listen=127.0.0.1:" + std::to_string(port) +
                                " upstream=127.0.0.1:10809\n"),
            std::string::npos);
  // Read once without waiting, so the pid file must be complete by the time the started line is in
  // the log. It holds the bare number with no newline.
  EXPECT_EQ(read_file(dir.path() / "x.pid"), std::to_string(process.pid()));
}

// Surrounding spaces and letter case are ignored, but the rest must be exactly "http": "https" and
// "socks4" both end up at the SOCKS front end. One request per case tells the two apart by the
// form of the refusal.
TEST(StartUp, ProtocolChoosesFrontEnd) {
  struct Case {
    std::string protocol;
    bool http;
  };
  const Case cases[] = {{" HTTP ", true}, {"Http", true}, {"https", false}, {"socks4", false}, {"socks", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    GatewayProcess gateway({.protocol = c.protocol});
    ASSERT_TRUE(gateway.started());
    Fd client = connect_to(gateway.port());
    if (c.http) {
      send_bytes(client, "GET http://a/ HTTP/1.1\r\n\r\n");
      EXPECT_EQ(recv_until_close(client).substr(0, 12), "HTTP/1.1 407");
    } else {
      // SOCKS version 5, one method offered, method 0 for no authentication. The reply 5, 0xFF
      // means that no offered method is acceptable.
      send_bytes(client, bytes({5, 1, 0}));
      EXPECT_EQ(recv_until_close(client), bytes({5, 0xFF}));
    }
  }
}

TEST(Logging, FileFormatAndStderrPrefix) {
  GatewayProcess gateway({});
  ASSERT_TRUE(gateway.started());
  {
    Fd client = connect_to(gateway.port());
    // Greeting and login go out in one write: version 5, one method, method 2 for user name and
    // password, then login version 1, length 3, "eve", length 1, "x".
    send_bytes(client, bytes({5, 1, 2, 1, 3}) + "eve" + bytes({1}) + "x");
    recv_until_close(client);
  }
  ASSERT_TRUE(wait_for_text(gateway.log_path(), "user=eve"));
  const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (INFO|WARNING) .+)");
  std::istringstream lines(gateway.log());
  std::string text;
  int count = 0;
  while (std::getline(lines, text)) {
    ++count;
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
  // Exactly the started line and the failed login.
  EXPECT_EQ(count, 2);
  EXPECT_NE(gateway.log().find(" WARNING gateway auth failed peer=('127.0.0.1', "), std::string::npos);
  ASSERT_TRUE(wait_for_text(gateway.stderr_path(), "user=eve"));
  const auto err = read_file(gateway.stderr_path());
  // regex_match must cover the whole text, so this also proves that the INFO started line does not
  // reach standard error and that the prefixed form carries no timestamp.
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\[gateway\] WARNING gateway auth failed peer=\('127\.0\.0\.1', \d+\) user=eve\n)")))
      << err;
}

// Fills the log close to the rotation size and records one more warning.
void log_one_warning(GatewayProcess& gateway, const std::string& user) {
  // One login that is refused, which yields one warning. The length is sent as a single byte, so
  // the name may have at most 255 characters. The ASSERT below leaves only this helper; the
  // calling test goes on.
  Fd client = connect_to(gateway.port());
  send_bytes(client, bytes({5, 1, 2, 1, static_cast<int>(user.size())}) + user + bytes({1}) + "x");
  recv_until_close(client);
  ASSERT_TRUE(wait_for_text(gateway.log_path(), "user=" + user));
}

// The number is appended to the full name, so share.log gives share.log.1 and the extension is
// kept.
std::filesystem::path backup_of(const std::filesystem::path& log, int n) {
  return std::filesystem::path(log.string() + "." + std::to_string(n));
}

TEST(Logging, RotatesAtSizeKeepingThreeBackups) {
  const std::string filler(5242880 - 120, 'f');  // the started line fits, one more record does not
  GatewayProcess gateway({.before_start = [&](const std::filesystem::path& log) {
    write_file(log, filler);
    write_file(backup_of(log, 1), "one\n");
    write_file(backup_of(log, 2), "two\n");
    write_file(backup_of(log, 3), "three\n");
  }});
  ASSERT_TRUE(gateway.started());  // the started line still fits
  const auto log = gateway.log_path();
  const auto before = read_file(log);
  ASSERT_TRUE(before.starts_with(filler));
  log_one_warning(gateway, "rotate-me");
  // The old log moves to .1, .1 to .2 and .2 to .3, while the former "three" is dropped. The large
  // texts are compared inside EXPECT_TRUE to keep a failure message short.
  EXPECT_TRUE(read_file(backup_of(log, 1)) == before);
  EXPECT_EQ(read_file(backup_of(log, 2)), "one\n");
  EXPECT_EQ(read_file(backup_of(log, 3)), "two\n");
  EXPECT_FALSE(std::filesystem::exists(backup_of(log, 4)));
  const auto fresh = read_file(log);
  // The timestamp has 23 characters, for example "2000-01-01 00:00:00,000", and one space follows,
  // so the level starts at offset 24 when the new file opens with this record.
  EXPECT_EQ(fresh.find("WARNING gateway auth failed"), 24u) << fresh;
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
}

TEST(Logging, CountsBytesOtherWritersAppend) {
  // desktop-shell appends the share's standard output and error to the log file
  // itself, so every warning lands there twice: as a record and with the
  // "[gateway]" prefix. Both count towards the size that rotates the file.
  constexpr std::size_t limit = 5242880;
  GatewayProcess gateway({.output_into_log = true, .before_start = [](const std::filesystem::path& log) {
                            write_file(log, std::string(limit - 1500, 'f'));
                          }});
  ASSERT_TRUE(gateway.started());
  const auto log = gateway.log_path();
  const auto backup = backup_of(log, 1);
  // With five-digit ports a login adds about 89 bytes as a record and 75 as the prefixed line.
  // After the started line some 1,392 bytes are left, so rotation is due at about the ninth login;
  // 40 is only an upper bound. If the gateway counted just its own records, about 15 would fit and
  // the backup would end roughly 1,000 bytes over the limit, which the size check below would
  // catch.
  for (int i = 0; i < 40 && !std::filesystem::exists(backup); ++i) {
    const std::string user = "user" + std::to_string(i);
    Fd client = connect_to(gateway.port());
    send_bytes(client, bytes({5, 1, 2, 1, static_cast<int>(user.size())}) + user + bytes({1}) + "x");
    recv_until_close(client);
    ASSERT_TRUE(wait_for_text(log, "user=" + user + "\n"));
  }
  ASSERT_TRUE(std::filesystem::exists(backup));
  // At most the one standard-error line written after the record that still fitted.
  EXPECT_LE(std::filesystem::file_size(backup), limit + 100);
  // One record and its prefixed copy come to about 164 bytes, so 300 leaves room for those but not
  // for several logins.
  EXPECT_LT(std::filesystem::file_size(log), 300u);
}

TEST(Logging, FailedRotationDoesNotStopGateway) {
  GatewayProcess gateway({.before_start = [](const std::filesystem::path& log) {
    write_file(log, std::string(5242880, 'f'));
    // A non-empty directory where the oldest backup belongs makes rotation fail.
    write_file(backup_of(log, 2), "two\n");
    std::filesystem::create_directories(log.string() + ".3/blocker");
  }});
  // Readiness is taken from the port, so this step holds whatever became of the started line. The
  // log is already at the limit, so rotation is due from the very first record.
  ASSERT_TRUE(wait_for_port(gateway.port()));
  for (const std::string user : {"first", "second"}) {
    Fd client = connect_to(gateway.port());
    send_bytes(client, bytes({5, 1, 2, 1, static_cast<int>(user.size())}) + user + bytes({1}) + "x");
    // 5, 2 accepts the password method, and 1, 1 is the login reply with a non-zero status,
    // meaning refused. The second round shows that a failed rotation does not harm later clients.
    EXPECT_EQ(recv_until_close(client), bytes({5, 2, 1, 1}));
  }
  EXPECT_TRUE(gateway.process().running());
  EXPECT_TRUE(wait_for_text(gateway.stderr_path(), "user=second"));
  // The records still land in the current file.
  EXPECT_TRUE(wait_for_text(gateway.log_path(), "user=second"));
  EXPECT_GT(std::filesystem::file_size(gateway.log_path()), 5242880u);
}

TEST(Lifecycle, InterruptLogsAndExitsZero) {
  GatewayProcess gateway({});
  ASSERT_TRUE(gateway.started());
  gateway.process().interrupt();
  // wait_exit() yields an optional, and an empty one is not equal to 0, so a gateway that never
  // exits fails here too.
  EXPECT_EQ(gateway.process().wait_exit(), 0);
  EXPECT_NE(gateway.log().find(" INFO gateway interrupted\n"), std::string::npos) << gateway.log();
}

// The pid file names the gateway while it serves. A gateway that ends by itself takes
// it away; a killed one leaves it for desktop-shell's next run to find.
TEST(PidFile, NamesTheServingGatewayAndGoesWhenItEndsByItself) {
  struct Case {
    const char* how;
    void (*end)(Process&);
    bool left;
  };
  const Case cases[] = {
      {"interrupted", [](Process& process) { process.interrupt(); }, false},
      {"killed", [](Process& process) { process.kill_now(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir runtime;
    const auto pid_file = runtime.path() / "share-test.pid";
    // The text starts with a comma because it is added to a JSON object that already has members.
    GatewayProcess gateway({.extra_json = ", \"pid_file\": \"" + pid_file.string() + "\""});
    ASSERT_TRUE(gateway.started());
    const std::string pid = std::to_string(gateway.process().pid());
    EXPECT_EQ(read_file(pid_file), pid);
    c.end(gateway.process());
    // The file may be removed as late as the exit, so its presence is judged only afterwards. The
    // status is ignored because the two endings differ in it.
    gateway.process().wait_exit();
    EXPECT_EQ(std::filesystem::exists(pid_file), c.left);
    if (c.left) EXPECT_EQ(read_file(pid_file), pid);
  }
}

// The occupied port makes the second gateway fail after its config has been accepted. Whatever it
// did with the pid file on the way, none may remain once it has exited.
TEST(PidFile, AFailedStartTakesItAway) {
  GatewayProcess first({});
  ASSERT_TRUE(first.started());
  TempDir dir;
  const auto pid_file = dir.path() / "share-second.pid";
  write_file(dir.path() / "share.json",
             "{\"log_path\": \"" + (dir.path() / "second.log").string() +
                 "\", \"listen_host\": \"127.0.0.1\", \"listen_port\": " + std::to_string(first.port()) +
                 ", \"username\": \"u\", \"password\": \"p\", \"target_host\": \"127.0.0.1\", \"target_port\": 9, "
                 "\"pid_file\": \"" + pid_file.string() + "\"}");
  const auto result = run_gateway({"--config", (dir.path() / "share.json").string()}, dir);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST(PidFile, OneThatCannotBeWrittenIsAWarningAndTheShareStillServes) {
  TempDir dir;
  // The parent directory does not exist, and unlike the log's directories it is not created, so
  // writing must fail.
  const auto pid_file = dir.path() / "missing" / "share-test.pid";
  GatewayProcess gateway({.extra_json = ", \"pid_file\": \"" + pid_file.string() + "\""});
  ASSERT_TRUE(gateway.started());
  EXPECT_TRUE(connect_to(gateway.port()));
  // The log is read once without waiting, so the warning has to be there by the time started()
  // returns. The reason follows the final colon and is left open.
  EXPECT_NE(gateway.log().find(" WARNING cannot write pid file " + pid_file.string() + ": "), std::string::npos)
      << gateway.log();
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST(Lifecycle, SurvivesRunningOutOfDescriptors) {
  GatewayProcess gateway({.open_files_limit = 32});
  ASSERT_TRUE(gateway.started());
  std::vector<Fd> idle;
  // 60 clients against a limit of 32 descriptors, so the gateway cannot hold them all at once.
  for (int i = 0; i < 60; ++i) idle.push_back(connect_to(gateway.port()));  // the backlog takes the surplus
  // Each accepted idle client holds a descriptor; the gateway must still be alive.
  for (auto& fd : idle) send_bytes(fd, bytes({5}));
  EXPECT_TRUE(gateway.process().running());
  idle.clear();
  // Once descriptors are free again, a full conversation succeeds.
  bool answered = false;
  // The gateway frees descriptors only as it notices the closed clients, and queued ones may still
  // come first, so early attempts may go unanswered. One complete refusal is enough to end the
  // loop.
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    Fd client = connect_to(gateway.port());
    send_bytes(client, bytes({5, 1, 0}));
    answered = recv_until_close(client) == bytes({5, 0xFF});
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(gateway.process().running());
}

}  // namespace
}  // namespace vardel::gateway::testing
