/*
 * Arms a timer that closes the client socket unless disarmed first, through state that the handler
 * co-owns.
 */
#include "gateway/handshake_deadline.hpp"

namespace vardel::gateway {

HandshakeDeadline::HandshakeDeadline(asio::ip::tcp::socket& client, std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>(State{&client})), timer_(client.get_executor(), limit) {
  timer_.async_wait([state = state_](const std::error_code& error) {
    if (error || state->client == nullptr) return;
    state->expired = true;
    std::error_code ignored;
    state->client->close(ignored);
  });
}

HandshakeDeadline::~HandshakeDeadline() { disarm(); }

void HandshakeDeadline::disarm() {
  if (state_->client == nullptr) return;
  // A handler already queued with success survives cancel(), so the null pointer is what keeps it
  // off the socket.
  state_->client = nullptr;
  timer_.cancel();
}

}  // namespace vardel::gateway
