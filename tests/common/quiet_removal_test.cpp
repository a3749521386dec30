#include <gtest/gtest.h>

#include <filesystem>

#include "common/quiet_removal.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::common {
namespace {

namespace fs = std::filesystem;

TEST(QuietRemoval, RemovesWhatIsThereAndIgnoresEveryFailure) {
  test_support::TempDir temp;
  const fs::path file = temp.path() / "helper.pid";
  const fs::path empty_folder = temp.path() / "empty";
  const fs::path full_folder = temp.path() / "full";
  test_support::write_file(file, "42");
  fs::create_directory(empty_folder);
  test_support::write_file(full_folder / "kept.log", "line");

  remove_ignoring_failure(file);
  remove_ignoring_failure(empty_folder);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(empty_folder));

  // None of these can be removed; none of them throws.
  remove_ignoring_failure(file);                       // gone already
  remove_ignoring_failure(full_folder);                // a folder with content
  remove_ignoring_failure(full_folder / "kept.log" / "below");  // under a file
  remove_ignoring_failure(fs::path());
  EXPECT_EQ(test_support::read_file(full_folder / "kept.log"), "line");
}

}  // namespace
}  // namespace vardel::common
