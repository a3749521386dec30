#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace vardel::gateway {

// Why a client session stopped before its relay: the peer ended its stream in
// the middle of an exact-length read, or any other failure with its text.
struct SessionFault {
  bool early_end = false;
  std::string text;
};

template <typename T>
using SessionResult = std::expected<T, SessionFault>;

// The client's address as the log messages write it; "unknown" when the socket
// no longer has a peer.
std::string peer_text(const asio::ip::tcp::socket& socket);

// Writes every byte and waits until the socket has taken them.
asio::awaitable<SessionResult<void>> write_all(asio::ip::tcp::socket& socket,
                                               std::span<const std::uint8_t> bytes);
asio::awaitable<SessionResult<void>> write_all(asio::ip::tcp::socket& socket, std::string_view bytes);

// Resolves host and port and connects to the first address that answers.
asio::awaitable<SessionResult<void>> connect_upstream(asio::ip::tcp::socket& upstream,
                                                      const std::string& host, std::uint16_t port);

void close_quietly(asio::ip::tcp::socket& socket);

}  // namespace vardel::gateway
