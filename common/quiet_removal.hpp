#pragma once
// Clean-up that must not fail the operation around it.
#include <filesystem>

namespace vardel::common {

// Removes the file (or empty directory) if it is there; a missing file, a refusal or
// any other failure is ignored.
void remove_ignoring_failure(const std::filesystem::path& path) noexcept;

}  // namespace vardel::common
