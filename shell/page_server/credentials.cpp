#include "shell/page_server/credentials.hpp"

#include "platform/secure_random.hpp"

namespace vardel::shell::page_server {

namespace {

constexpr std::size_t kRandomBytes = 32;

std::expected<std::string, std::string> random_hex() {
  auto bytes = platform::secure_random_bytes(kRandomBytes);
  if (!bytes) return std::unexpected("failed to make the page's secret: " + bytes.error());
  constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : *bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

}  // namespace

std::expected<Credentials, std::string> make_credentials() {
  auto secret = random_hex();
  if (!secret) return std::unexpected(secret.error());
  auto session = random_hex();
  if (!session) return std::unexpected(session.error());
  return Credentials{std::move(*secret), std::move(*session)};
}

}  // namespace vardel::shell::page_server
