/*
 * Claims a uniquely named directory on construction and deletes the whole tree on destruction; an
 * empty path marks an object that no longer owns one.
 */
#include "tests/support/temp_dir.hpp"

#include <atomic>
#include <random>
#include <string>

namespace vardel::test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (;;) {
    auto name = "vardel-test-" + std::to_string(random()) + "-" + std::to_string(counter++);
    path_ = fs::temp_directory_path() / name;
    // False means the name was already there, so the loop tries another; other failures throw.
    if (fs::create_directory(path_)) return;
  }
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // The iterator descends only on increment, so a closed directory is opened up before it is
    // entered.
    if (it->is_directory(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

}  // namespace vardel::test_support
