// The engine's right to create the TUN interface, and the network capabilities each
// child starts with: the exec rules as a table, then real processes that drop root and
// hold CAP_NET_ADMIN the ways a user can give it (setcap on a file, a permitted set,
// an ambient set).
#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/capabilities.hpp"
#include "platform/processes.hpp"
#include "platform/child_process.hpp"
#include "platform/start_rights.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::platform {
namespace {

namespace fs = std::filesystem;

// Checks the capability rules in two layers. Tables of facts go straight into the deciding
// functions, without touching the system. The fixture then needs root: it forks children that give
// up root for good, so the test process keeps its own rights, and each child either asks for the
// engine's rights or spawns cat to print the capability sets it was started with. Results come
// back through the child's exit code and through status files in a temporary folder, which are
// parsed into bit masks and compared.
constexpr uid_t kUnprivileged = 65534;
// The capability number is a bit position in the masks of /proc status files: CAP_NET_ADMIN is 12,
// giving 0x1000, and CAP_NET_RAW is 13, giving 0x2000.
constexpr unsigned long long kNetAdmin = 1ULL << CAP_NET_ADMIN;
constexpr unsigned long long kNetRaw = 1ULL << CAP_NET_RAW;

// The name becomes part of the test's name, so it has to be unique in its table and made of
// letters, digits and underscores.
struct RightCase {
  const char* name;
  EngineNetworkRightsFacts facts;
  EngineNetworkRights expected;
};

// GoogleTest finds this by argument type and prints the case name; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const RightCase& c, std::ostream* out) { *out << c.name; }

// A file grant that works, used as the base from which cases take something away. The bounding set
// is part of it because exec masks a file's permitted capabilities with that set.
EngineNetworkRightsFacts engine_with_ep() {
  EngineNetworkRightsFacts facts;
  facts.bounding_has_net_admin = true;
  facts.engine_file_has_capabilities = true;
  facts.engine_file_permitted = true;
  facts.engine_file_effective = true;
  return facts;
}

// Takes the facts by value, so a case changes its own copy and names just what differs from the
// base.
EngineNetworkRightsFacts with(EngineNetworkRightsFacts facts,
                              const std::function<void(EngineNetworkRightsFacts&)>& change) {
  change(facts);
  return facts;
}

class EngineNetworkRightsRules : public testing::TestWithParam<RightCase> {};

TEST_P(EngineNetworkRightsRules, FollowTheExecRules) {
  EXPECT_EQ(engine_network_rights_from(GetParam().facts), GetParam().expected);
}

// The cases cover two routes: the engine file's own grant, which needs all of the facts in
// engine_with_ep and neither no_new_privs nor a nosuid mount, and a capability this process holds
// and hands on through exec.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineNetworkRightsRules,
    testing::Values(
        RightCase{"nobody_holds_it", {}, EngineNetworkRights::none},
        RightCase{"root", with({}, [](auto& f) { f.root = true; }), EngineNetworkRights::root},
        RightCase{"engine_file_ep", engine_with_ep(), EngineNetworkRights::engine_file},
        RightCase{"engine_file_p_without_e", with(engine_with_ep(), [](auto& f) { f.engine_file_effective = false; }),
                  EngineNetworkRights::none},
        RightCase{"engine_file_under_no_new_privs",
                  with(engine_with_ep(), [](auto& f) { f.no_new_privileges = true; }), EngineNetworkRights::none},
        RightCase{"engine_file_on_nosuid_mount",
                  with(engine_with_ep(), [](auto& f) { f.engine_on_nosuid_mount = true; }), EngineNetworkRights::none},
        RightCase{"engine_file_cut_by_bounding_set",
                  with(engine_with_ep(), [](auto& f) { f.bounding_has_net_admin = false; }), EngineNetworkRights::none},
        RightCase{"process_permitted_plain_engine", with({}, [](auto& f) { f.process_permitted = true; }),
                  EngineNetworkRights::passed_on},
        RightCase{"process_permitted_but_ambient_raise_locked", with({}, [](auto& f) {
                    // A plain file gets a non-root caller's capability through the ambient set
                    // alone, so when raising that set is locked, holding it as permitted does not
                    // help.
                    f.process_permitted = true;
                    f.ambient_raise_locked = true;
                  }),
                  EngineNetworkRights::none},
        RightCase{"process_permitted_engine_with_other_capabilities", with({}, [](auto& f) {
                    f.process_permitted = true;
                    f.engine_file_has_capabilities = true;  // e.g. cap_net_raw+ep only: exec clears the ambient set
                  }),
                  EngineNetworkRights::none},
        RightCase{"process_permitted_engine_inheriting_it", with({}, [](auto& f) {
                    // The ambient set is lost here too, because the file has capabilities, but the
                    // inheritable route remains: a capability inheritable in both process and file
                    // becomes permitted, and the file's effective bit switches it on.
                    f.process_permitted = true;
                    f.engine_file_has_capabilities = true;
                    f.engine_file_inheritable = true;
                    f.engine_file_effective = true;
                  }),
                  EngineNetworkRights::passed_on},
        RightCase{"process_permitted_file_capabilities_ignored", with({}, [](auto& f) {
                    // On a nosuid mount the kernel ignores file capabilities, so the file counts
                    // as plain and the ambient set survives exec. The fact that spoils a file
                    // grant is what makes passing on work here.
                    f.process_permitted = true;
                    f.engine_file_has_capabilities = true;
                    f.engine_on_nosuid_mount = true;
                  }),
                  EngineNetworkRights::passed_on}),
    [](const testing::TestParamInfo<RightCase>& info) { return std::string(info.param.name); });

struct IgnoredCase {
  const char* name;
  EngineNetworkRightsFacts facts;
  FileGrantIgnored expected;
};

void PrintTo(const IgnoredCase& c, std::ostream* out) { *out << c.name; }

class FileGrantIgnoredRules : public testing::TestWithParam<IgnoredCase> {};

TEST_P(FileGrantIgnoredRules, NameWhyTheFilesGrantDoesNotApply) {
  EXPECT_EQ(file_grant_ignored(GetParam().facts), GetParam().expected);
}

// A reason is expected just where a complete grant is being blocked; a grant that applies, is
// absent or is incomplete gives none.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileGrantIgnoredRules,
    testing::Values(
        IgnoredCase{"applies", engine_with_ep(), FileGrantIgnored::none},
        IgnoredCase{"no_grant", {}, FileGrantIgnored::none},
        IgnoredCase{"permitted_without_effective",
                    with(engine_with_ep(), [](auto& f) {
                      // Without the effective flag there is no usable grant to be ignored, so
                      // no_new_privs is not named as the reason.
                      f.engine_file_effective = false;
                      f.no_new_privileges = true;
                    }),
                    FileGrantIgnored::none},
        IgnoredCase{"no_new_privs", with(engine_with_ep(), [](auto& f) { f.no_new_privileges = true; }),
                    FileGrantIgnored::no_new_privileges},
        IgnoredCase{"no_new_privs_first", with(engine_with_ep(), [](auto& f) {
                      // Both obstacles hold at once, which fixes the order of reporting:
                      // no_new_privileges comes before the mount.
                      f.no_new_privileges = true;
                      f.engine_on_nosuid_mount = true;
                    }),
                    FileGrantIgnored::no_new_privileges},
        IgnoredCase{"nosuid", with(engine_with_ep(), [](auto& f) { f.engine_on_nosuid_mount = true; }),
                    FileGrantIgnored::nosuid_mount},
        IgnoredCase{"bounding_set", with(engine_with_ep(), [](auto& f) { f.bounding_has_net_admin = false; }),
                    FileGrantIgnored::bounding_set}),
    [](const testing::TestParamInfo<IgnoredCase>& info) { return std::string(info.param.name); });

// Capability masks of a process, from its status file.
struct CapabilitySets {
  // Zero is also what remains when a status text lacks a line, so empty input reads as no
  // capabilities.
  unsigned long long inheritable = 0, permitted = 0, effective = 0, ambient = 0;
};

// Turns "CapEff:\t0000000000003000" into effective = 0x3000, which is both network capabilities.
// If a label occurs twice, the later line wins.
CapabilitySets sets_from_status(const std::string& status) {
  CapabilitySets sets;
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    // Called after the prefix has matched, so substr stays in range; stoull skips the tab before
    // the digits.
    auto value = [&](const char* name) { return std::stoull(line.substr(std::string(name).size()), nullptr, 16); };
    if (line.starts_with("CapInh:")) sets.inheritable = value("CapInh:");
    if (line.starts_with("CapPrm:")) sets.permitted = value("CapPrm:");
    if (line.starts_with("CapEff:")) sets.effective = value("CapEff:");
    if (line.starts_with("CapAmb:")) sets.ambient = value("CapAmb:");
  }
  return sets;
}

// Runs the body in a forked child and answers its exit code (the body's answer, or 99
// when something in the setup failed).
int in_child(const std::function<int()>& body) {
  // The child leaves through _exit, so it neither runs the test program's exit handlers nor
  // flushes output buffers copied from the parent.
  pid_t pid = ::fork();
  if (pid == 0) _exit(body());
  int status = 0;
  // -1 covers a failed fork or wait and a child ended by a signal. An exit status carries 8 bits,
  // so answers have to lie between 0 and 255.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Becomes the unprivileged user, keeping the named capabilities in the permitted set
// (and, when asked, in the inheritable and ambient sets, as setpriv --ambient-caps does).
bool become_unprivileged(bool keep_net_admin, bool ambient) {
  // Without this flag, changing from uid 0 to a non-zero uid would empty the permitted set, and
  // nothing would be left to keep.
  if (::prctl(PR_SET_KEEPCAPS, keep_net_admin ? 1 : 0, 0, 0, 0) != 0) return false;
  // The group goes first, since after the uid change the process may lack the right to change it.
  // Setting real, effective and saved ids together leaves no id to return to root with.
  if (::setresgid(kUnprivileged, kUnprivileged, kUnprivileged) != 0) return false;
  if (::setresuid(kUnprivileged, kUnprivileged, kUnprivileged) != 0) return false;
  // Here the uid change itself has already cleared the capabilities, so nothing more is to be
  // dropped.
  if (!keep_net_admin) return true;
  // cap_init starts empty, so applying this state also drops whatever else root held. CAP_NET_RAW
  // is kept along with CAP_NET_ADMIN, despite the parameter's name.
  cap_t caps = cap_init();
  cap_value_t list[] = {CAP_NET_ADMIN, CAP_NET_RAW};
  cap_set_flag(caps, CAP_PERMITTED, 2, list, CAP_SET);
  // The uid change clears the effective set even with PR_SET_KEEPCAPS, so it is filled again from
  // the permitted one.
  cap_set_flag(caps, CAP_EFFECTIVE, 2, list, CAP_SET);
  if (ambient) cap_set_flag(caps, CAP_INHERITABLE, 2, list, CAP_SET);
  bool ok = cap_set_proc(caps) == 0;
  cap_free(caps);
  // The kernel lets a capability become ambient when it is both permitted and inheritable, so this
  // has to follow cap_set_proc.
  if (ok && ambient) ok = cap_set_ambient(CAP_NET_ADMIN, CAP_SET) == 0 && cap_set_ambient(CAP_NET_RAW, CAP_SET) == 0;
  return ok;
}

class CapabilitiesTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand out and drop capabilities";
    fs::permissions(dir_.path(), fs::perms::all, fs::perm_options::replace);  // the unprivileged user writes here
    engine_ = dir_.path() / "engine";
    // A private copy, so that giving the engine file capabilities leaves the system's own program
    // alone.
    fs::copy_file("/bin/true", engine_);
  }

  // Replaces whatever capabilities the file had. A failed ASSERT leaves just this helper, and the
  // calling test goes on.
  void set_file_capabilities(const char* text) {
    cap_t caps = cap_from_text(text);
    ASSERT_NE(caps, nullptr);
    int set = cap_set_file(engine_.c_str(), caps);
    cap_free(caps);
    ASSERT_EQ(set, 0) << "the file system keeps no capabilities";
  }

  // The right as the unprivileged user sees it.
  int right_when(bool keep_net_admin, bool ambient) {
    // The right travels as the exit code, so callers compare it with the enum value cast to int;
    // 99 means that dropping root failed.
    return in_child([&] {
      if (!become_unprivileged(keep_net_admin, ambient)) return 99;
      return static_cast<int>(engine_network_rights(engine_));
    });
  }

  // Spawns cat on its own status file from a child holding the capability as described
  // and answers that status (the same child's own sets are written beside it).
  // With `settled`, the child first does what desktop-shell's window does at start.
  CapabilitySets spawned_sets(bool ambient, bool pass_network_rights, CapabilitySets* spawner_after = nullptr,
                              bool settled = false) {
    const fs::path status = dir_.path() / "status";
    const fs::path spawner = dir_.path() / "spawner";
    // Each failing step has its own code, from 96 to 99, so the value printed by the check below
    // tells where the child stopped.
    int code = in_child([&] {
      if (!become_unprivileged(true, ambient)) return 99;
      // Comes after root is dropped and before the spawn, so the spawn works from the sets that
      // settling leaves behind.
      if (settled && !settle_start_rights(UserChosenCode::loaded)) return 96;
      auto output = OutputFile::open_for_append(status);
      if (!output) return 98;
      // /proc/self is resolved by cat itself, so the output shows the sets after exec, not those
      // of the spawning process.
      SpawnRequest request{.program = "/bin/cat", .arguments = {"/proc/self/status"}};
      request.standard_output = &*output;
      request.pass_network_rights = pass_network_rights;
      auto child = spawn_child(request);
      if (!child) return 97;
      child->wait();
      // Capabilities belong to a thread, hence thread-self. Read after the spawn, it shows whether
      // spawning left changes in the caller.
      std::ifstream own("/proc/thread-self/status");
      std::ofstream(spawner) << own.rdbuf();
      return 0;
    });
    EXPECT_EQ(code, 0);
    if (spawner_after != nullptr) *spawner_after = sets_from_status(vardel::test_support::read_file(spawner));
    auto sets = sets_from_status(vardel::test_support::read_file(status));
    // The output is opened for appending, so a file left here could show a later call the sets of
    // an earlier child.
    fs::remove(status);
    return sets;
  }

  vardel::test_support::TempDir dir_;
  fs::path engine_;
};

TEST_F(CapabilitiesTest, RootIsElevatedAndDroppingRootDropsTheAnswer) {
  EXPECT_TRUE(is_elevated(engine_));
  EXPECT_EQ(engine_network_rights(engine_), EngineNetworkRights::root);
  EXPECT_EQ(right_when(false, false), static_cast<int>(EngineNetworkRights::none));
}

TEST_F(CapabilitiesTest, AnEngineFileWithTheCapabilityIsEnoughWhateverThisProcessHolds) {
  set_file_capabilities("cap_net_admin,cap_net_raw+ep");
  EXPECT_EQ(right_when(false, false), static_cast<int>(EngineNetworkRights::engine_file));
  // Takes the place of the grant set above, so the second answer rests on this text alone.
  set_file_capabilities("cap_net_admin+p");  // never effective in the engine
  EXPECT_EQ(right_when(false, false), static_cast<int>(EngineNetworkRights::none));
}

TEST_F(CapabilitiesTest, APermittedCapabilityIsPassedOnToAPlainEngine) {
  EXPECT_EQ(right_when(true, false), static_cast<int>(EngineNetworkRights::passed_on));
  EXPECT_EQ(right_when(true, true), static_cast<int>(EngineNetworkRights::passed_on));
}

TEST_F(CapabilitiesTest, TheEngineGetsTheCapabilityInItsAmbientSet) {
  // Starting without the ambient set shows that a permitted capability is enough: the spawn has to
  // raise it for the child.
  for (bool ambient : {false, true}) {
    CapabilitySets spawner;
    CapabilitySets engine = spawned_sets(ambient, true, &spawner);
    EXPECT_EQ(engine.ambient & kNetAdmin, kNetAdmin) << "ambient " << ambient;
    EXPECT_EQ(engine.effective & kNetAdmin, kNetAdmin) << "ambient " << ambient;
    EXPECT_EQ(engine.effective & kNetRaw, kNetRaw) << "ambient " << ambient;
    // The spawning thread has its own sets back.
    EXPECT_EQ(spawner.ambient & kNetAdmin, ambient ? kNetAdmin : 0) << "ambient " << ambient;
    // With ambient false the expected mask is 0, so a spawn that left its temporary raise in the
    // caller would fail here.
    EXPECT_EQ(spawner.inheritable & kNetAdmin, ambient ? kNetAdmin : 0) << "ambient " << ambient;
  }
}

TEST_F(CapabilitiesTest, EveryOtherChildStartsWithoutItEvenWhenThisProcessHasItAmbient) {
  for (bool ambient : {false, true}) {
    CapabilitySets spawner;
    CapabilitySets helper = spawned_sets(ambient, false, &spawner);
    // The inheritable set counts as well: a capability left there could become permitted again
    // through a later program whose file has it inheritable.
    for (auto mask : {helper.inheritable, helper.permitted, helper.effective, helper.ambient}) {
      EXPECT_EQ(mask & (kNetAdmin | kNetRaw), 0u) << "ambient " << ambient;
    }
    EXPECT_EQ(spawner.ambient & kNetAdmin, ambient ? kNetAdmin : 0) << "ambient " << ambient;
  }
}

TEST_F(CapabilitiesTest, AfterTheStartTheyArePermittedOnlyAndTheEngineAloneGetsThem) {
  // A program started from its own shell or a service, not through file capabilities.
  EXPECT_EQ(network_rights_origin(), NetworkRightsOrigin::caller);
  for (bool pass : {false, true}) {
    CapabilitySets spawner;
    // The child starts with both capabilities ambient, the case in which an unsettled process
    // would hand them to any plain program it runs.
    CapabilitySets child = spawned_sets(true, pass, &spawner, true);
    EXPECT_EQ(spawner.ambient, 0u) << "pass " << pass;
    EXPECT_EQ(spawner.inheritable & (kNetAdmin | kNetRaw), 0u) << "pass " << pass;
    // They have to stay permitted, because that is the set from which they are raised again for
    // the engine.
    EXPECT_EQ(spawner.permitted & (kNetAdmin | kNetRaw), kNetAdmin | kNetRaw) << "pass " << pass;
    // 0x3000 when rights are passed and 0 when not; | binds tighter than ?:, so the first branch
    // is both bits.
    const unsigned long long expected = pass ? kNetAdmin | kNetRaw : 0;
    EXPECT_EQ(child.ambient & (kNetAdmin | kNetRaw), expected) << "pass " << pass;
    EXPECT_EQ(child.effective & (kNetAdmin | kNetRaw), expected) << "pass " << pass;
    EXPECT_EQ(child.permitted & (kNetAdmin | kNetRaw), expected) << "pass " << pass;
  }
}

}  // namespace
}  // namespace vardel::platform
