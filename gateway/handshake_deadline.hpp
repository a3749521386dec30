#pragma once

#include <chrono>
#include <memory>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace vardel::gateway {

// How long a client has, from its accept, to finish authenticating.
inline constexpr auto handshake_time_limit = std::chrono::seconds(60);

// Closes a client connection that has not finished authenticating in time, so
// that a peer without the password cannot hold a descriptor for ever. Whatever
// the session was waiting for on that connection then fails. Relays are never
// timed: the session disarms the deadline once the client is authenticated.
class HandshakeDeadline {
 public:
  HandshakeDeadline(asio::ip::tcp::socket& client, std::chrono::steady_clock::duration limit);
  ~HandshakeDeadline();
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

  void disarm();
  // True once the deadline has closed the connection.
  bool expired() const { return state_->expired; }

 private:
  // Shared with the timer's handler, which may run after this object is gone.
  struct State {
    asio::ip::tcp::socket* client;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

}  // namespace vardel::gateway
