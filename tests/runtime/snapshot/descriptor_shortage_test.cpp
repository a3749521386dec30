// Out of file descriptors, Asio's constructors throw ("eventfd_select_interrupter: Too
// many open files"). Nothing may throw while the runtime lock is held: a throw there
// poisons the lock, and from then on not even Disconnect could put the user's proxy
// settings back. Each case runs in a child process whose descriptor limit is lowered
// until exactly one descriptor is left: enough to read and write the record files one
// at a time, too few for any Asio object.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/process/port_probe.hpp"
#include "runtime/process/process_stop.hpp"
#include "runtime/snapshot/snapshot.hpp"
#include "store/storage.hpp"
#include "tests/support/data_root.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/records.hpp"

namespace vardel::runtime {
namespace {

// Lowers the limit and takes every descriptor but one (kept open until exit).
void leave_one_descriptor() {
  rlimit limit{64, 64};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(90);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
  if (taken.empty()) std::_Exit(91);
  ::close(taken.back());
}

[[noreturn]] void finish(bool passed, const char* what) {
  if (!passed) std::fprintf(stderr, "failed: %s\n", what);
  std::_Exit(passed ? 0 : 1);
}

class DescriptorShortage : public ::testing::Test {
 protected:
  void SetUp() override {
    store::SharedProxy share = test_support::sample_share("everywhere");
    share.listen_host = "0.0.0.0";
    share.listen_port = port_;
    ASSERT_TRUE(store::save_shares(paths_, {share}));
  }

  test_support::DataRoot root_;
  store::StoragePaths paths_ = root_.paths();
  std::uint16_t port_ = test_support::free_port();
  RuntimeLock lock_;
};

// The outgoing-address probe fails: the share's address list keeps only loopback.
TEST_F(DescriptorShortage, SnapshotKeepsOnlyTheLoopbackAddressAndTheLockStaysUsable) {
  EXPECT_EXIT(
      {
        // The program has answered polls before it runs short: GLib, which the proxy
        // settings check loads, has its modules and its wake-up pipe by then.
        if (!build_snapshot(paths_, lock_)) finish(false, "the first snapshot failed");
        leave_one_descriptor();
        auto snapshot = build_snapshot(paths_, lock_);
        if (!snapshot) finish(false, snapshot.error().c_str());
        bool loopback_only = snapshot->share_statuses.size() == 1 &&
                             snapshot->share_statuses[0].addresses ==
                                 std::vector<std::string>{"127.0.0.1:" + std::to_string(port_)};
        if (!loopback_only) finish(false, "the address list is not the loopback entry alone");
        finish(!lock_.poisoned() && lock_.lock().has_value(), "the runtime lock is poisoned");
      },
      ::testing::ExitedWithCode(0), "");
}

// A probe that cannot be made counts the port as unavailable.
TEST_F(DescriptorShortage, PortProbesCountThePortAsInUse) {
  EXPECT_EXIT(
      {
        leave_one_descriptor();
        bool in_use = port_unavailable("127.0.0.1", port_) && !port_accepts_connections("127.0.0.1", port_) &&
                      port_in_use("127.0.0.1", port_) &&
                      !wait_for_port("127.0.0.1", port_, false, std::chrono::milliseconds(200), ProbeTiming{});
        const std::uint16_t ports[] = {port_};
        kill_stale_listeners(ports);
        finish(in_use, "a failed probe counted the port as free");
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vardel::runtime
