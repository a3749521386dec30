// KConfig files as lines of text: finding and replacing one entry's line, and
// rewriting the file under KConfig's lock beside real processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/descriptor.hpp"
#include "platform/linux/kconfig_entries.hpp"
#include "platform/linux/kconfig_file.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::platform::kconfig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;

// Checks the text functions first and the file editing built around them second.
// flagged_entry_line finds a key's line if it carries flags such as [$e], with_entry_line returns
// the whole text with one line put in place, and is_flagged_entry_line judges a single line.
// edit_file then runs a callback over a real file while holding the lock file beside it. Those
// tests set up the lock file by hand, with a live, dead or unreadable holder, and check both the
// file and the lock afterwards.
constexpr std::string_view group = "Proxy Settings";

// An empty `line` means that no flagged entry is to be found, even if the key has a plain one.
struct FindCase {
  const char* name;
  std::string text;
  std::string key;
  std::optional<std::string> line;
};

// GoogleTest uses this to print a failing case by its name instead of as raw bytes.
void PrintTo(const FindCase& c, std::ostream* out) { *out << c.name; }

class FlaggedEntryLine : public testing::TestWithParam<FindCase> {};

TEST_P(FlaggedEntryLine, IsFoundOnlyForTheKeyInItsGroupWithFlags) {
  const auto& c = GetParam();
  EXPECT_EQ(flagged_entry_line(c.text, group, c.key), c.line);
}

// The last line of the key decides: a plain httpProxy=b after httpProxy[$e]=$A gives nothing, and
// the reverse order, even across two sections of the same group, gives the flagged line. A child
// group or a line with a language tag does not count, while a group marked [$i] does. The line
// comes back byte for byte, with its carriage return.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlaggedEntryLine,
    testing::Values(
        FindCase{"expanded", "[Proxy Settings]\nhttpProxy[$e]=http://$HOST 80\n", "httpProxy",
                 "httpProxy[$e]=http://$HOST 80"},
        FindCase{"plain_entry", "[Proxy Settings]\nhttpProxy=http://h 80\n", "httpProxy", std::nullopt},
        FindCase{"missing", "[Proxy Settings]\nftpProxy[$e]=$F\n", "httpProxy", std::nullopt},
        FindCase{"other_group", "[Other]\nhttpProxy[$e]=$H\n[Proxy Settings]\nx=1\n", "httpProxy", std::nullopt},
        FindCase{"child_group", "[Proxy Settings][Child]\nhttpProxy[$e]=$H\n", "httpProxy", std::nullopt},
        FindCase{"no_group", "httpProxy[$e]=$H\n", "httpProxy", std::nullopt},
        FindCase{"immutable_group", "[Proxy Settings][$i]\nhttpProxy[$e]=$H\n", "httpProxy", "httpProxy[$e]=$H"},
        FindCase{"localized_only", "[Proxy Settings]\nhttpProxy[de][$e]=$H\n", "httpProxy", std::nullopt},
        FindCase{"deleted_marker", "[Proxy Settings]\nhttpProxy[$d]\n", "httpProxy", "httpProxy[$d]"},
        FindCase{"key_with_a_space", "[Proxy Settings]\nProxy Config Script[$e]=file://$HOME/p.pac\n",
                 "Proxy Config Script", "Proxy Config Script[$e]=file://$HOME/p.pac"},
        FindCase{"the_last_line_counts", "[Proxy Settings]\nhttpProxy[$e]=$A\nhttpProxy=b\n", "httpProxy",
                 std::nullopt},
        FindCase{"group_given_twice", "[Proxy Settings]\nhttpProxy=a\n[Other]\n[Proxy Settings]\nhttpProxy[$e]=$B\n",
                 "httpProxy", "httpProxy[$e]=$B"},
        FindCase{"carriage_returns_stay", "[Proxy Settings]\r\nhttpProxy[$e]=$H\r\n", "httpProxy",
                 "httpProxy[$e]=$H\r"},
        FindCase{"comment", "[Proxy Settings]\n# httpProxy[$e]=$H\n", "httpProxy", std::nullopt}),
    [](const testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

// `expected` is the whole text, so a change to any other line fails the case as well.
struct ReplaceCase {
  const char* name;
  std::string text;
  std::string expected;
};

void PrintTo(const ReplaceCase& c, std::ostream* out) { *out << c.name; }

class WithEntryLine : public testing::TestWithParam<ReplaceCase> {};

TEST_P(WithEntryLine, PutsTheLineInPlaceAndLeavesEveryOtherLine) {
  const auto& c = GetParam();
  EXPECT_EQ(with_entry_line(c.text, group, "socksProxy", "socksProxy[$e]=socks://$S 1080"), c.expected);
}

// With socksProxy=a, socksProxy[de]=b and socksProxy=c, the new line takes the place of a, b
// stays, and c is dropped so that it cannot override the new line. A group without the key gets
// the line after its last entry, before the blank line. Text that lacked a final line feed still
// lacks it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WithEntryLine,
    testing::Values(
        ReplaceCase{"replaces_the_plain_line",
                    "[Other]\nkept=yes\n\n[Proxy Settings]\nProxyType=1\nsocksProxy=\nzeta=z\n",
                    "[Other]\nkept=yes\n\n[Proxy Settings]\nProxyType=1\nsocksProxy[$e]=socks://$S 1080\nzeta=z\n"},
        ReplaceCase{"keeps_localized_lines_and_drops_repeats",
                    "[Proxy Settings]\nsocksProxy=a\nsocksProxy[de]=b\nsocksProxy=c\n",
                    "[Proxy Settings]\nsocksProxy[$e]=socks://$S 1080\nsocksProxy[de]=b\n"},
        ReplaceCase{"appends_to_the_group",
                    "[Proxy Settings]\nProxyType=1\n\n[Other]\nsocksProxy=x\n",
                    "[Proxy Settings]\nProxyType=1\nsocksProxy[$e]=socks://$S 1080\n\n[Other]\nsocksProxy=x\n"},
        ReplaceCase{"adds_the_group", "[Other]\nkept=yes\n",
                    "[Other]\nkept=yes\n\n[Proxy Settings]\nsocksProxy[$e]=socks://$S 1080\n"},
        ReplaceCase{"empty_file", "", "[Proxy Settings]\nsocksProxy[$e]=socks://$S 1080\n"},
        ReplaceCase{"no_final_line_feed", "[Proxy Settings]\nsocksProxy=", "[Proxy Settings]\nsocksProxy[$e]=socks://$S 1080"}),
    [](const testing::TestParamInfo<ReplaceCase>& info) { return std::string(info.param.name); });

TEST(FlaggedEntryLine, OnlyOneFlaggedLineOfTheKeyIsAccepted) {
  EXPECT_TRUE(is_flagged_entry_line("socksProxy[$e]=socks://$S 1080", "socksProxy"));
  EXPECT_TRUE(is_flagged_entry_line("socksProxy[$d]", "socksProxy"));
  EXPECT_FALSE(is_flagged_entry_line("socksProxy=socks://s 1080", "socksProxy"));
  EXPECT_FALSE(is_flagged_entry_line("httpProxy[$e]=$H", "socksProxy"));
  EXPECT_FALSE(is_flagged_entry_line("socksProxy[de][$e]=$S", "socksProxy"));
  // A line feed inside would bring a second line, here a new group header, into the file.
  EXPECT_FALSE(is_flagged_entry_line("socksProxy[$e]=$S\n[Other]", "socksProxy"));
  EXPECT_FALSE(is_flagged_entry_line("[Other][$e]", "socksProxy"));
}

// Each test gets its own folder, with the lock named after the file plus ".lock".
class KConfigFileEdit : public testing::Test {
 protected:
  fs::path file() const { return folder_.path() / "kioslaverc"; }
  fs::path lock() const { return folder_.path() / "kioslaverc.lock"; }
  // The edit adds one fixed line, so the file's text shows whether it ran. The result is an error
  // if the lock is not obtained within `patience`.
  std::expected<void, std::string> append_line(std::chrono::milliseconds patience = 5s) {
    return edit_file(file(), [](std::string_view text) { return std::string(text) + "added=1\n"; }, patience);
  }
  static std::string host() {
    // Zero-filled, with the last byte held back from gethostname, so the name is terminated even
    // if it is cut short.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
  }

  test_support::TempDir folder_;
};

TEST_F(KConfigFileEdit, ReplacesTheFileKeepsItsPermissionsAndLeavesNoLock) {
  write_file(file(), "[Proxy Settings]\n");
  // Group read access differs from what a private new file would have, so it shows that the
  // permissions are carried over.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  ASSERT_TRUE(append_line());
  EXPECT_EQ(read_file(file()), "[Proxy Settings]\nadded=1\n");
  EXPECT_EQ(fs::status(file()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::exists(lock()));
  // One entry left in the folder means that no temporary file stayed behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);
}

TEST_F(KConfigFileEdit, ALinkedFileIsEditedWhereItIs) {
  const fs::path real = folder_.path() / "dotfiles" / "kioslaverc";
  write_file(real, "[Proxy Settings]\n");
  fs::create_symlink(real, file());
  ASSERT_TRUE(append_line());
  // Replacing the file at the link's own path would have put a regular file there and left the
  // real one unchanged.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_file(real), "[Proxy Settings]\nadded=1\n");
}

TEST_F(KConfigFileEdit, WaitsForALiveHolderAndGivesUpAfterItsPatience) {
  write_file(file(), "[Proxy Settings]\n");
  // As QLockFile writes it, naming a process that runs: this one.
  write_file(lock(), std::to_string(::getpid()) + "\nplasmashell\n" + host() + "\n");
  // The holder is this very process and will not let go, so a short patience keeps the test quick.
  auto edited = append_line(100ms);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), lock().string() + " is held by another program");
  EXPECT_EQ(read_file(file()), "[Proxy Settings]\n");
  // Giving up must leave the holder's lock file in place.
  EXPECT_TRUE(fs::exists(lock()));
}

TEST_F(KConfigFileEdit, TakesOverALockWhoseHolderIsGone) {
  write_file(file(), "[Proxy Settings]\n");
  pid_t gone = -1;
  {
    test_support::Process ended({.argv = {"true"}});
    // Once the child has been waited for, its pid no longer names a process, not even a zombie.
    ASSERT_TRUE(ended.wait_exit());
    gone = ended.pid();
  }
  // The host name matters because a pid says something only about the machine it belongs to.
  write_file(lock(), std::to_string(gone) + "\nkwriteconfig5\n" + host() + "\n");
  ASSERT_TRUE(append_line());
  EXPECT_EQ(read_file(file()), "[Proxy Settings]\nadded=1\n");
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(KConfigFileEdit, NeverTakesALockThatIsHeldHoweverOldItLooks) {
  write_file(file(), "[Proxy Settings]\n");
  write_file(lock(), "unreadable\n");
  // The content names no holder and the file is an hour old, so the flock is the one sign that it
  // is in use.
  fs::last_write_time(lock(), fs::file_time_type::clock::now() - 1h);
  // flock(1) holds it for as long as its command reads standard input.
  test_support::Process holder({.argv = {"flock", lock().string(), "cat"}, .pipe_stdin = true});
  // The holder needs a moment to start. A non-blocking flock on a separately opened descriptor
  // fails once the holder has the lock, and editing earlier could find it free.
  ASSERT_TRUE(test_support::eventually([&] {
    Descriptor probe(::open(lock().c_str(), O_RDONLY | O_CLOEXEC));
    return probe.get() >= 0 && ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0;
  }));
  auto edited = append_line(100ms);
  EXPECT_FALSE(edited);
  EXPECT_EQ(read_file(file()), "[Proxy Settings]\n");
  // The unchanged text shows that the lock file was neither replaced nor rewritten.
  EXPECT_EQ(read_file(lock()), "unreadable\n");
  // Closing the input ends cat, and with it flock(1), which lets the lock go.
  holder.close_input();
  EXPECT_TRUE(holder.wait_exit());
}

}  // namespace
}  // namespace vardel::platform::kconfig
