#pragma once
// Texts the page server builds: the page with its bridge, the address it prints and the
// launch file that opens that address in a browser.
#include <cstdint>
#include <string>
#include <string_view>

namespace vardel::shell::page_server {

// The page's index.html with the bridge script loaded first thing in its head (before
// every script of the page); a page without a head gets it in front.
std::string with_bridge_script(std::string_view index_html);

// "http://127.0.0.1:PORT/?token=SECRET"
std::string page_address(std::uint16_t port, std::string_view secret);

// A small page that sends the browser on to the address (a refresh, and a link for
// browsers that do not follow one).
std::string launch_page(std::string_view address);

// The line the program prints when it serves.
std::string announcement(std::string_view address);

}  // namespace vardel::shell::page_server
