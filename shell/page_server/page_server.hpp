#pragma once
// The page and its eleven commands over HTTP/1.1 on 127.0.0.1, for any browser: the
// window's host where there is no web view of our own.
//
// - One coroutine per connection on the caller's io_context (one thread); every request
//   passes the checks of page_access.hpp before anything else happens.
// - Command calls run as jobs of the command service; their answers return to the
//   connection's coroutine, so a slow connect holds up no other request.
// - Each open page keeps one event stream (Server-Sent Events) that carries the links
//   handed to the program; the number of open streams says whether a page is open.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "shell/page/assets.hpp"
#include "shell/page_server/page_access.hpp"

namespace vardel::shell {
class CommandService;
}

namespace vardel::shell::page_server {

struct ServerOptions {
  std::uint16_t port = 0;  // 0: the system picks one
  std::span<const page::EmbeddedAsset> page;
  Credentials credentials;
};

class PageServer {
 public:
  // Listens on 127.0.0.1 and starts accepting on `io` (which must outlive the server, as
  // must `commands` and the page table). The error is "failed to listen on
  // 127.0.0.1:PORT: " + cause.
  static std::expected<std::unique_ptr<PageServer>, std::string> start(boost::asio::io_context& io,
                                                                        CommandService& commands,
                                                                        ServerOptions options);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const;

  // Any thread: a new secret for one launch file, good for one trade.
  std::expected<std::string, std::string> new_launch_secret();

  // Any thread: the link goes to every open page, or waits for the next page that opens.
  void post_link(std::string link);

  // The server's thread only.
  std::size_t open_pages() const;
  // Called on the server's thread after a page's event stream opened or closed.
  void on_pages_changed(std::function<void(std::size_t open_pages)> listener);

  struct Impl;

 private:
  explicit PageServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vardel::shell::page_server
