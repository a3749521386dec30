#pragma once

#include "tools/dev-helper/helper_config.hpp"
#include "tools/dev-helper/upstream.hpp"

namespace vardel::dev_helper {

// Binds both proxy ports, writes the pid file and the listen state, and serves
// until the process is ended, carrying every connection along the route. Returns
// the exit status for a start failure.
int run_helper(const HelperConfig& config, const UpstreamRoute& route = {});

}  // namespace vardel::dev_helper
