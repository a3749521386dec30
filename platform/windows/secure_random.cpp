/*
 * Fills a buffer of the requested length from the system's preferred random generator, which needs
 * no algorithm handle, and on failure returns the status in hex as the error text.
 */
#include "platform/secure_random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

namespace vardel::platform {

std::expected<std::vector<unsigned char>, std::string> secure_random_bytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  const NTSTATUS status =
      BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) {
    char text[64];
    std::snprintf(text, sizeof(text), "BCryptGenRandom failed with status 0x%08lx", static_cast<unsigned long>(status));
    return std::unexpected(std::string{text});
  }
  return bytes;
}

}  // namespace vardel::platform
