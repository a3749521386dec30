#pragma once
// Who may use the page server, decided from a request's facts alone.
//
// - The Host header must name this server (127.0.0.1 or localhost with its port): a page
//   that rebinds its own DNS name to 127.0.0.1 gets nowhere.
// - An Origin header, when sent, must be this server's own.
// - The address the program prints holds a secret; the page it opens trades it for a
//   session cookie (HttpOnly, SameSite=Strict). Everything else needs that cookie.
// - A command also needs a header that a cross-site form cannot send.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardel::shell::page_server {

inline constexpr std::string_view kSecretParameter = "token";
inline constexpr std::string_view kSessionCookie = "vardel_session";
inline constexpr std::string_view kBridgeHeader = "X-Vardel-Bridge";
inline constexpr std::string_view kBridgeHeaderValue = "1";
inline constexpr std::string_view kCommandPath = "/invoke";
inline constexpr std::string_view kEventsPath = "/events";
inline constexpr std::string_view kBridgeScriptPath = "/vardel-bridge.js";
inline constexpr std::size_t kMaxCommandBody = 1024 * 1024;

// The secret of the printed address, and the session value of the cookie it is traded
// for: each the hex text of 32 random bytes, new at every start.
struct Credentials {
  std::string secret;
  std::string session;
};

// The facts of one request's head that the decision needs (absent headers are nothing).
struct RequestFacts {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> cookie;
  std::optional<std::string_view> bridge_header;
};

enum class Verdict {
  forbidden,           // 403, nothing runs
  method_not_allowed,  // 405
  trade_secret,        // the page itself, with the session cookie
  page_file,           // one of the page's files (`file`)
  bridge_script,
  events,              // the page's event stream
  command,             // one command call (the body is read next)
};

struct Decision {
  Verdict verdict;
  std::string file;  // for page_file: the page's file name ("index.html", "assets/x.js")
};

Decision decide(const RequestFacts& request, const Credentials& credentials, std::uint16_t port);

// The pieces the decision is made of.
bool host_allowed(std::string_view host, std::uint16_t port);
bool origin_allowed(std::optional<std::string_view> origin, std::uint16_t port);
std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name);
std::optional<std::string_view> query_value(std::string_view target, std::string_view name);
// Compares in time that depends on the lengths alone.
bool same_secret(std::string_view given, std::string_view expected);

// The header that sets the session cookie.
std::string session_cookie_header(const Credentials& credentials);

}  // namespace vardel::shell::page_server
