/*
 * Finds a free port by binding to port 0 on loopback and reading back the number the system chose.
 */
#include "tests/support/ports.hpp"

#include <asio.hpp>

namespace vardel::test_support {

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                /*reuse_addr=*/false);
  // The acceptor closes on return, which frees the port for the caller.
  return probe.local_endpoint().port();
}

}  // namespace vardel::test_support
