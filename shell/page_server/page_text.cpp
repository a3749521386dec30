/*
 * Builds the strings the page server prints, serves or writes to disk, by plain concatenation with
 * no state and no I/O. The bridge script's path, the parameter name and the meta names come from
 * shared constants, so the markup agrees with the code that uses the same constants. Secrets and
 * keys go in verbatim, so they must hold only characters that need no escaping in a URL or a
 * quoted attribute.
 */
#include "shell/page_server/page_text.hpp"

#include "shell/page_server/page_access.hpp"

namespace vardel::shell::page_server {

std::string with_bridge_script(std::string_view index_html) {
  const std::string tag = "<script src=\"" + std::string{kBridgeScriptPath} + "\"></script>";
  std::string page{index_html};
  constexpr std::string_view head = "<head>";
  const auto at = page.find(head);
  // The search is for the exact text `<head>`, so a head tag with attributes or in capitals also
  // ends up here.
  if (at == std::string::npos) return tag + page;
  // For `<html><head>` the match is at 6 and the tag goes in at 12, ahead of whatever the head
  // holds.
  page.insert(at + head.size(), "\n    " + tag);
  return page;
}

std::string page_address(std::uint16_t port, std::string_view secret) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?" + std::string{kSecretParameter} + "=" + std::string{secret};
}

std::string launch_page(std::uint16_t port, std::string_view secret) {
  // The browser opens this page from a file, so the form needs the full address: a relative one
  // would resolve against the file's own location.
  const std::string action = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The script stands after the form because it submits `forms[0]` as soon as it is parsed.
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n<title>Vardel</title>\n</head>\n<body>\n"
         "<form method=\"post\" action=\"" + action + "\" autocomplete=\"off\">\n"
         "<input type=\"hidden\" name=\"" + std::string{kSecretParameter} + "\" value=\"" + std::string{secret} + "\">\n"
         "<button type=\"submit\">Open Vardel</button>\n</form>\n"
         "<script>document.forms[0].submit();</script>\n</body>\n</html>\n";
}

std::string landing_page(std::string_view key) {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"" +
         std::string{kKeyMetaName} + "\" content=\"" + std::string{key} + "\">\n<title>Vardel</title>\n"
         "<script src=\"" + std::string{kBridgeScriptPath} + "\"></script>\n</head>\n<body></body>\n</html>\n";
}

std::string refused_page() {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"" +
         std::string{kRenewMetaName} + "\" content=\"\">\n<title>Vardel</title>\n<script src=\"" +
         std::string{kBridgeScriptPath} + "\"></script>\n</head>\n<body>\n"
         "<p>Forbidden: open the address that desktop-shell printed.</p>\n</body>\n</html>\n";
}

std::string announcement(std::string_view address) { return "Vardel page: " + std::string{address}; }

}  // namespace vardel::shell::page_server
