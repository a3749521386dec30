/*
 * Sets up a portable data root in a temporary folder and creates its directories before a test
 * uses them.
 */
#include "tests/support/data_root.hpp"

#include <stdexcept>

namespace vardel::test_support {

DataRoot::DataRoot(const std::filesystem::path& name)
    : data_root_(folder_.path() / name), paths_(store::portable_paths(data_root_)) {
  // Throwing stops the test's setup with the store's own message.
  if (auto created = store::create_storage_directories(paths_); !created) throw std::runtime_error(created.error());
}

}  // namespace vardel::test_support
