// libFuzzer target: reading a request head in arbitrary chunks, splitting it,
// checking Proxy-Authorization, rebuilding the upstream request, and the log
// texts made of the request line and the presented user name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/http_head.hpp"
#include "gateway/log_text.hpp"
#include "gateway/text.hpp"

using namespace vardel::gateway;
using namespace vardel::gateway::http;

namespace {

// One line of valid UTF-8 without any control character.
void check_log_text(const std::string& text) {
  if (!is_valid_utf8(text)) __builtin_trap();
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the size of the reads.
  const std::size_t read_size = 1 + data[0] % 64 * 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  HeadBuffer buffer;
  bool complete = false;
  for (std::size_t offset = 0; offset < input.size() && !complete; offset += read_size) {
    auto state = buffer.append(input.substr(offset, read_size));
    if (!state) return 0;
    complete = *state;
  }
  // The end is found in the read that completes it, never later or earlier.
  const auto end = buffer.bytes().find("\r\n\r\n");
  if (complete != (end != std::string::npos)) __builtin_trap();
  if (complete && end + 4 + read_size <= buffer.bytes().size()) __builtin_trap();
  check_log_text(loggable_latin1(input));
  const auto name = loggable_user_name(input);
  check_log_text(name);
  if (name.size() > logged_name_limit + logged_name_cut_mark.size()) __builtin_trap();
  if (!complete) return 0;
  auto head = parse_request_head(buffer.bytes());
  if (!head) return 0;
  if (auto credentials = read_proxy_auth(head->headers)) check_log_text(loggable_user_name(credentials->username));
  const auto rebuilt = build_upstream_request(*head);
  if (!rebuilt.starts_with(head->request_line) || !rebuilt.ends_with(head->rest)) __builtin_trap();
  return 0;
}
