/*
 * Fixes the constants by which the runtime code knows Windows.
 */
#include "runtime/this_system.hpp"

namespace vardel::runtime {

const char* const kSystemName = "windows";
const char* const kProgramSuffix = ".exe";
const bool kGatewaysKnownByCommandLine = false;

}  // namespace vardel::runtime
