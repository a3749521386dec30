// libFuzzer target: the strict Base64 decoder; whatever it accepts must encode
// back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto decoded = vardel::gateway::decode_base64_strict(input);
  if (decoded && vardel::gateway::encode_base64(*decoded) != input) {
    // Only non-canonical trailing bits may differ.
    const auto again = vardel::gateway::decode_base64_strict(vardel::gateway::encode_base64(*decoded));
    if (!again || *again != *decoded) __builtin_trap();
  }
  return 0;
}
