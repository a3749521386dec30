/*
 * Compacts the unread handshake bytes before a read and hands over what is left at the end.
 */
#include "gateway/handshake_buffer.hpp"

#include <algorithm>

namespace vardel::gateway::socks5 {

std::span<std::uint8_t> HandshakeBuffer::space() {
  if (begin_ > 0) {
    // The ranges may overlap; std::copy permits that because the destination begins before the
    // source.
    std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(begin_), bytes_.begin() + static_cast<std::ptrdiff_t>(end_),
              bytes_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  return {bytes_.data() + end_, capacity - end_};
}

std::vector<std::uint8_t> HandshakeBuffer::take_unread() {
  const auto rest = unread();
  std::vector<std::uint8_t> out(rest.begin(), rest.end());
  begin_ = end_ = 0;
  return out;
}

}  // namespace vardel::gateway::socks5
