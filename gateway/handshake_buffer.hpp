#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "gateway/socks5_codec.hpp"

namespace vardel::gateway::socks5 {

// What one side of a handshake has sent and the parsers have not yet taken. A
// read fills it with whatever has arrived, so one read may carry several
// messages, and bytes that follow the last message (a client that starts
// talking before it has the reply) stay here for the relay.
class HandshakeBuffer {
 public:
  // More than the longest message: credentials of 255 + 255 bytes.
  static constexpr std::size_t capacity = 1024;

  std::span<const std::uint8_t> unread() const { return {bytes_.data() + begin_, end_ - begin_}; }
  // Room for the next read, behind the unread bytes (moved to the front first).
  std::span<std::uint8_t> space();
  void commit(std::size_t count) { end_ += count; }
  void consume(std::size_t count) { begin_ += count; }
  // The unread bytes, handed on; the buffer is empty afterwards.
  std::vector<std::uint8_t> take_unread();

 private:
  std::array<std::uint8_t, capacity> bytes_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

template <typename Message>
using Parser = ParseResult<Message> (*)(std::span<const std::uint8_t>);

// The next message from the front of the buffer, consumed; the fault incomplete
// (nothing consumed) while more bytes are needed.
template <typename Message>
std::expected<Message, HandshakeError> take_message(HandshakeBuffer& buffer, Parser<Message> parse) {
  auto parsed = parse(buffer.unread());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  buffer.consume(parsed->size);
  return std::move(parsed->message);
}

}  // namespace vardel::gateway::socks5
