// How often a snapshot writes "settings.json": each write through a temporary file
// and a rename is counted with inotify on the configuration folder.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/snapshot/snapshot.hpp"
#include "store/storage.hpp"
#include "tests/support/data_root.hpp"
#include "tests/support/files.hpp"
#include "tests/support/naming.hpp"
#include "tests/support/records.hpp"

namespace vardel::runtime {
namespace {

using test_support::read_file;
using test_support::sample_profile;
using test_support::write_file;

// Counts the files renamed onto "settings.json" in a folder since the watch began.
class SettingsWrites {
 public:
  explicit SettingsWrites(const std::filesystem::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
    }
  }
  SettingsWrites(const SettingsWrites&) = delete;
  SettingsWrites& operator=(const SettingsWrites&) = delete;
  ~SettingsWrites() { ::close(fd_); }

  // Every event queued so far is read before counting: the calls that write are
  // synchronous, so their events are queued when they return.
  int count() {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
      ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::string(event->name) == "settings.json") ++renames_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return renames_;
  }

 private:
  int fd_;
  int renames_ = 0;
};

struct Case {
  std::string label;
  std::optional<std::string> file;  // what "settings.json" holds before the first snapshot
  int first_writes;                 // renames onto it by the first snapshot
};

class SettingsWritesTest : public ::testing::TestWithParam<Case> {};

constexpr const char* kReconciled = "{\n  \"selectedProfileId\": \"first\",\n  \"connectionMode\": \"system\"\n}";

TEST_P(SettingsWritesTest, OnlyAFileThatDiffersIsWrittenAndIdlePollingWritesNothing) {
  test_support::DataRoot root;
  const auto& paths = root.paths();
  ASSERT_TRUE(store::save_profiles(paths, {sample_profile("first", "B"), sample_profile("second", "A")}));
  if (GetParam().file) write_file(paths.settings_file, *GetParam().file);
  RuntimeLock runtime;
  SettingsWrites writes{paths.config_dir};

  auto first = build_snapshot(paths, runtime);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(writes.count(), GetParam().first_writes);
  const std::string settled = read_file(paths.settings_file);
  for (int poll = 0; poll < 40; ++poll) {
    auto again = build_snapshot(paths, runtime);
    ASSERT_TRUE(again) << again.error();
  }
  EXPECT_EQ(writes.count(), GetParam().first_writes) << "idle polling wrote the settings";
  EXPECT_EQ(read_file(paths.settings_file), settled);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsWritesTest,
    ::testing::Values(Case{"AlreadyReconciled", kReconciled, 0},
                      Case{"Missing", std::nullopt, 1},
                      Case{"StaleSelection", R"({"selectedProfileId":"deleted","connectionMode":"system"})", 1},
                      Case{"SameValuesOtherBytes", R"({"selectedProfileId":"first","connectionMode":"system"})", 1},
                      Case{"TrailingNewline", std::string(kReconciled) + "\n", 1}),
    test_support::CaseLabel{});

}  // namespace
}  // namespace vardel::runtime
