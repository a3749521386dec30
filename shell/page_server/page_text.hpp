#pragma once
// Texts the page server builds: the page with its bridge, the address it prints, the
// launch file that opens the page in a browser, and the landing page that hands the page
// its key.
#include <cstdint>
#include <string>
#include <string_view>

namespace vardel::shell::page_server {

// The page's index.html with the bridge script loaded first thing in its head (before
// every script of the page); a page without a head gets it in front.
std::string with_bridge_script(std::string_view index_html);

// "http://127.0.0.1:PORT/?token=SECRET"
std::string page_address(std::uint16_t port, std::string_view secret);

// A small page that posts its one-time secret to the server as a form (at once, or with
// its button where scripts do not run): the secret stays out of every address, and so
// out of the browser's history.
std::string launch_page(std::uint16_t port, std::string_view secret);

// The name of the landing page's element that holds the key.
inline constexpr std::string_view kKeyMetaName = "vardel-key";

// The name of the refused page's element that asks the bridge script to renew the cookie.
inline constexpr std::string_view kRenewMetaName = "vardel-renew";

// The answer to the page itself without its cookie: the refusal's text, and the bridge
// script, which renews the cookie with the tab's key where it holds one.
std::string refused_page();

// The answer to a traded secret: the key, for the bridge script to keep, which then
// replaces the landing page with the page itself.
std::string landing_page(std::string_view key);

// The line the program prints when it serves.
std::string announcement(std::string_view address);

}  // namespace vardel::shell::page_server
