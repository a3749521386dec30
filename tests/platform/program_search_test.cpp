// The file exec starts for a program name.
#include "platform/program_search.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace vardel::platform {
namespace {

namespace fs = std::filesystem;
using vardel::test_support::TempDir;

void write_program(const fs::path& path, bool executable) {
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LocateProgram, FollowsTheSearchPathLikeExec) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  write_program(dir.path() / "a" / "engine", false);  // not executable: skipped
  write_program(dir.path() / "b" / "engine", true);
  const std::string path = (dir.path() / "a").string() + ":" + (dir.path() / "b").string();
  EXPECT_EQ(locate_program("engine", path), dir.path() / "b" / "engine");
  EXPECT_EQ(locate_program("missing", path), std::nullopt);
  EXPECT_EQ(locate_program("", path), std::nullopt);
  // A name with a slash is the file itself, whatever the search path says.
  EXPECT_EQ(locate_program(dir.path() / "a" / "engine", ""), dir.path() / "a" / "engine");
  EXPECT_EQ(locate_program(dir.path() / "nowhere" / "engine", path), std::nullopt);
}

}  // namespace
}  // namespace vardel::platform
