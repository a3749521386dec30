#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vardel::gateway {

// Decodes standard Base64 (RFC 4648 alphabet, "=" padding, length a multiple of
// four). Any character outside the alphabet or misplaced padding is an error.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text);

std::string encode_base64(std::string_view bytes);

}  // namespace vardel::gateway
