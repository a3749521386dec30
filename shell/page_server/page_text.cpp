#include "shell/page_server/page_text.hpp"

#include "shell/page_server/page_access.hpp"

namespace vardel::shell::page_server {

std::string with_bridge_script(std::string_view index_html) {
  const std::string tag = "<script src=\"" + std::string{kBridgeScriptPath} + "\"></script>";
  std::string page{index_html};
  constexpr std::string_view head = "<head>";
  const auto at = page.find(head);
  if (at == std::string::npos) return tag + page;
  page.insert(at + head.size(), "\n    " + tag);
  return page;
}

std::string page_address(std::uint16_t port, std::string_view secret) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?" + std::string{kSecretParameter} + "=" + std::string{secret};
}

std::string launch_page(std::string_view address) {
  const std::string target{address};
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\">\n<title>Vardel</title>\n</head>\n"
         "<body>\n<p><a href=\"" + target + "\">Open Vardel</a></p>\n</body>\n</html>\n";
}

std::string announcement(std::string_view address) { return "Vardel page: " + std::string{address}; }

}  // namespace vardel::shell::page_server
