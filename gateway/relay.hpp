#pragma once

#include <cstddef>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace vardel::gateway {

inline constexpr std::size_t relay_chunk = 65536;

// How bytes move between two sockets: splice(2) through a pipe (Linux only) or
// a plain read/write loop. `automatic` takes splice wherever it exists.
enum class RelayMethod { automatic, splice, copy };

bool splice_available();

// Copies from source to destination, at most relay_chunk bytes per read, each
// write taken before the next read. An end of stream on the source shuts only
// the destination's sending side, so that the peer behind the destination can
// still answer through the other direction. Any other error closes both
// connections completely (which ends the other direction too) and is answered;
// finding a connection already closed that way is a clean end.
asio::awaitable<std::error_code> relay_streams(asio::ip::tcp::socket& source,
                                               asio::ip::tcp::socket& destination,
                                               RelayMethod method = RelayMethod::automatic);

// Both directions at once; answers once both have ended, with the first error
// either of them met (none when both ended cleanly). The caller closes the two
// connections afterwards.
asio::awaitable<std::error_code> relay_both_ways(asio::ip::tcp::socket& client,
                                                 asio::ip::tcp::socket& upstream,
                                                 RelayMethod method = RelayMethod::automatic);

}  // namespace vardel::gateway
