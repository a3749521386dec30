/*
 * Encodes and decodes SOCKS5 messages held in memory, without any input or output of its own. The
 * parsers read through a Cursor from the front of a span and answer the message with the number of
 * bytes it took, leaving later bytes to the caller. parse_client_handshake uses those sizes to
 * chain greeting, credentials and request. Input that stops short is reported as incomplete and
 * malformed input as another fault, so the order of the checks decides which one the caller sees.
 */
#include "gateway/socks5_codec.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "gateway/text.hpp"

namespace vardel::gateway::socks5 {

bool offers_username_password(std::span<const std::uint8_t> methods) {
  return std::ranges::find(methods, method_username_password) != methods.end();
}

// A client that offers both no-auth and username/password gets the latter; one that offers no-auth
// alone gets method_none_acceptable.
std::array<std::uint8_t, 2> method_choice(std::span<const std::uint8_t> methods) {
  return {version, offers_username_password(methods) ? method_username_password
                                                     : method_none_acceptable};
}

std::string method_list_text(std::span<const std::uint8_t> methods) {
  if (methods.empty()) return "(none)";
  std::string text;
  for (const auto method : methods) {
    if (!text.empty()) text += ',';
    switch (method) {
      case method_no_auth: text += "no-auth"; break;
      case method_gssapi: text += "gssapi"; break;
      case method_username_password: text += "username/password"; break;
      default: text += fmt::format("0x{:02x}", method);
    }
  }
  return text;
}

std::array<std::uint8_t, 2> auth_status(bool accepted) {
  return {auth_version, static_cast<std::uint8_t>(accepted ? 0 : 1)};
}

std::array<std::uint8_t, 10> error_reply(std::uint8_t code) {
  return {version, code, 0, atyp_ipv4, 0, 0, 0, 0, 0, 0};
}

bool is_upstream_no_auth_choice(std::span<const std::uint8_t, 2> choice) {
  return choice[0] == version && choice[1] == method_no_auth;
}

std::expected<AddressForm, std::string> address_form(std::uint8_t atyp) {
  switch (atyp) {
    case atyp_ipv4: return AddressForm::ipv4;
    case atyp_domain: return AddressForm::domain;
    case atyp_ipv6: return AddressForm::ipv6;
    default: return std::unexpected("unsupported address type");
  }
}

// How many bytes to read first. For a domain that is only the length byte, which tells take_target
// how much follows.
std::size_t fixed_address_size(AddressForm form) {
  switch (form) {
    case AddressForm::ipv4: return 4;
    case AddressForm::ipv6: return 16;
    case AddressForm::domain: return 1;
  }
  return 0;
}

std::string ipv4_text(std::span<const std::uint8_t, 4> b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string ipv6_text(std::span<const std::uint8_t, 16> bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8u) | bytes[2 * i + 1];
  // Looks for the longest run of zero groups; the strict comparison below keeps the first of equal
  // runs. The groups 1 0 0 2 0 0 0 3 give start 4 and length 3, written as 1:0:0:2::3.
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j;
  }
  // A single zero group is written as 0, not shortened.
  if (best_length < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment adds the last step past the run.
      i += best_length - 1;
      continue;
    }
    // The "::" already separates, so no colon follows it. A run at the front gives ::1, and eight
    // zero groups give just "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[static_cast<std::size_t>(i)]);
  }
  return out;
}

// Expects the address as it stands in the message, so a domain starts with its length byte: 3,
// 'a', '.', 'b' has size 4 = 1 + 3 and gives a.b. A length that does not fit the form, too long or
// too short, ends at the last return.
std::expected<std::string, std::string> address_text(std::uint8_t atyp,
                                                     std::span<const std::uint8_t> address) {
  auto form = address_form(atyp);
  if (!form) return std::unexpected(form.error());
  switch (*form) {
    case AddressForm::ipv4:
      if (address.size() != 4) break;
      return ipv4_text(address.first<4>());
    case AddressForm::ipv6:
      if (address.size() != 16) break;
      return ipv6_text(address.first<16>());
    case AddressForm::domain: {
      if (address.empty() || address.size() != 1u + address[0]) break;
      std::string name(address.begin() + 1, address.end());
      if (!is_valid_utf8(name)) return std::unexpected("invalid utf-8 in domain name");
      return name;
    }
  }
  return std::unexpected("truncated address");
}

// The high byte comes first: 0x1F 0x90 is 31 * 256 + 144 = 8080.
std::uint16_t port_value(std::span<const std::uint8_t, 2> port) {
  return static_cast<std::uint16_t>((port[0] << 8) | port[1]);
}

// Checks nothing: address must already have the form that atyp names, with the length byte in
// front of a domain, as take_target stores it.
Bytes upstream_request(std::uint8_t atyp, std::span<const std::uint8_t> address,
                       std::span<const std::uint8_t, 2> port) {
  Bytes out{version, command_connect, 0, atyp};
  out.insert(out.end(), address.begin(), address.end());
  out.insert(out.end(), port.begin(), port.end());
  return out;
}

namespace {

// Takes exact-length pieces from the front of a buffer.
class Cursor {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the cursor and the parts it hands out.
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::span<const std::uint8_t>, HandshakeError> take(std::size_t n) {
    // offset_ never passes the size, so this subtraction cannot wrap. A take that fails leaves
    // offset_ where it was, and a take of 0 gives an empty part.
    if (bytes_.size() - offset_ < n) {
      return std::unexpected(HandshakeError{HandshakeFault::incomplete, "early end"});
    }
    auto part = bytes_.subspan(offset_, n);
    offset_ += n;
    return part;
  }
  std::size_t taken() const { return offset_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

HandshakeError failure(std::string text) { return {HandshakeFault::failure, std::move(text)}; }

// The address after ATYP and the two port bytes, as reading field by field
// meets them: the domain's text is checked before its port is read.
std::expected<Target, HandshakeError> take_target(Cursor& in, std::uint8_t atyp) {
  Target out;
  out.atyp = atyp;
  auto form = address_form(atyp);
  if (!form) return std::unexpected(failure(form.error()));
  auto first = in.take(fixed_address_size(*form));
  if (!first) return std::unexpected(first.error());
  // For a domain this stores the length byte too, which address_text checks and upstream_request
  // sends on.
  out.address.assign(first->begin(), first->end());
  if (*form == AddressForm::domain) {
    auto name = in.take((*first)[0]);
    if (!name) return std::unexpected(name.error());
    out.address.insert(out.address.end(), name->begin(), name->end());
  }
  // A bad name is therefore a failure even when the port bytes have not arrived, not an incomplete
  // message.
  auto host = address_text(atyp, out.address);
  if (!host) return std::unexpected(failure(host.error()));
  out.host = std::move(*host);
  auto port = in.take(2);
  if (!port) return std::unexpected(port.error());
  std::ranges::copy(*port, out.port.begin());
  return out;
}

// One length byte and then that many bytes, so a field holds at most 255. The length byte itself
// is not kept.
std::expected<std::string, HandshakeError> take_utf8_field(Cursor& in) {
  auto length = in.take(1);
  if (!length) return std::unexpected(length.error());
  auto text = in.take((*length)[0]);
  if (!text) return std::unexpected(text.error());
  std::string field(text->begin(), text->end());
  if (!is_valid_utf8(field)) return std::unexpected(failure("invalid utf-8 in credentials"));
  return field;
}

template <typename Message>
ParseResult<Message> parsed(Message message, const Cursor& in) {
  // The size is read here, so this must come after the message's last take.
  return Parsed<Message>{std::move(message), in.taken()};
}

}  // namespace

ParseResult<Greeting> parse_greeting(std::span<const std::uint8_t> bytes) {
  Cursor in(bytes);
  auto head = in.take(2);
  if (!head) return std::unexpected(head.error());
  if ((*head)[0] != version) return std::unexpected(failure("expected socks5"));
  // A count of 1 makes the greeting 3 bytes long. A count of 0 gives an empty list, which is no
  // error at this point.
  auto methods = in.take((*head)[1]);
  if (!methods) return std::unexpected(methods.error());
  return parsed(Greeting{{methods->begin(), methods->end()}}, in);
}

ParseResult<Credentials> parse_credentials(std::span<const std::uint8_t> bytes) {
  Cursor in(bytes);
  // Taken alone, so that a wrong version is reported from the first byte on. A name of 4 bytes and
  // a password of 6 take 1 + 1 + 4 + 1 + 6 = 13 bytes.
  auto sub_version = in.take(1);
  if (!sub_version) return std::unexpected(sub_version.error());
  if ((*sub_version)[0] != auth_version) return std::unexpected(failure("unsupported auth version"));
  auto username = take_utf8_field(in);
  if (!username) return std::unexpected(username.error());
  auto password = take_utf8_field(in);
  if (!password) return std::unexpected(password.error());
  return parsed(Credentials{std::move(*username), std::move(*password)}, in);
}

ParseResult<Target> parse_request(std::span<const std::uint8_t> bytes) {
  Cursor in(bytes);
  auto head = in.take(4);
  if (!head) return std::unexpected(head.error());
  // A wrong version or command is bad_request, apart from the failure that a bad address type
  // gives. The third byte is not checked. An IPv4 request takes 4 + 4 + 2 = 10 bytes.
  if ((*head)[0] != version || (*head)[1] != command_connect) {
    return std::unexpected(HandshakeError{HandshakeFault::bad_request, {}});
  }
  auto target = take_target(in, (*head)[3]);
  if (!target) return std::unexpected(target.error());
  return parsed(std::move(*target), in);
}

// A choice other than no-auth is a parsed message with the value false; the only error is input
// shorter than two bytes.
ParseResult<bool> parse_upstream_choice(std::span<const std::uint8_t> bytes) {
  Cursor in(bytes);
  auto choice = in.take(2);
  if (!choice) return std::unexpected(choice.error());
  return parsed(is_upstream_no_auth_choice(choice->first<2>()), in);
}

ParseResult<Reply> parse_reply(std::span<const std::uint8_t> bytes) {
  Cursor in(bytes);
  auto head = in.take(4);
  if (!head) return std::unexpected(head.error());
  if ((*head)[0] != version) return std::unexpected(failure("invalid upstream socks reply"));
  auto bound = take_target(in, (*head)[3]);
  if (!bound) return std::unexpected(bound.error());
  // Cut after the port, so bytes that follow the reply in the same buffer stay out of the copy.
  // The reply code is handed on without being judged.
  const auto whole = bytes.first(in.taken());
  return parsed(Reply{(*head)[1], Bytes(whole.begin(), whole.end())}, in);
}

std::expected<ClientHandshake, HandshakeError> parse_client_handshake(std::span<const std::uint8_t> bytes) {
  ClientHandshake out;
  auto greeting = parse_greeting(bytes);
  if (!greeting) return std::unexpected(greeting.error());
  out.methods = std::move(greeting->message.methods);
  // Checked before the credentials are looked for: otherwise a client that offers no password
  // method and sends nothing more would look merely incomplete.
  if (!offers_username_password(out.methods)) {
    return std::unexpected(HandshakeError{HandshakeFault::no_acceptable_method, {}});
  }
  out.size = greeting->size;
  auto credentials = parse_credentials(bytes.subspan(out.size));
  if (!credentials) return std::unexpected(credentials.error());
  out.username = std::move(credentials->message.username);
  out.password = std::move(credentials->message.password);
  // The running total is where the next message starts: a greeting of 3 and credentials of 13 put
  // the request at offset 16, and a request of 10 ends the handshake at 26.
  out.size += credentials->size;
  auto request = parse_request(bytes.subspan(out.size));
  if (!request) return std::unexpected(request.error());
  // parse_request lets no other command through, so the constant is what the client sent.
  out.command = command_connect;
  out.atyp = request->message.atyp;
  out.address = std::move(request->message.address);
  out.port = request->message.port;
  out.host = std::move(request->message.host);
  out.size += request->size;
  return out;
}

}  // namespace vardel::gateway::socks5
