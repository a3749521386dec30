#pragma once

#include <string>
#include <vector>

namespace vardel::gateway {

// The program's arguments as UTF-8 text, the program name first. On Windows they
// come from the UTF-16 command line (GetCommandLineW), not from the ANSI argv
// that the C runtime hands to main; elsewhere argv is used as it is.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace vardel::gateway
