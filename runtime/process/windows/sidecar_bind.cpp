#include "runtime/process/sidecar_bind.hpp"

namespace vardel::runtime {

bool bind_as_sidecars_do(asio::ip::tcp::acceptor& acceptor) {
  // Address reuse would let a bind take over a port that is in use, so it stays off.
  (void)acceptor;
  return true;
}

}  // namespace vardel::runtime
