/*
 * Opens the two proxy listeners on one io_context and serves them from the calling thread. The pid
 * file is written first, then both listeners are opened, then the listen state is published, and
 * only then do the accept loops start. A start failure is logged and returns 1, and once the pid
 * file exists it is removed on that way out.
 */
#include "tools/dev-helper/helper_run.hpp"

#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/quiet_removal.hpp"
#include "tools/dev-helper/event_log.hpp"
#include "tools/dev-helper/http_proxy_session.hpp"
#include "tools/dev-helper/listener.hpp"
#include "tools/dev-helper/socks5_session.hpp"
#include "tools/dev-helper/state_files.hpp"

namespace vardel::dev_helper {

int run_helper(const HelperConfig& config, const UpstreamRoute& route) {
  const auto pid = current_process_id();
  if (auto written = write_pid_file(config.pid_file, pid); !written) {
    log_error("dev-helper: cannot write pid file: {}", written.error());
    return 1;
  }
  // For failures after the pid file was written; trouble in removing it does not change the exit
  // status.
  const auto give_up = [&config] {
    common::remove_ignoring_failure(config.pid_file);
    return 1;
  };

  asio::io_context io;
  auto http = open_listener(io.get_executor(), config.listen_host, config.http_listen_port);
  if (!http) {
    log_error("dev-helper: cannot listen for HTTP on {}:{}: {}", config.listen_host, config.http_listen_port,
              http.error());
    return give_up();
  }
  auto socks = open_listener(io.get_executor(), config.listen_host, config.socks_listen_port);
  if (!socks) {
    log_error("dev-helper: cannot listen for SOCKS on {}:{}: {}", config.listen_host, config.socks_listen_port,
              socks.error());
    return give_up();
  }

  // Read back from the sockets because a configured port of 0 lets the system choose; the state
  // file and the log then show the real number.
  const auto http_port = http->local_endpoint().port();
  const auto socks_port = socks->local_endpoint().port();
  if (auto written = write_listen_state(config.listen_state_path, http_port, socks_port); !written) {
    log_error("dev-helper: cannot write listen state: {}", written.error());
    return give_up();
  }
  log_event("dev-helper listening http={}:{} socks={}:{} pid={}", config.listen_host, http_port, config.listen_host,
            socks_port, pid);

  if (route.broker) log_event("dev-helper carries every connection through the broker {}:{}", route.broker->host,
                              route.broker->port);
  // Both session callables hold the route by reference, so it must outlive io.run().
  const Session http_session = [&route](asio::ip::tcp::socket client) {
    return serve_http_proxy(std::move(client), route);
  };
  const Session socks_session = [&route](asio::ip::tcp::socket client) {
    return serve_socks5(std::move(client), route);
  };
  // This only queues the accept loops; they begin inside io.run(), and both share its one thread.
  asio::co_spawn(io, accept_connections(*http, http_session, "http"), asio::detached);
  asio::co_spawn(io, accept_connections(*socks, socks_session, "socks"), asio::detached);
  io.run();
  return 0;
}

}  // namespace vardel::dev_helper
