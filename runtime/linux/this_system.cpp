/*
 * Gives the Linux values of the constants describing the running system.
 */
#include "runtime/this_system.hpp"

namespace vardel::runtime {

const char* const kSystemName = "linux";
const char* const kProgramSuffix = "";
const bool kGatewaysKnownByCommandLine = true;

}  // namespace vardel::runtime
