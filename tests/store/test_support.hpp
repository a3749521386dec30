#pragma once
// Sample records and path texts for the store tests.
#include <filesystem>
#include <string>
#include <string_view>

#include "store/records.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::store::testing {

using vardel::test_support::read_file;
using vardel::test_support::TempDir;
using vardel::test_support::write_file;

// A path as messages show it: native separators.
std::string native(const std::filesystem::path& path);

ClientProfile sample_profile(std::string id, std::string name);
SharedProxy sample_share(std::string id);

}  // namespace vardel::store::testing
