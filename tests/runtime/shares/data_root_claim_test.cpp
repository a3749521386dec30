// The data root's lock and what its holder does first: end the share gateways an
// earlier run left serving on that data root, and nothing of any other. A second
// claim is refused and touches nothing.
#include <gtest/gtest.h>

#include <string>

#include "platform/environment.hpp"
#include "runtime/shares/shares.hpp"
#include "shell/commands.hpp"
#include "shell/data_root_claim.hpp"
#include "tests/runtime/shares/leftover_gateway.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using store::ShareProtocol;

TEST(ClaimDataRoot, EndsEveryGatewayOfItsDataRootAndNoOther) {
  use_built_gateway();
  DataRoot root, other;
  // One share still in the records, one deleted since its gateway started.
  const store::SharedProxy kept = sample_share("kept", ShareProtocol::socks, free_port());
  ASSERT_TRUE(store::save_shares(root.paths(), {kept}).has_value());
  auto first = leftover(root.paths(), kept);
  auto second = leftover(root.paths(), sample_share("deleted", ShareProtocol::http, free_port()));
  auto elsewhere = leftover(other.paths(), sample_share("kept", ShareProtocol::socks, free_port()));
  ASSERT_TRUE(first->serving() && second->serving() && elsewhere->serving());

  auto app = app_state(root.paths());
  ASSERT_TRUE(shell::claim_data_root(*app).has_value());
  EXPECT_TRUE(first->ended());
  EXPECT_TRUE(second->ended());
  EXPECT_FALSE(fs::exists(share_pid_path(root.paths(), "kept")));
  EXPECT_FALSE(fs::exists(share_pid_path(root.paths(), "deleted")));
  EXPECT_TRUE(elsewhere->running());
  auto snapshot = shell::invoke_command(*app, "load_snapshot", nlohmann::json::object());
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(snapshot->at("shareStatuses").at(0).at("message"), "Stopped");
}

TEST(ClaimDataRoot, ASecondClaimIsRefusedAndEndsNothing) {
  use_built_gateway();
  DataRoot root;
  auto holder = app_state(root.paths());
  ASSERT_TRUE(shell::claim_data_root(*holder).has_value());
  // The holder's gateway, as far as the second process can tell, is a leftover.
  auto live = leftover(root.paths(), sample_share("live", ShareProtocol::socks, free_port()));
  ASSERT_TRUE(live->serving());

  auto second = app_state(root.paths());
  auto refused = shell::claim_data_root(*second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), shell::data_root_in_use_message(root.paths().runtime_dir));
  EXPECT_NE(refused.error().find(platform::display_path(root.data_root())), std::string::npos) << refused.error();
  EXPECT_TRUE(live->running());

  holder.reset();
  EXPECT_TRUE(shell::claim_data_root(*second).has_value());
  EXPECT_TRUE(live->ended());
}

}  // namespace
}  // namespace vardel::runtime
