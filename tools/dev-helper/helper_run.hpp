#pragma once

#include "tools/dev-helper/helper_config.hpp"

namespace vardel::dev_helper {

// Binds both proxy ports, writes the pid file and the listen state, and serves
// until the process is ended. Returns the exit status for a start failure.
int run_helper(const HelperConfig& config);

}  // namespace vardel::dev_helper
