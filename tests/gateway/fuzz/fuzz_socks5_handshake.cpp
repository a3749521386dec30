// libFuzzer target: the SOCKS5 handshake as the session reads it. The input is
// fed through the session's buffer in reads of a size taken from its first byte,
// and each message is taken by the same parser, in the same order, as the
// session takes it. Whatever the split, the outcome must equal parsing the
// whole input at once, and the bytes after the request must remain unread.
// The upstream's reply parser gets the same input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "gateway/handshake_buffer.hpp"
#include "gateway/socks5_codec.hpp"

using namespace vardel::gateway::socks5;

namespace {

class ChunkedStream {
 public:
  ChunkedStream(std::span<const std::uint8_t> input, std::size_t read_size) : input_(input), read_size_(read_size) {}
  // One read into the buffer; false at the end of the stream.
  bool read_into(HandshakeBuffer& buffer) {
    if (offset_ == input_.size()) return false;
    const auto space = buffer.space();
    if (space.empty()) __builtin_trap();  // a message longer than the buffer cannot exist
    const std::size_t count = std::min({read_size_, space.size(), input_.size() - offset_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(offset_), count, space.begin());
    buffer.commit(count);
    offset_ += count;
    return true;
  }
  std::size_t offset() const { return offset_; }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t read_size_;
  std::size_t offset_ = 0;
};

template <typename Message>
std::expected<Message, HandshakeError> read_message(ChunkedStream& stream, HandshakeBuffer& buffer,
                                                    Parser<Message> parse) {
  while (true) {
    auto message = take_message(buffer, parse);
    if (message || message.error().fault != HandshakeFault::incomplete || !stream.read_into(buffer)) return message;
  }
}

void same_fault(const HandshakeError& chunked, const std::expected<ClientHandshake, HandshakeError>& whole) {
  if (whole || whole.error().fault != chunked.fault || whole.error().text != chunked.text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t read_size = 1 + data[0] % 64;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const auto whole = parse_client_handshake(input);

  ChunkedStream stream(input, read_size);
  HandshakeBuffer buffer;
  auto greeting = read_message(stream, buffer, &parse_greeting);
  if (!greeting) return same_fault(greeting.error(), whole), 0;
  if (!offers_username_password(greeting->methods)) {
    if (whole || whole.error().fault != HandshakeFault::no_acceptable_method) __builtin_trap();
    return 0;
  }
  auto credentials = read_message(stream, buffer, &parse_credentials);
  if (!credentials) return same_fault(credentials.error(), whole), 0;
  auto request = read_message(stream, buffer, &parse_request);
  if (!request) return same_fault(request.error(), whole), 0;
  if (!whole || whole->username != credentials->username || whole->password != credentials->password ||
      whole->address != request->address || whole->port != request->port || whole->host != request->host) {
    __builtin_trap();
  }
  // Everything after the request is still there, to be handed to the relay.
  const auto rest = buffer.take_unread();
  if (stream.offset() - rest.size() != whole->size) __builtin_trap();
  if (!std::equal(rest.begin(), rest.end(), input.begin() + static_cast<std::ptrdiff_t>(whole->size))) {
    __builtin_trap();
  }
  // A parsed request is passed on unchanged.
  const auto upstream = upstream_request(request->atyp, request->address, request->port);
  if (upstream.size() != 4 + request->address.size() + 2) __builtin_trap();

  if (const auto reply = parse_reply(input); reply && reply->message.bytes.size() != reply->size) __builtin_trap();
  return 0;
}
