// libFuzzer target: reading a request head in arbitrary chunks, splitting it,
// checking Proxy-Authorization and rebuilding the upstream request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/http_head.hpp"

using namespace vardel::gateway::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  HeadBuffer buffer;
  bool complete = false;
  for (std::size_t offset = 0; offset < input.size() && !complete; offset += read_chunk) {
    auto state = buffer.append(input.substr(offset, read_chunk));
    if (!state) return 0;
    complete = *state;
  }
  if (!complete) return 0;
  auto head = parse_request_head(buffer.bytes());
  if (!head) return 0;
  (void)read_proxy_auth(head->headers);
  const auto rebuilt = build_upstream_request(*head);
  if (!rebuilt.starts_with(head->request_line) || !rebuilt.ends_with(head->rest)) __builtin_trap();
  return 0;
}
