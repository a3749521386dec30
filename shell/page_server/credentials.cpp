/*
 * Makes the random values that guard the page and keeps the launch secrets until they are traded.
 * Making credentials is all or nothing: the first failure of the random source is returned.
 */
#include "shell/page_server/credentials.hpp"

#include "platform/secure_random.hpp"

namespace vardel::shell::page_server {

namespace {

constexpr std::size_t kRandomBytes = 32;

}  // namespace

std::expected<std::string, std::string> random_secret() {
  auto bytes = platform::secure_random_bytes(kRandomBytes);
  if (!bytes) return std::unexpected("failed to make the page's secret: " + bytes.error());
  constexpr char digits[] = "0123456789abcdef";
  std::string text;
  // Two digits per byte, with leading zeros kept (0x0a gives "0a"), so 32 bytes always make 64
  // characters.
  for (unsigned char byte : *bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

std::expected<Credentials, std::string> make_credentials() {
  auto secret = random_secret();
  if (!secret) return std::unexpected(secret.error());
  auto session = random_secret();
  if (!session) return std::unexpected(session.error());
  auto key = random_secret();
  if (!key) return std::unexpected(key.error());
  return Credentials{std::move(*secret), std::move(*session), std::move(*key)};
}

void OneTimeSecrets::add(std::string secret) {
  std::lock_guard lock(mutex_);
  // New secrets join at the back, so trimming the front drops the oldest: a 17th pushes out the
  // first.
  unspent_.push_back(std::move(secret));
  while (unspent_.size() > kLimit) unspent_.pop_front();
}

bool OneTimeSecrets::redeem(std::string_view given) {
  // The lock covers both the search and the erase, so two threads with the same secret cannot both
  // spend one entry.
  std::lock_guard lock(mutex_);
  // Every entry is compared, so the time taken says nothing about which one matched.
  auto match = unspent_.end();
  for (auto it = unspent_.begin(); it != unspent_.end(); ++it) {
    if (same_secret(given, *it)) match = it;
  }
  if (match == unspent_.end()) return false;
  unspent_.erase(match);
  return true;
}

}  // namespace vardel::shell::page_server
