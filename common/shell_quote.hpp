#pragma once
// Quoting for a POSIX shell, for commands a message asks the user to run.
#include <string>
#include <string_view>

namespace vardel::common {

// The text as one word for a POSIX shell: in single quotes, each quote inside written
// as '\''.
std::string shell_quoted(std::string_view text);

}  // namespace vardel::common
