/*
 * Builds the quoted word byte by byte; empty text gives '', still one argument to the shell.
 */
#include "common/shell_quote.hpp"

namespace vardel::common {

std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace vardel::common
