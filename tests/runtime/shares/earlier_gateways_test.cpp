// Which gateways belong to this data root's shares: read from a command line (the
// configuration file it hands the gateway) and from the pid files' names.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/shares/earlier_gateways.hpp"
#include "tests/support/naming.hpp"

namespace vardel::runtime {
namespace {

using vardel::test_support::CaseLabel;

// Checks the two lookups that turn text into a share id: share_id_named_by takes an argument list
// and a path prefix, share_id_of_pid_file takes a bare file name. Command lines run as a
// parameterized suite, one CommandLineCase per test, while the file names sit in a local table
// that a single test walks. In both tables nullopt means that the input must not be attributed to
// a share, and most rows are near misses that differ from an accepted input in one detail.
struct CommandLineCase {
  const char* label;
  std::string prefix;
  std::vector<std::string> arguments;
  // The id expected back, or nullopt when the command line must not count as a gateway of the data
  // root that the prefix stands for.
  std::optional<std::string> share_id;
};

void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.label; }

class ShareIdNamedBy : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(ShareIdNamedBy, OnlyAShareConfigurationOfThisRuntimeDirectory) {
  EXPECT_EQ(share_id_named_by(GetParam().arguments, GetParam().prefix), GetParam().share_id);
}

// Both prefixes end in "share-", so the id is what stands between the prefix and ".json": kLinux +
// "office.json" gives "office", while kLinux + ".json" leaves nothing between them and gives
// nullopt.
const std::string kLinux = "/home/u/.local/share/app.vardel.desktop/runtime/share-";
const std::string kWindows = "C:\\Users\\u\\AppData\\Local\\app.vardel.desktop\\runtime\\share-";

// The path counts only as the argument right after a separate "--config". A first "--config" that
// names a foreign file must not end the search: with /tmp/other.json first and the share's file
// second, the answer is still "office".
INSTANTIATE_TEST_SUITE_P(
    Cases, ShareIdNamedBy,
    ::testing::Values(
        CommandLineCase{"a share of this data root", kLinux, {"vardel-gateway", "--config", kLinux + "office.json"},
                        "office"},
        CommandLineCase{"a page-made id",
                        kLinux,
                        {"/usr/lib/vardel/vardel-gateway", "--config",
                         kLinux + "6f1c2a9e-1b2c-4d3e-8f90-a1b2c3d4e5f6.json"},
                        "6f1c2a9e-1b2c-4d3e-8f90-a1b2c3d4e5f6"},
        CommandLineCase{"a Windows path", kWindows, {"vardel-gateway.exe", "--config", kWindows + "lan.json"}, "lan"},
        CommandLineCase{"another data root",
                        kLinux,
                        {"vardel-gateway", "--config", "/home/u/portable-data/runtime/share-office.json"},
                        std::nullopt},
        CommandLineCase{"the helper's configuration", kLinux,
                        {"vardel-helper", "--config", "/home/u/.local/share/app.vardel.desktop/runtime/helper.json"},
                        std::nullopt},
        CommandLineCase{"a file below a share's name", kLinux, {"vardel-gateway", "--config", kLinux + "a/b.json"},
                        std::nullopt},
        CommandLineCase{"a backslash in the id", kWindows, {"vardel-gateway.exe", "--config", kWindows + "a\\b.json"},
                        std::nullopt},
        CommandLineCase{"no id", kLinux, {"vardel-gateway", "--config", kLinux + ".json"}, std::nullopt},
        CommandLineCase{"another extension", kLinux, {"vardel-gateway", "--config", kLinux + "office.json.bak"},
                        std::nullopt},
        CommandLineCase{"the engine's option", kLinux, {"sing-box", "-c", kLinux + "office.json"}, std::nullopt},
        CommandLineCase{"the option last", kLinux, {"vardel-gateway", kLinux + "office.json", "--config"},
                        std::nullopt},
        CommandLineCase{"the option joined to the path", kLinux, {"vardel-gateway", "--config=" + kLinux + "office.json"},
                        std::nullopt},
        CommandLineCase{"the second option names it",
                        kLinux,
                        {"py", "--config", "/tmp/other.json", "--config", kLinux + "office.json"},
                        "office"},
        CommandLineCase{"no arguments", kLinux, {}, std::nullopt}),
    CaseLabel{});

// Prefix and extension must both match exactly, including case, and the id between them must not
// be empty.
TEST(ShareIdOfPidFile, OnlyTheSharePidFilesName) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"share-office.pid", "office"}, {"share-6f1c2a9e-1b2c.pid", "6f1c2a9e-1b2c"},
      {"share-office.json", std::nullopt}, {"share-office.log", std::nullopt},
      {"helper.pid", std::nullopt},       {"tunnel.pid", std::nullopt},
      {"share-.pid", std::nullopt},       {"share-office.pid.tmp", std::nullopt},
      {"Share-office.pid", std::nullopt},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(share_id_of_pid_file(c.name), c.id) << c.name;
}

}  // namespace
}  // namespace vardel::runtime
