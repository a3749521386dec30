#pragma once
// Temporary folders, file helpers and sample records for the store tests.
#include <filesystem>
#include <string>
#include <string_view>

#include "store/records.hpp"

namespace vardel::store::testing {

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);

// A path as messages show it: native separators.
std::string native(const std::filesystem::path& path);

ClientProfile sample_profile(std::string id, std::string name);
SharedProxy sample_share(std::string id);

}  // namespace vardel::store::testing
