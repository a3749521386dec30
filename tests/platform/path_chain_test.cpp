// The entries a path lookup passes through, read from real folders, files and links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/path_chain.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::platform {
namespace {

namespace fs = std::filesystem;
using Kind = PathEntry::Kind;

// Checks path_chain against a real tree of folders, a file and two links, comparing the entries it
// reports in the order it visits them. SetUp builds the tree under a temporary folder, and
// below_base runs the lookup and reduces each entry to a Seen with a path relative to that folder,
// so the expected lists don't depend on where the folder lies. Seen has equality for comparing
// whole lists and a stream operator so that a mismatch prints readable entries. The last test
// covers lookups that must fail and the text of their errors.
struct Seen {
  fs::path path;
  Kind kind;
  bool group_writable;
  bool others_writable;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << seen.path << " kind " << static_cast<int>(seen.kind) << " g" << seen.group_writable << " o"
               << seen.others_writable;
  }
};

class PathChainTest : public testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. Resolving it first means the
    // walked entries really lie below base_ and no extra link entries turn up.
    base_ = fs::canonical(dir_.path());
    fs::create_directories(base_ / "apps" / "bin");
    fs::create_directories(base_ / "shared");
    vardel::test_support::write_file(base_ / "apps" / "bin" / "engine", "x");
    fs::permissions(base_ / "apps", fs::perms::group_write, fs::perm_options::add);
    // Replaces the mode with 1777. The sticky bit limits who may delete entries but does not hide
    // the write bits: "shared" is still expected as writable by group and others.
    fs::permissions(base_ / "shared", fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    // A relative target is resolved from the link's own folder, "apps", while the absolute target
    // on the next line sends the walk back to the root.
    fs::create_symlink("bin/engine", base_ / "apps" / "relative");
    fs::create_symlink(base_ / "apps" / "bin", base_ / "shared" / "absolute");
  }

  // The entries below the temporary folder, with the root first.
  std::vector<Seen> below_base(const fs::path& path) {
    auto chain = path_chain(path);
    EXPECT_TRUE(chain) << chain.error();
    std::vector<Seen> seen;
    // EXPECT_TRUE does not leave the function, so this return keeps a failed result from being
    // dereferenced below.
    if (!chain) return seen;
    EXPECT_EQ(chain->front().path, "/");
    for (const PathEntry& entry : *chain) {
      EXPECT_EQ(entry.owner, ::geteuid()) << entry.path;
      auto relative = entry.path.lexically_relative(base_);
      // Drops the folders above base_ and base_ itself. With base_ "/tmp/t", the entry "/tmp"
      // becomes "..", "/tmp/t" becomes "." and "/tmp/t/apps" becomes "apps", which is kept.
      if (relative.empty() || relative.native().starts_with("..") || relative == ".") continue;
      seen.push_back(Seen{relative, entry.kind, entry.group_writable, entry.others_writable});
    }
    return seen;
  }

  vardel::test_support::TempDir dir_;
  fs::path base_;
};

TEST_F(PathChainTest, EveryFolderFromTheRootDown) {
  auto chain = path_chain(base_ / "apps" / "bin" / "engine");
  ASSERT_TRUE(chain) << chain.error();
  std::vector<fs::path> paths;
  for (const PathEntry& entry : *chain) paths.push_back(entry.path);
  std::vector<fs::path> expected{"/"};
  fs::path walked = "/";
  // relative_path() strips the root, so the loop adds one name at a time: "/tmp", "/tmp/t",
  // "/tmp/t/apps" and so on. No link lies on this path, so that is the whole chain.
  for (const fs::path& name : (base_ / "apps" / "bin" / "engine").relative_path()) {
    walked /= name;
    expected.push_back(walked);
  }
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(chain->back().kind, Kind::file);
}

TEST_F(PathChainTest, LinksAreEntriesAndTheirTargetsAreWalkedToo) {
  // After the link the walk goes on inside "apps" without listing that folder again. Linux reports
  // links with mode 0777, hence both write flags on the link entry.
  EXPECT_EQ(below_base(base_ / "apps" / "relative"),
            (std::vector<Seen>{{"apps", Kind::folder, true, false},
                               {"apps/relative", Kind::symbolic_link, true, true},
                               {"apps/bin", Kind::folder, false, false},
                               {"apps/bin/engine", Kind::file, false, false}}));
  // The absolute target restarts at the root, which brings in "apps" and "apps/bin". The ".." then
  // steps back to "apps" without a new entry, and "bin" is listed a second time: repeated visits
  // are not merged.
  EXPECT_EQ(below_base(base_ / "shared" / "absolute" / ".." / "bin" / "engine"),
            (std::vector<Seen>{{"shared", Kind::folder, true, true},
                               {"shared/absolute", Kind::symbolic_link, true, true},
                               {"apps", Kind::folder, true, false},
                               {"apps/bin", Kind::folder, false, false},
                               // ".." leaves the folder the link led to, not the link's own folder.
                               {"apps/bin", Kind::folder, false, false},
                               {"apps/bin/engine", Kind::file, false, false}}));
}

TEST_F(PathChainTest, AnEntryThatCannotBeReadIsNamed) {
  const fs::path missing = base_ / "apps" / "missing" / "engine";
  auto chain = path_chain(missing);
  ASSERT_FALSE(chain);
  // The error names the first entry that could not be read, "missing", and not the full path that
  // was asked for.
  EXPECT_EQ(chain.error(), "cannot inspect '" + (base_ / "apps" / "missing").string() + "': No such file or directory");
  // A link to itself: the walk has to give up with an error instead of following it forever.
  fs::create_symlink("loop", base_ / "apps" / "loop");
  auto looping = path_chain(base_ / "apps" / "loop");
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error(),
            "cannot inspect '" + (base_ / "apps" / "loop").string() + "': Too many levels of symbolic links");
  EXPECT_FALSE(path_chain("relative/engine"));
}

}  // namespace
}  // namespace vardel::platform
