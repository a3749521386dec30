#pragma once
// A data root of the program's own layout (configuration, runtime and logs folders)
// inside a fresh temporary folder; removed with everything in it afterwards.
#include <filesystem>

#include "store/storage.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::test_support {

class DataRoot {
 public:
  // The data root is the folder `name` inside the temporary folder; its three
  // directories exist. Throws std::runtime_error when they cannot be created.
  explicit DataRoot(const std::filesystem::path& name = "data");
  DataRoot(const DataRoot&) = delete;
  DataRoot& operator=(const DataRoot&) = delete;

  const store::StoragePaths& paths() const { return paths_; }
  const std::filesystem::path& data_root() const { return data_root_; }
  // The temporary folder around the data root, free for a test's other files.
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  TempDir folder_;
  std::filesystem::path data_root_;
  store::StoragePaths paths_;
};

}  // namespace vardel::test_support
