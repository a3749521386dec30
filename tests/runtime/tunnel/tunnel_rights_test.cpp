// The Linux answer to a tunnel connect that may not create the TUN interface: the text,
// the quoting of the engine's path in it, and the engine file it names.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/tunnel/tunnel_rights.hpp"
#include "store/storage.hpp"
#include "tests/support/data_root.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;
using vardel::test_support::TempDir;

// The whole sentence is compared, so any change of wording shows up here. The path has no
// character that a shell would treat specially, yet single quotes are expected around it: they are
// part of the text for a plain path too.
TEST(TunnelCapabilityRefusal, NamesTheOneCommandThatGrantsTheRight) {
  EXPECT_EQ(tunnel_capability_refusal("/opt/vardel/sidecars/linux/vardel-tunnel"),
            "Tunnel mode needs the CAP_NET_ADMIN capability on Linux. Grant it once with: sudo setcap "
            "cap_net_admin,cap_net_raw+ep '/opt/vardel/sidecars/linux/vardel-tunnel' \u2014 or restart Vardel as "
            "root.");
}

// The stream is a temporary, closed at the end of its statement, before the mode is set. The mode
// is replaced, not added to: 0700 for an executable, 0600 otherwise.
void write_program(const fs::path& path, bool executable) {
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

class TunnelModeRefusal : public testing::Test {
 protected:
  void SetUp() override {
    engine_ = dir_.path() / "engine";
    write_program(engine_, true);
    // The child in refusal_for_unprivileged_user runs as another user, so the directory must let
    // others enter it and create the answer file, and the engine must be open to them as well.
    fs::permissions(dir_.path(), fs::perms::all, fs::perm_options::replace);
    fs::permissions(engine_, fs::perms::all, fs::perm_options::replace);
  }
  // The environment belongs to the process, so a value left here would reach the tests that run
  // after.
  void TearDown() override { ::unsetenv("VARDEL_TUNNEL_BIN"); }

  // The answer as an unprivileged user gets it.
  std::string refusal_for_unprivileged_user() {
    const fs::path answer = dir_.path() / "answer";
    // The identity is changed in a child, as the test process could not become root again after
    // giving up all three ids.
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group goes first: once the user id is dropped, the process may no longer change its
      // group.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
      auto refusal = tunnel_mode_refusal(paths_, std::nullopt);
      // This temporary stream is flushed and closed at the semicolon. That matters because _exit
      // flushes nothing, and it also skips the exit handlers inherited from the test program.
      std::ofstream(answer) << (refusal ? *refusal : std::string("(none)"));
      _exit(0);
    }
    int status = 0;
    // Waiting comes before reading, so the answer file is complete. Exit status 2 means the
    // identity change failed.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return vardel::test_support::read_file(answer);
  }

  // Members are initialised in order: paths_ is taken from dir_, so dir_ must stay above it.
  vardel::test_support::DataRoot dir_;
  store::StoragePaths paths_ = dir_.paths();
  fs::path engine_;
};

TEST_F(TunnelModeRefusal, AMissingEngineGetsTheLaunchersOwnAnswer) {
  ::setenv("VARDEL_TUNNEL_BIN", (dir_.path() / "no-engine").c_str(), 1);
  EXPECT_EQ(tunnel_mode_refusal(paths_, std::nullopt),
            "failed to start " + (dir_.path() / "no-engine").string() + ": No such file or directory");
  ::setenv("VARDEL_TUNNEL_BIN", "vardel-no-such-engine-on-the-path", 1);
  EXPECT_EQ(tunnel_mode_refusal(paths_, std::nullopt),
            "failed to start vardel-no-such-engine-on-the-path: No such file or directory");
}

TEST_F(TunnelModeRefusal, RootMayStartTheEngine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ::setenv("VARDEL_TUNNEL_BIN", engine_.c_str(), 1);
  EXPECT_EQ(tunnel_mode_refusal(paths_, std::nullopt), std::nullopt);
}

TEST_F(TunnelModeRefusal, AnUnprivilegedUserIsToldToGrantTheRightToTheRealEngineFile) {
  // Without root the child's setresgid or setresuid would fail.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
  // The engine is named through a link; the capability belongs on the file itself.
  fs::path link = dir_.path() / "linked-engine";
  fs::create_symlink(engine_, link);
  ::setenv("VARDEL_TUNNEL_BIN", link.c_str(), 1);
  EXPECT_EQ(refusal_for_unprivileged_user(), tunnel_capability_refusal(fs::canonical(engine_).string()));
}

}  // namespace
}  // namespace vardel::runtime
