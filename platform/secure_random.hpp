#pragma once
// Bytes from the operating system's random source, for secrets.
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace vardel::platform {

// `count` bytes from getrandom (Linux) or BCryptGenRandom (Windows); the error is the
// system's cause.
std::expected<std::vector<unsigned char>, std::string> secure_random_bytes(std::size_t count);

}  // namespace vardel::platform
