/*
 * Deletes through the error_code overload, because a filesystem_error leaving a noexcept function
 * would end the program.
 */
#include "common/quiet_removal.hpp"

#include <system_error>

namespace vardel::common {

void remove_ignoring_failure(const std::filesystem::path& path) noexcept {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace vardel::common
