/*
 * Judges a request from its head alone and returns a Decision, without touching a socket or
 * keeping state. decide runs its checks in a fixed order: Host first, then Origin, a secret in the
 * address, the key for commands, events and renewal, and last the cookie for the page's files. The
 * small functions around it pick values out of headers and queries as views into the caller's
 * text, so that text must outlive them.
 */
#include "shell/page_server/page_access.hpp"

#include <string>

#include "common/ascii_case.hpp"

namespace vardel::shell::page_server {

namespace {

// The colon is part of the suffix, so with port 80 localhost:8080 fails. The rest must match
// whole: x.localhost:80 fails too.
bool names_this_server(std::string_view authority, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (!authority.ends_with(suffix)) return false;
  const std::string_view name = authority.substr(0, authority.size() - suffix.size());
  return name == "127.0.0.1" || common::equals_ignoring_ascii_case(name, "localhost");
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool host_allowed(std::string_view host, std::uint16_t port) { return names_this_server(host, port); }

bool origin_allowed(std::optional<std::string_view> origin, std::uint16_t port) {
  // Browsers leave Origin out of ordinary navigation, so a missing one cannot be refused here.
  if (!origin) return true;
  constexpr std::string_view scheme = "http://";
  if (!origin->starts_with(scheme)) return false;
  return names_this_server(origin->substr(scheme.size()), port);
}

bool cookie_holds(std::string_view cookie_header, std::string_view name, std::string_view expected) {
  bool held = false;
  while (!cookie_header.empty()) {
    const auto end = cookie_header.find(';');
    const std::string_view pair = trim(cookie_header.substr(0, end));
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      // The comparison stands before held, so it runs for each cookie of that name. With n=x; n=y
      // and y expected, held goes from false to true.
      held = same_secret(pair.substr(equals + 1), expected) || held;
    }
    if (end == std::string_view::npos) break;
    cookie_header.remove_prefix(end + 1);
  }
  return held;
}

std::optional<std::string_view> form_value(std::string_view form, std::string_view name) {
  while (!form.empty()) {
    const auto end = form.find('&');
    const std::string_view pair = form.substr(0, end);
    const auto equals = pair.find('=');
    // The first match wins, and a name without an equals sign counts as present but empty: a&token
    // gives an empty value for token.
    if (pair.substr(0, equals) == name) return equals == std::string_view::npos ? "" : pair.substr(equals + 1);
    if (end == std::string_view::npos) break;
    form.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> query_value(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  const std::string_view query = target.substr(question + 1);
  return form_value(query.substr(0, query.find('#')), name);
}

bool same_secret(std::string_view given, std::string_view expected) {
  // An empty expected value never matches, so a credential that was not filled in admits nobody.
  if (given.size() != expected.size() || expected.empty()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Differing bits stay set in difference, and the loop has no early exit to show where the
    // first mismatch was.
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

std::string session_cookie_name(std::uint16_t port) {
  return std::string{kSessionCookiePrefix} + std::to_string(port);
}

std::string session_cookie_header(const Credentials& credentials, std::uint16_t port) {
  return session_cookie_name(port) + "=" + credentials.session + "; Path=/; HttpOnly; SameSite=Strict";
}

Decision decide(const RequestFacts& request, const Credentials& credentials, std::uint16_t port) {
  if (request.repeated_host) return {Verdict::bad_request, {}};
  if (!request.host || !host_allowed(*request.host, port)) return {Verdict::forbidden, {}};

  const std::string_view path = path_of(request.target);
  const bool get = request.method == "GET";
  const bool page_path = path == "/" || path == "/index.html";
  // This comes before the general Origin check, which would refuse null. The secret is in the
  // body, unread so far, so the verdict only sends the caller on to read it.
  if (request.method == "POST" && page_path) {
    // A launch page's form, sent from its file (an opaque origin, "null").
    if (request.origin != "null" && !origin_allowed(request.origin, port)) return {Verdict::forbidden, {}};
    return {Verdict::trade_posted_secret, {}};
  }
  if (!origin_allowed(request.origin, port)) return {Verdict::forbidden, {}};
  if (const auto secret = query_value(request.target, kSecretParameter); secret && page_path) {
    if (!get) return {Verdict::method_not_allowed, {}};
    return {same_secret(*secret, credentials.secret) ? Verdict::trade_secret : Verdict::forbidden, {}};
  }

  if (path == kCommandPath || path == kEventsPath || path == kRenewPath) {
    // The key is checked before the method, so a request without it gets 403 whatever its method.
    if (!request.key || !same_secret(*request.key, credentials.key)) return {Verdict::forbidden, {}};
    const bool post = request.method == "POST";
    if (path == kCommandPath) return {post ? Verdict::command : Verdict::method_not_allowed, {}};
    if (path == kRenewPath) return {post ? Verdict::renew_cookie : Verdict::method_not_allowed, {}};
    return {get ? Verdict::events : Verdict::method_not_allowed, {}};
  }
  if (path == kBridgeScriptPath) return {get ? Verdict::bridge_script : Verdict::method_not_allowed, {}};

  if (!request.cookie || !cookie_holds(*request.cookie, session_cookie_name(port), credentials.session)) {
    // Only a GET of the page itself gets the page that renews the cookie; other files get a plain
    // 403.
    return {get && page_path ? Verdict::page_refused : Verdict::forbidden, {}};
  }
  if (!get) return {Verdict::method_not_allowed, {}};
  if (path == "/") return {Verdict::page_file, "index.html"};
  return {Verdict::page_file, std::string{path.substr(1)}};
}

}  // namespace vardel::shell::page_server
