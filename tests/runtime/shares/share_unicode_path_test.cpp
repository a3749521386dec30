// A share whose data root is named beyond ASCII (as under a profile folder like
// "C:\Users\José"): the configuration's "log_path", the "--config" argument and
// the redirected log all reach the real vardel-gateway intact. The Windows build
// runs this under Wine with the cross-built gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/process/process_stop.hpp"
#include "runtime/shares/shares.hpp"
#include "runtime/snapshot/snapshot.hpp"
#include "store/storage.hpp"
#include "tests/support/data_root.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/records.hpp"

namespace vardel::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vardel::test_support::read_file;
using vardel::test_support::ScopedEnvironment;

std::string utf8_text(const fs::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

TEST(ShareFiles, GatewayStartsFromADataRootNamedBeyondAscii) {
  const test_support::DataRoot root(fs::path(u8"Jos\u00e9 \u0416\u0430\u043d\u043d\u0430 \u6771\u4eac"));
  const store::StoragePaths& paths = root.paths();
  ScopedEnvironment program("VARDEL_GATEWAY_BIN", utf8_text(vardel::test_support::native_build_path(GATEWAY_PROGRAM)));

  const store::SharedProxy share = test_support::sample_share("unicode-1", store::ShareProtocol::socks, test_support::free_port());
  // Wine's first start of a program in a fresh prefix can take a while.
  const ShareTiming timing{.ready_timeout = 90s, .poll_interval = 100ms, .port_free_timeout = 3s};
  auto started = start_share_gateway(paths, std::nullopt, share, 9, {}, timing);
  ASSERT_TRUE(started.has_value()) << started.error();

  const fs::path log = share_log_path(paths, share.id);
  std::string text;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       text.find(kGatewayStartedMarker) == std::string::npos && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    text = read_file(log);
  }
  stop_child_process(started->child);
  EXPECT_NE(text.find("INFO gateway started protocol=socks listen=127.0.0.1:" + std::to_string(share.listen_port)),
            std::string::npos)
      << text;
  const auto config = nlohmann::json::parse(read_file(share_config_path(paths, share.id)));
  EXPECT_EQ(config["log_path"], utf8_text(log));
}

}  // namespace
}  // namespace vardel::runtime
