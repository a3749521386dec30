#include "shell/page_server/serve.hpp"

#include <atomic>
#include <memory>
#include <csignal>
#include <ostream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/quiet_removal.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/interrupts.hpp"
#include "platform/open_in_browser.hpp"
#include "platform/private_file.hpp"
#include "shell/app_state.hpp"
#include "shell/command_service.hpp"
#include "shell/page_server/closed_window.hpp"
#include "shell/page_server/credentials.hpp"
#include "shell/page_server/handover.hpp"
#include "shell/page_server/page_server.hpp"
#include "shell/page_server/page_text.hpp"

namespace vardel::shell::page_server {

namespace {

namespace net = boost::asio;

constexpr auto kWindowCheck = std::chrono::seconds(1);

// The file a browser is opened on: it holds a secret, so only its owner may read it,
// and it goes as soon as a page has loaded, and at the end. Each writing carries a new
// secret, good for one trade.
class LaunchFile {
 public:
  LaunchFile(std::filesystem::path path, PageServer& server) : path_(std::move(path)), server_(server) {}
  ~LaunchFile() { remove(); }
  LaunchFile(const LaunchFile&) = delete;
  LaunchFile& operator=(const LaunchFile&) = delete;

  std::expected<void, std::string> write() {
    auto secret = server_.new_launch_secret();
    if (!secret) return std::unexpected(secret.error());
    return platform::write_private_file(path_, launch_page(server_.port(), *secret));
  }
  const std::filesystem::path& path() const { return path_; }
  void remove() { common::remove_ignoring_failure(path_); }

 private:
  std::filesystem::path path_;
  PageServer& server_;
};

// Opens the page: in the window when the run has one, else in the default browser.
class PageOpener {
 public:
  PageOpener(LaunchFile& launch_file, PageWindow* window, std::string address, std::ostream& errors)
      : launch_file_(launch_file), window_(window), address_(std::move(address)), errors_(errors) {}
  ~PageOpener() {
    // A box still open ends with the process; the thread holds nothing of this object.
    if (telling_.joinable()) telling_.detach();
  }

  void open() {
    auto opened = launch_file_.write();
    if (opened) opened = window_ != nullptr ? window_->open(launch_file_.path()) : platform::open_in_browser(launch_file_.path());
    if (opened) return;
    errors_ << "desktop-shell: " << opened.error() << std::endl;
    launch_file_.remove();
    if (window_ != nullptr && !telling_user()) {
      if (telling_.joinable()) telling_.join();
      *telling_now_ = true;
      telling_ = std::thread([window = window_, address = address_, telling_now = telling_now_] {
        window->tell_address(address);
        *telling_now = false;
      });
    }
  }
  // While the user reads the address, the window is not closed.
  bool telling_user() const { return *telling_now_; }

 private:
  LaunchFile& launch_file_;
  PageWindow* window_;
  std::string address_;
  std::ostream& errors_;
  std::shared_ptr<std::atomic<bool>> telling_now_ = std::make_shared<std::atomic<bool>>(false);
  std::thread telling_;
};

// Ends the run once the window is closed.
void watch_window(net::steady_timer& timer, ClosedWindowClock& clock, PageServer& served, PageWindow& window,
                  PageOpener& opener, net::io_context& io) {
  timer.expires_after(kWindowCheck);
  timer.async_wait([&](const boost::system::error_code& error) {
    if (error) return;
    const bool held_open = served.open_pages() > 0 || opener.telling_user();
    if (clock.closed(std::chrono::steady_clock::now(), held_open, window.browser_running())) {
      io.stop();
      return;
    }
    watch_window(timer, clock, served, window, opener, io);
  });
}

}  // namespace

int serve_page(CommandService& commands, std::span<const page::EmbeddedAsset> page, const ServeRequest& request,
               std::ostream& out, std::ostream& errors) {
  AppState& state = commands.state();
  // Every connection holds a descriptor, and anyone on the machine can open connections.
  platform::raise_descriptor_limit();
  auto credentials = make_credentials();
  if (!credentials) {
    errors << "desktop-shell: " << credentials.error() << std::endl;
    return 1;
  }
  net::io_context io;
  ServerOptions options{request.port, page, *credentials};
  auto server = PageServer::start(io, commands, std::move(options));
  if (!server) {
    errors << "desktop-shell: " << server.error() << std::endl;
    return 1;
  }
  const std::string address = page_address((*server)->port(), credentials->secret);
  PageServer& served = **server;
  LaunchFile launch_file{state.paths.runtime_dir / kLaunchFile, served};
  PageOpener opener{launch_file, request.window, address, errors};
  served.on_pages_changed([&launch_file](std::size_t open_pages) {
    if (open_pages > 0) launch_file.remove();
  });

  // A later start on this data root hands its link over here instead of failing. Where
  // no page is open, a run that opens pages (the window, --open) opens one for it.
  const bool opens_pages = request.open_browser || request.window != nullptr;
  auto channel = HandoverChannel::open(io, state.paths.runtime_dir, [&served, &opener, opens_pages](std::optional<std::string> link) {
    if (link) served.post_link(std::move(*link));
    if (opens_pages && served.open_pages() == 0) opener.open();
  });
  if (!channel) errors << "desktop-shell: " << channel.error() << std::endl;

  auto interrupted = platform::on_interrupt([&io] { net::post(io, [&io] { io.stop(); }); });
  if (!interrupted) errors << "desktop-shell: " << interrupted.error() << std::endl;

  ClosedWindowClock window_clock;
  net::steady_timer window_timer(io);
  if (request.window != nullptr) watch_window(window_timer, window_clock, served, *request.window, opener, io);

  if (request.link) served.post_link(*request.link);
  // The launch file is in place by the time the address is announced.
  if (opens_pages) opener.open();
  out << announcement(address) << std::endl;
  io.run();
  return 0;
}

}  // namespace vardel::shell::page_server
