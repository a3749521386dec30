#include "shell/page_server/serve.hpp"

#include <csignal>
#include <ostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/quiet_removal.hpp"
#include "platform/open_in_browser.hpp"
#include "platform/private_file.hpp"
#include "shell/app_state.hpp"
#include "shell/page_server/credentials.hpp"
#include "shell/page_server/handover.hpp"
#include "shell/page_server/page_server.hpp"
#include "shell/page_server/page_text.hpp"

namespace vardel::shell::page_server {

namespace {

// The file a browser is opened on: it holds the secret, so only its owner may read it,
// and it goes as soon as a page has loaded, and at the end.
class LaunchFile {
 public:
  LaunchFile(std::filesystem::path path, std::string address) : path_(std::move(path)), address_(std::move(address)) {}
  ~LaunchFile() { remove(); }
  LaunchFile(const LaunchFile&) = delete;
  LaunchFile& operator=(const LaunchFile&) = delete;

  // Writes the file and opens the browser on it.
  std::expected<void, std::string> open() {
    if (auto written = platform::write_private_file(path_, launch_page(address_)); !written) return written;
    return platform::open_in_browser(path_);
  }
  void remove() { common::remove_ignoring_failure(path_); }

 private:
  std::filesystem::path path_;
  std::string address_;
};

}  // namespace

int serve_page(AppState& state, std::span<const host::EmbeddedAsset> page, WorkerPool& workers,
               const ServeRequest& request, std::ostream& out, std::ostream& errors) {
  auto credentials = make_credentials();
  if (!credentials) {
    errors << "desktop-shell: " << credentials.error() << std::endl;
    return 1;
  }
  boost::asio::io_context io;
  ServerOptions options{request.port, page, *credentials,
                        [&state](const std::string& command, const nlohmann::json& args) {
                          return invoke_command(state, command, args);
                        }};
  auto server = PageServer::start(io, workers, std::move(options));
  if (!server) {
    errors << "desktop-shell: " << server.error() << std::endl;
    return 1;
  }
  const std::string address = page_address((*server)->port(), credentials->secret);
  LaunchFile launch_file{state.paths.runtime_dir / kLaunchFile, address};
  auto open_browser = [&launch_file, &errors] {
    if (auto opened = launch_file.open(); !opened) errors << "desktop-shell: " << opened.error() << std::endl;
  };
  (*server)->on_pages_changed([&launch_file](std::size_t open_pages) {
    if (open_pages > 0) launch_file.remove();
  });

  // A later start on this data root hands its link over here instead of failing.
  PageServer& served = **server;
  auto channel = HandoverChannel::open(io, state.paths.runtime_dir, [&served, &open_browser](std::optional<std::string> link) {
    if (link) served.post_link(std::move(*link));
    if (served.open_pages() == 0) open_browser();
  });
  if (!channel) errors << "desktop-shell: " << channel.error() << std::endl;

  boost::asio::signal_set endings(io, SIGINT, SIGTERM);
  endings.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

  if (request.link) served.post_link(*request.link);
  if (request.open_browser) open_browser();
  out << announcement(address) << std::endl;
  io.run();
  return 0;
}

}  // namespace vardel::shell::page_server
