#include "store/rules.hpp"

#include <algorithm>
#include <cstdint>

#include "common/ascii_case.hpp"

namespace vardel::store {

namespace {

constexpr std::size_t kDerivedPeerIdLimit = 80;
constexpr std::uint32_t kFoldedBatchBytes = 65536;

bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 sequence at `i`; malformed bytes count as one non-space character.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return c;
}

void trim_trailing_hyphens(std::string& text) {
  while (!text.empty() && text.back() == '-') text.pop_back();
}

}  // namespace

std::string slugify(std::string_view text) {
  std::string result;
  bool in_separator = false;
  for (char raw : text) {
    auto c = static_cast<unsigned char>(common::ascii_lower(raw));
    if (is_ascii_alnum(c)) {
      result.push_back(static_cast<char>(c));
      in_separator = false;
      continue;
    }
    // A multi-byte character is several separator bytes in a row: still one run.
    if (!in_separator && !result.empty()) result.push_back('-');
    in_separator = true;
  }
  trim_trailing_hyphens(result);
  return result;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_unicode_space(next_code_point(text, i))) return false;
  }
  return true;
}

void normalize_profile(ClientProfile& profile) {
  if (std::string slug = slugify(profile.helper_peer_id); !slug.empty()) {
    profile.helper_peer_id = std::move(slug);
  } else {
    std::string base = slugify(profile.id);
    if (base.empty()) base = "profile";
    std::string derived = "vardel-desktop-" + base;
    if (derived.size() > kDerivedPeerIdLimit) {
      derived.resize(kDerivedPeerIdLimit);  // the slug is ASCII, so bytes are characters
      trim_trailing_hyphens(derived);
    }
    profile.helper_peer_id = std::move(derived);
  }
  if (profile.http_port == 0) profile.http_port = kDefaultHttpPort;
  if (profile.socks_port == 0) profile.socks_port = kDefaultSocksPort;
  if (profile.max_batch_bytes == kFoldedBatchBytes) profile.max_batch_bytes = 0;
  if (profile.data_upload_max_batch_bytes == kFoldedBatchBytes) profile.data_upload_max_batch_bytes = 0;
}

std::optional<std::string> validate_profile(const ClientProfile& profile) {
  if (is_blank(profile.id)) return "profile id is required";
  if (is_blank(profile.name)) return "profile name is required";
  if (is_blank(profile.broker_base_url)) return "broker url is required";
  if (is_blank(profile.client_token)) return "client token is required";
  return std::nullopt;
}

namespace {
// Share ids become parts of file names ("share-" + id + ".json"). Records move
// between machines, so an id must make a file name on Windows as well: none of the
// characters Windows refuses in one.
bool is_safe_file_name_part(std::string_view id) {
  if (id.find("..") != std::string_view::npos) return false;
  constexpr std::string_view kRefused = "/\\:<>\"|?*";
  return std::none_of(id.begin(), id.end(), [&](char raw) {
    auto c = static_cast<unsigned char>(raw);
    return c < 0x20 || c == 0x7F || kRefused.find(raw) != std::string_view::npos;
  });
}

// SOCKS5 carries each credential behind a one-byte length.
constexpr std::size_t kSocksCredentialMaxBytes = 255;

// Credentials that the share's protocol cannot carry, so that no client could
// ever be let in.
std::optional<std::string> credentials_problem(const SharedProxy& share) {
  if (share.protocol == ShareProtocol::http) {
    // Basic authentication splits user name and password at the first colon.
    if (share.username.find(':') != std::string::npos) return "http share user name must not contain a colon";
    return std::nullopt;
  }
  if (share.username.size() > kSocksCredentialMaxBytes) return "socks share user name must be at most 255 bytes";
  if (share.password.size() > kSocksCredentialMaxBytes) return "socks share password must be at most 255 bytes";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_share(const SharedProxy& share) {
  if (is_blank(share.id)) return "share id is required";
  if (!is_safe_file_name_part(share.id)) return "share id contains characters that cannot be used in a file name";
  if (is_blank(share.name)) return "share name is required";
  if (is_blank(share.listen_host)) return "share host is required";
  if (share.listen_port == 0) return "share port must be greater than zero";
  if (is_blank(share.username) || is_blank(share.password)) return "share credentials are required";
  return credentials_problem(share);
}

void reconcile_selection(PersistedSettings& settings, std::span<const ClientProfile> profiles) {
  if (settings.selected_profile_id) {
    const auto& selected = *settings.selected_profile_id;
    if (std::any_of(profiles.begin(), profiles.end(), [&](const ClientProfile& p) { return p.id == selected; })) {
      return;
    }
  }
  if (profiles.empty()) {
    settings.selected_profile_id.reset();
  } else {
    settings.selected_profile_id = profiles.front().id;
  }
}

}  // namespace vardel::store
