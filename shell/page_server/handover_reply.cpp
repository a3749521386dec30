/*
 * Turns the reply line to a handed-over link into true when taken, the refusal's reason as an
 * error, and false for anything else.
 */
#include "shell/page_server/handover.hpp"

namespace vardel::shell::page_server {

std::expected<bool, std::string> handover_reply_meaning(std::string_view reply) {
  if (reply == kHandoverTaken) return true;
  if (reply.starts_with(kHandoverRefused)) {
    return std::unexpected("the desktop-shell running on this data root refused the link: " +
                           std::string{reply.substr(kHandoverRefused.size())});
  }
  return false;
}

}  // namespace vardel::shell::page_server
