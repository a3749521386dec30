// Which program runs a sidecar: environment, installed candidates, then the checkout.
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "runtime/sidecar/sidecar_command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;
using vardel::test_support::ScopedEnvironment;
using vardel::test_support::TempDir;

#if defined(_WIN32)
constexpr const char* kFolder = "windows";
constexpr const char* kExe = ".exe";
#else
constexpr const char* kFolder = "linux";
constexpr const char* kExe = "";
#endif

// Builds the file name a candidate has on this platform: on Windows "vardel-helper" becomes
// "vardel-helper.exe".
std::string file_of(const char* base) { return std::string(base) + kExe; }
// Expected arguments and messages are built with the platform's own display form, so they do not
// depend on how a path is stored natively.
std::string shown(const fs::path& path) { return platform::display_path(path); }

// A sandbox with every place a sidecar may be looked for, all empty at first, and no
// sidecar variable set.
class SidecarSandbox : public ::testing::Test {
 protected:
  // Only names the folders and creates none of them; each test makes the ones it needs. The
  // source_mode member is left at its default, which the source mode tests rely on and the
  // packaged test switches off.
  SidecarLayout layout() const {
    return SidecarLayout{.runtime_dir = root() / "data" / "runtime",
                         .resource_dir = root() / "resources",
                         .executable_dir = root() / "app",
                         .source_root = root() / "checkout",
                         .build_root = root() / "build"};
  }
  fs::path root() const { return folder_.path(); }
  // This file is never written: the tests compare its path inside the arguments, and the lookup
  // succeeds without it.
  fs::path config() const { return root() / "data" / "runtime" / "helper.json"; }
  void touch(const fs::path& path) const { vardel::test_support::write_file(path, "x"); }

  TempDir folder_;
  // A variable set in the developer's shell would win over every candidate file, so all three are
  // removed before a test body runs.
  ScopedEnvironment helper_{"VARDEL_HELPER_BIN", std::nullopt};
  ScopedEnvironment tunnel_{"VARDEL_TUNNEL_BIN", std::nullopt};
  ScopedEnvironment gateway_{"VARDEL_GATEWAY_BIN", std::nullopt};
};

// Neither program exists, and one path is in Windows form on every platform, so a lookup that
// checked or normalised the value would fail here. The space must also survive without quoting,
// because the program is a member of its own and not part of a command line.
TEST_F(SidecarSandbox, EnvironmentNamesTheProgramWithoutLookingForIt) {
  ScopedEnvironment tunnel("VARDEL_TUNNEL_BIN", "C:\\tools\\engine.exe");
  ScopedEnvironment gateway("VARDEL_GATEWAY_BIN", "/opt/gateway with space");
  touch(root() / "app" / file_of("vardel-tunnel"));  // an installed one loses to the variable
  struct Case {
    SidecarKind kind;
    LaunchCommand command;
  } cases[] = {
      {SidecarKind::engine,
       {"C:\\tools\\engine.exe",
        {"run", "-c", shown(config()), "-D", shown(root() / "data" / "runtime" / "tunnel-data"), "--disable-color"},
        std::nullopt}},
      {SidecarKind::gateway, {"/opt/gateway with space", {"--config", shown(config())}, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto command = resolve_sidecar_command(layout(), c.kind, config());
    ASSERT_TRUE(command) << kind_text(c.kind) << ": " << command.error();
    EXPECT_EQ(*command, c.command) << kind_text(c.kind);
  }
}

TEST_F(SidecarSandbox, EmptyVariableIsUsedAsItIs) {
  ScopedEnvironment helper("VARDEL_HELPER_BIN", "");
  // This file would be picked if the variable were unset, so its presence shows that the lookup
  // stopped at the variable.
  touch(root() / "app" / "vardel-helper");
  auto command = resolve_sidecar_command(layout(), SidecarKind::helper, config());
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(*command, (LaunchCommand{"", {"--config", shown(config())}, std::nullopt}));
}

#if !defined(_WIN32)
TEST_F(SidecarSandbox, VariableThatIsNotTextCountsAsUnset) {
  // The bytes FF and FE never occur in UTF-8, so the value cannot be read as text. The lookup goes
  // on to the candidates and finds the installed file instead of reporting an error.
  ScopedEnvironment helper("VARDEL_HELPER_BIN", "/opt/\xFF\xFE");
  touch(root() / "app" / "vardel-helper");
  auto command = resolve_sidecar_command(layout(), SidecarKind::helper, config());
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, root() / "app" / "vardel-helper");
}
#endif

TEST_F(SidecarSandbox, FirstExistingCandidateWinsInOrder) {
  // Candidates from first to last; each case creates the files from its index on.
  std::vector<fs::path> candidates{
      root() / "resources" / kFolder / file_of("vardel-helper"),
      root() / "resources" / file_of("vardel-helper"),
      root() / "resources" / "sidecars" / kFolder / file_of("vardel-helper"),
      root() / "app" / "sidecars" / kFolder / file_of("vardel-helper"),
      root() / "app" / file_of("vardel-helper"),
  };
  // Runs from the last candidate to the first and keeps the files already made, so at each step
  // the newest file must beat all later candidates. At index 4 only app/vardel-helper exists; at
  // index 0 all five exist and the platform folder under resources must win. The test comes before
  // the decrement because an unsigned index can never be below zero.
  for (std::size_t first = candidates.size(); first-- > 0;) {
    touch(candidates[first]);
    auto command = resolve_sidecar_command(layout(), SidecarKind::helper, config());
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(*command, (LaunchCommand{candidates[first], {"--config", shown(config())}, std::nullopt})) << first;
  }
}

TEST_F(SidecarSandbox, WithoutResourceDirectoryTheSidecarsSubfolderBeatsTheExecutablesFolder) {
  auto no_resources = layout();
  // With no resource directory the three candidates under resources drop out, which leaves the two
  // beside the executable. The file made under resources below must therefore not be found, even
  // though it would come second in the full order.
  no_resources.resource_dir.reset();
  touch(root() / "resources" / file_of("vardel-helper"));  // not looked at
  touch(root() / "app" / file_of("vardel-helper"));
  touch(root() / "app" / "sidecars" / kFolder / file_of("vardel-helper"));
  auto command = resolve_sidecar_command(no_resources, SidecarKind::helper, config());
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, root() / "app" / "sidecars" / kFolder / file_of("vardel-helper"));
}

#if !defined(_WIN32)
// An installed desktop-shell in <prefix>/bin looks in <prefix>/lib/vardel after the
// sidecars folder beside it and before its own folder.
TEST_F(SidecarSandbox, InstalledProgramLooksInItsPrefixsLibFolder) {
  auto installed = layout();
  installed.resource_dir.reset();
  // The folder name "bin" is what adds the library folder: usr/bin leads to usr/lib/vardel.
  installed.executable_dir = root() / "usr" / "bin";
  const std::vector<fs::path> candidates{
      root() / "usr" / "bin" / "sidecars" / "linux" / "vardel-gateway",
      root() / "usr" / "lib" / "vardel" / "vardel-gateway",
      root() / "usr" / "bin" / "vardel-gateway",
  };
  // As in the full candidate order test, files pile up from the last to the first, so
  // usr/lib/vardel is checked once against usr/bin alone and then loses to the sidecars folder.
  for (std::size_t first = candidates.size(); first-- > 0;) {
    touch(candidates[first]);
    auto command = resolve_sidecar_command(installed, SidecarKind::gateway, config());
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(*command, (LaunchCommand{candidates[first], {"--config", shown(config())}, std::nullopt})) << first;
  }
  // Only a folder named bin has a prefix to look in.
  auto elsewhere = layout();
  elsewhere.resource_dir.reset();
  // The executable folder here is root/app, so this file sits exactly where a prefix search would
  // look. The lookup must still fail, because app is not named bin. A helper is used since gateway
  // files already exist from the loop above.
  touch(root() / "lib" / "vardel" / "vardel-helper");
  auto command = resolve_sidecar_command(elsewhere, SidecarKind::helper, config());
  ASSERT_FALSE(command);
}

// A packaged build has no source mode: the user learns which variable to set and where
// the program was looked for, in one sentence, whatever the build machine had.
TEST_F(SidecarSandbox, WithoutSourceModeNothingFoundNamesTheVariableAndTheFolders) {
  auto packaged = layout();
  // Switching source mode off must hide both the checkout and the build tree. Both are created
  // below, so a lookup that still consulted them would find the gateway and return a command
  // instead of the error.
  packaged.source_mode = false;
  packaged.executable_dir = root() / "usr" / "bin";
  fs::create_directories(root() / "checkout");
  touch(root() / "build" / "gateway" / "vardel-gateway");  // a build tree proves nothing
  // Lists the folders in search order: three from the resource directory, then three from the
  // executable's folder. The library folder appears because the executable is in usr/bin. The text
  // is compared whole, so a new or reordered candidate has to be entered here too.
  const std::string folders = shown(root() / "resources" / "linux") + ", " + shown(root() / "resources") + ", " +
                              shown(root() / "resources" / "sidecars" / "linux") + ", " +
                              shown(root() / "usr" / "bin" / "sidecars" / "linux") + ", " +
                              shown(root() / "usr" / "lib" / "vardel") + ", " + shown(root() / "usr" / "bin");
  struct Case {
    SidecarKind kind;
    const char* variable;
    const char* file;
  } cases[] = {
      {SidecarKind::helper, "VARDEL_HELPER_BIN", "vardel-helper"},
      {SidecarKind::engine, "VARDEL_TUNNEL_BIN", "vardel-tunnel"},
      {SidecarKind::gateway, "VARDEL_GATEWAY_BIN", "vardel-gateway"},
  };
  // The three messages differ only in the file and variable names; the folder list is the same for
  // each kind.
  for (const auto& c : cases) {
    auto command = resolve_sidecar_command(packaged, c.kind, config());
    ASSERT_FALSE(command) << kind_text(c.kind);
    EXPECT_EQ(command.error(), std::string{c.file} + " was not found: set " + c.variable +
                                   " to the program's path, or install " + c.file +
                                   " in one of the folders searched (" + folders + ")");
  }
}
#endif

TEST_F(SidecarSandbox, InstalledTunnelGetsTheEngineArguments) {
  touch(root() / "app" / file_of("vardel-tunnel"));
  // The configuration lies outside the runtime folder on purpose. The -D argument still names
  // data/runtime/tunnel-data, which shows that the data folder comes from the layout and not from
  // where the configuration is.
  auto command = resolve_sidecar_command(layout(), SidecarKind::engine, root() / "tunnel.json");
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(*command,
            (LaunchCommand{root() / "app" / file_of("vardel-tunnel"),
                           {"run", "-c", shown(root() / "tunnel.json"), "-D",
                            shown(root() / "data" / "runtime" / "tunnel-data"), "--disable-color"},
                           std::nullopt}));
}

TEST_F(SidecarSandbox, TheLookupSaysWhereItFoundTheProgram) {
  const fs::path checkout_engine =
      root() / "checkout" / "shell" / "resources" / "sidecars" / kFolder / file_of("vardel-tunnel");
  const fs::path installed_engine = root() / "app" / file_of("vardel-tunnel");
  // The rows depend on their order. The checkout's engine exists throughout, and the installed
  // file made for the second row stays for the third, so each row adds one stronger source to
  // those before it. Moving the first row down would make it find the installed program.
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    bool installed;
    fs::path program;
    SidecarSource source;
  } cases[] = {
      {"only the checkout has one", std::nullopt, false, checkout_engine, SidecarSource::source_checkout},
      {"an installed one beats the checkout", std::nullopt, true, installed_engine, SidecarSource::installed},
      {"the variable beats both", "/opt/engine", true, "/opt/engine", SidecarSource::environment},
  };
  touch(checkout_engine);
  for (const auto& c : cases) {
    // Lives for one row only. The first two rows pass no value, so the variable stays unset and
    // the files decide.
    ScopedEnvironment tunnel("VARDEL_TUNNEL_BIN", c.variable);
    if (c.installed) touch(installed_engine);
    auto resolved = resolve_sidecar(layout(), SidecarKind::engine, root() / "tunnel.json");
    ASSERT_TRUE(resolved) << c.name << ": " << resolved.error();
    EXPECT_EQ(resolved->command.program, c.program) << c.name;
    EXPECT_EQ(resolved->source, c.source) << c.name;
  }
}

// The runtime kind texts name the three kinds exactly; any other text is no kind.
TEST(SidecarKindText, NamesEachKindExactly) {
  // The text for SidecarKind::engine is "tunnel", not the enumerator's name. The last three rows
  // show that case, a missing text and a trailing space are not forgiven.
  struct Case {
    const char* text;
    std::optional<SidecarKind> kind;
    const char* base;
  } cases[] = {
      {"helper", SidecarKind::helper, "vardel-helper"},
      {"tunnel", SidecarKind::engine, "vardel-tunnel"},
      {"gateway", SidecarKind::gateway, "vardel-gateway"},
      {"Helper", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
      {"gateway ", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto kind = sidecar_kind(c.text);
    if (!c.kind) {
      ASSERT_FALSE(kind) << c.text;
      EXPECT_EQ(kind.error(), "unknown runtime kind") << c.text;
      // Rows without a kind have a null base name, so they must not reach the comparisons below.
      continue;
    }
    ASSERT_TRUE(kind) << c.text;
    EXPECT_EQ(*kind, *c.kind) << c.text;
    // Checks the way back as well: the text that gave the kind must be the text the kind gives.
    EXPECT_EQ(kind_text(*kind), c.text);
    EXPECT_EQ(sidecar_base_name(*kind), c.base);
  }
}

TEST_F(SidecarSandbox, SourceModeMessages) {
  // The checkout must exist before the table is built, because fs::canonical throws for a missing
  // path. Being empty, it lets the lookup resolve the root and then fail on the missing program,
  // which is what the table's messages are about.
  fs::create_directories(root() / "checkout");
  auto no_checkout = layout();
  // This folder is never created, so resolving the checkout itself fails and the error differs
  // from the one for a missing gateway.
  no_checkout.source_root = root() / "gone";
  struct Case {
    const char* name;
    SidecarLayout layout;
    SidecarKind kind;
    std::string error;
  } cases[] = {
      {"no gateway anywhere", layout(), SidecarKind::gateway, "no runtime binary or source script found for " + file_of("vardel-gateway")},
      {"no helper module", layout(), SidecarKind::helper, "Go helper source is missing from helper-agent"},
#if defined(_WIN32)
      {"no tunnel engine", layout(), SidecarKind::engine,
       "no source-mode tunnel runtime is available; build or bundle the Windows tunnel sidecar"},
#else
      // What to set, and where sing-box may go instead.
      {"no tunnel engine", layout(), SidecarKind::engine,
       "vardel-tunnel was not found: set VARDEL_TUNNEL_BIN to the path of a sing-box program (the tunnel engine), or "
       "put sing-box as vardel-tunnel in one of the folders searched (" +
           shown(root() / "resources" / "linux") + ", " + shown(root() / "resources") + ", " +
           shown(root() / "resources" / "sidecars" / "linux") + ", " + shown(root() / "app" / "sidecars" / "linux") +
           ", " + shown(root() / "app") + ", " + shown(fs::canonical(root() / "checkout") / "shell" / "resources" / "sidecars" / "linux") + ")"},
#endif
  };
  for (const auto& c : cases) {
    auto command = resolve_sidecar_command(c.layout, c.kind, config());
    ASSERT_FALSE(command) << c.name;
    EXPECT_EQ(command.error(), c.error) << c.name;
  }
  auto lost_root = resolve_sidecar_command(no_checkout, SidecarKind::gateway, config());
  ASSERT_FALSE(lost_root);
  EXPECT_TRUE(lost_root.error().starts_with("failed to resolve repo root: ")) << lost_root.error();
  // The reason after the prefix comes from the system and varies, so the test only demands that
  // there is one.
  EXPECT_GT(lost_root.error().size(), std::string("failed to resolve repo root: ").size());
}

// An engine taken from the checkout also changes the data folder: -D names
// shell/target/tunnel-runtime in the checkout, where an installed engine gets tunnel-data in the
// runtime folder. The lookup is not free of side effects here.
TEST_F(SidecarSandbox, SourceModeTunnelUsesTheCheckoutsEngineAndDataFolder) {
  fs::path engine = root() / "checkout" / "shell" / "resources" / "sidecars" / kFolder / file_of("vardel-tunnel");
  touch(engine);
  auto command = resolve_sidecar_command(layout(), SidecarKind::engine, root() / "tunnel.json");
  ASSERT_TRUE(command) << command.error();
  fs::path data = root() / "checkout" / "shell" / "target" / "tunnel-runtime";
  // Nothing in the test makes this folder, so its existence proves that the lookup created it
  // before returning the command.
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(*command, (LaunchCommand{engine,
                                     {"run", "-c", shown(root() / "tunnel.json"), "-D", shown(data), "--disable-color"},
                                     std::nullopt}));
}

TEST_F(SidecarSandbox, SourceModeTunnelReportsAnUncreatableDataFolder) {
  touch(root() / "checkout" / "shell" / "resources" / "sidecars" / kFolder / file_of("vardel-tunnel"));
  // No folder can be made beneath a plain file, so the creation fails whatever rights the test
  // runs with. Only the start of the message is compared, since the system's own reason follows
  // it.
  touch(root() / "checkout" / "shell" / "target");  // a file where the folder must go
  auto command = resolve_sidecar_command(layout(), SidecarKind::engine, root() / "tunnel.json");
  ASSERT_FALSE(command);
  std::string prefix = "failed to create " + shown(root() / "checkout" / "shell" / "target" / "tunnel-runtime") + ": ";
  EXPECT_TRUE(command.error().starts_with(prefix)) << command.error();
}

#if defined(_WIN32)
// The script is an argument to the py launcher, so it comes before --config. The command also
// carries the checkout folder as its last member, unlike the commands for installed programs,
// which carry none.
TEST_F(SidecarSandbox, SourceModeGatewayRunsTheScriptThroughPy) {
  touch(root() / "checkout" / "desktop_client" / "socks_gateway.py");
  auto command = resolve_sidecar_command(layout(), SidecarKind::gateway, config());
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(*command, (LaunchCommand{"py",
                                     {shown(root() / "checkout" / "desktop_client" / "socks_gateway.py"), "--config",
                                      shown(config())},
                                     root() / "checkout"}));
}
#else
TEST_F(SidecarSandbox, SourceModeGatewayRunsTheBuildTreesProgram) {
  // The program lies in the build tree, yet the checkout must exist too: a root that cannot be
  // resolved ends the lookup with an error, as SourceModeMessages shows.
  fs::create_directories(root() / "checkout");
  touch(root() / "build" / "gateway" / "vardel-gateway");
  auto command = resolve_sidecar_command(layout(), SidecarKind::gateway, config());
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(*command, (LaunchCommand{root() / "build" / "gateway" / "vardel-gateway", {"--config", shown(config())},
                                     std::nullopt}));
}

// A fake `go` on the search path decides whether the tool is usable.
TEST_F(SidecarSandbox, SourceModeHelperNeedsAWorkingGoTool) {
  // Without the helper's source the lookup ends with the "source is missing" message, so this file
  // is needed to get as far as the check for go.
  touch(root() / "checkout" / "helper-agent" / "go.mod");
  struct Case {
    const char* name;
    const char* script;  // nothing: no go on the path at all
    bool works;
  } cases[] = {
      {"go that answers", "#!/bin/sh\n[ \"$1\" = version ] && exit 0\nexit 9\n", true},
      {"go that fails", "#!/bin/sh\nexit 1\n", false},
      {"no go", nullptr, false},
  };
  for (const auto& c : cases) {
    TempDir bin;
    if (c.script != nullptr) {
      // The first script succeeds only when its first argument is "version" and exits with 9
      // otherwise, so that row passes only if the tool is probed with that argument.
      vardel::test_support::write_file(bin.path() / "go", c.script);
      fs::permissions(bin.path() / "go", fs::perms::owner_all);
    }
    // The search path holds nothing but this row's new folder, so a real go on the machine cannot
    // turn the failing rows into successes. The scripts still run because they name /bin/sh by its
    // full path.
    ScopedEnvironment path("PATH", bin.path().string());
    auto command = resolve_sidecar_command(layout(), SidecarKind::helper, config());
    if (c.works) {
      ASSERT_TRUE(command) << c.name << ": " << command.error();
      // The "." in "go run ." means the package in the current folder, so the command has to carry
      // helper-agent with it.
      EXPECT_EQ(*command, (LaunchCommand{"go", {"run", ".", "--config", shown(config()), "--mode", "helper"},
                                         root() / "checkout" / "helper-agent"}))
          << c.name;
    } else {
      ASSERT_FALSE(command) << c.name;
      EXPECT_EQ(command.error(), "Go is required to run the Vardel helper from source") << c.name;
    }
  }
}
#endif

TEST(SidecarLayoutOfThisProgram, PointsAtTheRunningExecutableAndTheBuildTree) {
  auto layout = sidecar_layout("/data/runtime", std::nullopt);
  auto executable = platform::executable_path();
  ASSERT_TRUE(executable);
  EXPECT_EQ(layout.executable_dir, executable->parent_path());
  EXPECT_FALSE(layout.resource_dir);
  // The two roots depend on the machine that built the test, so they are only required to be set.
  // The executable's folder can be compared exactly because the platform reports it at run time.
  EXPECT_FALSE(layout.source_root.empty());
  EXPECT_FALSE(layout.build_root.empty());
  EXPECT_TRUE(layout.source_mode);
}

}  // namespace
}  // namespace vardel::runtime
