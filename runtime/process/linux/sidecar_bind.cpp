#include "runtime/process/sidecar_bind.hpp"

namespace vardel::runtime {

bool bind_as_sidecars_do(asio::ip::tcp::acceptor& acceptor) {
  // Address reuse only lets a bind pass over connections in TIME_WAIT (left by a killed
  // sidecar that had clients), never over a live listener or a bound socket; every
  // sidecar binds that way, so the probe must too.
  asio::error_code error;
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
  return !error;
}

}  // namespace vardel::runtime
