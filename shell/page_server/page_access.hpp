#pragma once
// Who may use the page server, decided from a request's facts alone.
//
// - The Host header must name this server (127.0.0.1 or localhost with its port): a page
//   that rebinds its own DNS name to 127.0.0.1 gets nowhere. A request with two Host
//   headers is malformed (400).
// - An Origin header, when sent, must be this server's own.
// - Cookies are shared by every port of a host, so a cookie only ever carries the page's
//   files, which hold nothing secret. The right to run a command, or to read the page's
//   event stream, is the key: handed to a page once, in the answer to a traded secret,
//   kept in the page's sessionStorage (which no other origin can read) and sent in a
//   header that a cross-site form cannot send. The key also renews the cookie, which a
//   page on another port can overwrite: the page that is refused its files for want of
//   the cookie renews it with its key and loads again.
// - Secrets: the printed address's, good for the whole run (a GET of the address); and
//   one of its own in every launch file, posted by the launch page and good once (the
//   store of those is in credentials.hpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardel::shell::page_server {

inline constexpr std::string_view kSecretParameter = "token";
inline constexpr std::string_view kSessionCookiePrefix = "vardel_session_";
inline constexpr std::string_view kKeyHeader = "X-Vardel-Key";
inline constexpr std::string_view kCommandPath = "/invoke";
inline constexpr std::string_view kEventsPath = "/events";
inline constexpr std::string_view kBridgeScriptPath = "/vardel-bridge.js";
inline constexpr std::string_view kRenewPath = "/session";
inline constexpr std::size_t kMaxCommandBody = 1024 * 1024;

// The run's secrets and key: each the hex text of 32 random bytes, new at every start.
struct Credentials {
  std::string secret;   // in the printed address
  std::string session;  // the value of the cookie that carries the page's files
  std::string key;      // the commands' key
};

// The facts of one request's head that the decision needs (absent headers are nothing).
struct RequestFacts {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> cookie;
  std::optional<std::string_view> key;
  bool repeated_host = false;
};

enum class Verdict {
  bad_request,         // 400, nothing runs
  forbidden,           // 403, nothing runs
  method_not_allowed,  // 405
  trade_secret,        // the printed address: the landing page, with the key and the cookie
  trade_posted_secret, // a launch page's form: the body holds a one-time secret (read next)
  page_file,           // one of the page's files (`file`)
  page_refused,        // 403 for the page itself: the page that renews the cookie with its key
  renew_cookie,        // the cookie again, for the key
  bridge_script,       // holds nothing secret, and the refused page needs it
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
// Whether any cookie of that name in the header holds `expected` (a name may come more
// than once: a page on another port can add its own with a narrower path).
bool cookie_holds(std::string_view cookie_header, std::string_view name, std::string_view expected);
std::optional<std::string_view> query_value(std::string_view target, std::string_view name);
// A value of an application/x-www-form-urlencoded body (taken as it is, undecoded).
std::optional<std::string_view> form_value(std::string_view form, std::string_view name);
// Compares in time that depends on the lengths alone.
bool same_secret(std::string_view given, std::string_view expected);

// The cookie's name: one per server, so that two servers in one browser keep theirs.
std::string session_cookie_name(std::uint16_t port);
// The header that sets it.
std::string session_cookie_header(const Credentials& credentials, std::uint16_t port);

}  // namespace vardel::shell::page_server
