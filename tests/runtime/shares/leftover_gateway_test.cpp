// Gateways an earlier run of the program left serving: the program ended while shares
// ran, and their gateways, which lead process groups of their own, kept serving. The
// process that holds the data root's lock ends them as it starts and whenever a command
// concerns their share; a gateway of another data root is never touched.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "runtime/process/port_probe.hpp"
#include "runtime/shares/shares.hpp"
#include "shell/commands.hpp"
#include "tests/runtime/shares/leftover_gateway.hpp"
#include "tests/support/naming.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;
using store::ShareProtocol;
using vardel::test_support::CaseLabel;
using vardel::test_support::eventually;

struct CommandCase {
  const char* label;
  const char* command;
  // The arguments for the share (the saved one gets a new password).
  nlohmann::json (*arguments)(const store::SharedProxy& share);
  bool share_kept;
};

void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.label; }

class CommandEndsTheLeftoverGateway : public ::testing::TestWithParam<CommandCase> {
 protected:
  void SetUp() override { use_built_gateway(); }
  DataRoot root_;
  DataRoot other_;
};

TEST_P(CommandEndsTheLeftoverGateway, OfItsShareOnItsDataRootOnly) {
  const CommandCase& c = GetParam();
  const store::SharedProxy share = sample_share("office", ShareProtocol::socks, free_port());
  ASSERT_TRUE(store::save_shares(root_.paths(), {share}).has_value());
  auto earlier = leftover(root_.paths(), share);
  ASSERT_TRUE(earlier->serving());
  // The same share id on another data root, and another share of this data root.
  auto elsewhere = leftover(other_.paths(), sample_share("office", ShareProtocol::socks, free_port()));
  ASSERT_TRUE(elsewhere->serving());
  auto sibling = leftover(root_.paths(), sample_share("hall", ShareProtocol::http, free_port()));
  ASSERT_TRUE(sibling->serving());

  auto app = app_state(root_.paths());
  auto answer = shell::invoke_command(*app, c.command, c.arguments(share));
  ASSERT_TRUE(answer.has_value()) << answer.error();

  EXPECT_TRUE(earlier->ended()) << "the earlier run's gateway of the share still serves";
  EXPECT_TRUE(eventually([&] { return !port_accepts_connections("127.0.0.1", share.listen_port); }));
  EXPECT_FALSE(fs::exists(share_pid_path(root_.paths(), share.id)));
  if (c.share_kept) {
    EXPECT_EQ(answer->at("shareStatuses").at(0).at("message"), "Stopped");
  } else {
    EXPECT_TRUE(answer->at("shares").empty());
  }
  EXPECT_TRUE(elsewhere->running()) << "a gateway of another data root was ended";
  EXPECT_TRUE(fs::exists(share_pid_path(other_.paths(), "office")));
  EXPECT_TRUE(sibling->running()) << "the gateway of another share was ended";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandEndsTheLeftoverGateway,
    ::testing::Values(
        CommandCase{"delete_share", "delete_share",
                    [](const store::SharedProxy& share) { return nlohmann::json{{"shareId", share.id}}; }, false},
        CommandCase{"save_share with a new password", "save_share",
                    [](const store::SharedProxy& share) {
                      store::SharedProxy changed = share;
                      changed.password = "new pass";
                      return nlohmann::json{{"share", store::to_json(changed)}};
                    },
                    true},
        CommandCase{"stop_share", "stop_share",
                    [](const store::SharedProxy& share) { return nlohmann::json{{"shareId", share.id}}; }, true}),
    CaseLabel{});

}  // namespace
}  // namespace vardel::runtime
