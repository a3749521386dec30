// Policy routing over rtnetlink (see rtnetlink(7)): one request at a time on a socket
// of its own, answers read to their end.
#include "platform/routing.hpp"

#include <linux/fib_rules.h>
#include <sys/capability.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "platform/linux/descriptor.hpp"

namespace vardel::platform {
namespace {

// The kernel's errno as text. Callers below compare this text to recognise a particular errno, so
// a failed exchange must pass it on without a prefix.
std::string cause(int error) { return std::generic_category().message(error); }

// Changing routing takes CAP_NET_ADMIN. A program that holds it only in its permitted
// set (kept there for the tunnel engine) raises it into the calling thread's effective
// set for one change, and puts the set back after.
class EffectiveNetAdmin {
 public:
  // Reports nothing when the right is not permitted or cannot be raised: raised_ stays false, and
  // the request that follows brings back the kernel's own refusal.
  EffectiveNetAdmin() {
    cap_t caps = cap_get_proc();
    if (caps == nullptr) return;
    cap_flag_value_t permitted = CAP_CLEAR;
    cap_flag_value_t effective = CAP_CLEAR;
    cap_get_flag(caps, CAP_NET_ADMIN, CAP_PERMITTED, &permitted);
    cap_get_flag(caps, CAP_NET_ADMIN, CAP_EFFECTIVE, &effective);
    // When the capability is already effective there is nothing to raise, and raised_ stays false
    // so that the destructor does not take away a right the thread had before.
    if (permitted == CAP_SET && effective == CAP_CLEAR) {
      const cap_value_t net_admin[] = {CAP_NET_ADMIN};
      raised_ = cap_set_flag(caps, CAP_EFFECTIVE, 1, net_admin, CAP_SET) == 0 && cap_set_proc(caps) == 0;
    }
    cap_free(caps);
  }
  // Reads the set afresh and clears this one flag, rather than putting back a saved copy, so other
  // capability changes made in between survive.
  ~EffectiveNetAdmin() {
    if (!raised_) return;
    cap_t caps = cap_get_proc();
    if (caps == nullptr) return;
    const cap_value_t net_admin[] = {CAP_NET_ADMIN};
    if (cap_set_flag(caps, CAP_EFFECTIVE, 1, net_admin, CAP_CLEAR) == 0) (void)cap_set_proc(caps);
    cap_free(caps);
  }
  EffectiveNetAdmin(const EffectiveNetAdmin&) = delete;
  EffectiveNetAdmin& operator=(const EffectiveNetAdmin&) = delete;

 private:
  bool raised_ = false;
};

// A request being built: the header, the family header, then attributes.
class Request {
 public:
  Request(std::uint16_t type, std::uint16_t flags) {
    // header() points into bytes_, so the room must exist before the first field is set.
    bytes_.resize(NLMSG_HDRLEN);
    header().nlmsg_type = type;
    header().nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    header().nlmsg_seq = 1;
    header().nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
  }
  // Takes a complete message over as it is, old header included; the caller must then set the
  // type, flags, sequence number and port id itself.
  explicit Request(std::string bytes) : bytes_(std::move(bytes)) {}

  template <typename Body>
  void body(const Body& value) {
    append(&value, sizeof value);
  }
  // rta_len counts the attribute header and the payload but not the padding. The name "tun0" with
  // its NUL is 5 bytes, so rta_len is 4 + 5 = 9, and append pads the message by 3 bytes to the
  // next multiple of 4.
  void attribute(std::uint16_t type, const void* data, std::size_t length) {
    rtattr attr{};
    attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    attr.rta_type = type;
    append(&attr, sizeof attr);
    append(data, length);
  }
  // The reference is good only until the next append, which may move the bytes.
  nlmsghdr& header() { return *reinterpret_cast<nlmsghdr*>(bytes_.data()); }
  const std::string& bytes() const { return bytes_; }

 private:
  // Pads after each piece so that the next one starts aligned, and keeps nlmsg_len equal to the
  // bytes built so far. The message can therefore be sent after any append.
  void append(const void* data, std::size_t length) {
    bytes_.append(static_cast<const char*>(data), length);
    bytes_.resize(NLMSG_ALIGN(bytes_.size()), '\0');
    header().nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
  }
  std::string bytes_;
};

using MessageHandler = std::function<void(const nlmsghdr&)>;

// Sends the request and reads its answers: every message of a dump up to its end, or
// the acknowledgement. An error answer is the error's cause.
std::expected<void, std::string> exchange(Request& request, const MessageHandler& on_message = {}) {
  // A new socket for each request means no answers of an earlier one can be waiting on it, which
  // is why every request can carry sequence number 1.
  Descriptor socket_fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (socket_fd.get() < 0) return std::unexpected("rtnetlink socket: " + cause(errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const std::string& out = request.bytes();
  if (::sendto(socket_fd.get(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected("rtnetlink send: " + cause(errno));
  }
  // NLM_F_DUMP is two bits together, so a plain non-zero test would also take a request with just
  // one of them for a dump.
  const bool dump = (request.header().nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    ssize_t got = ::recv(socket_fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("rtnetlink receive: " + cause(errno));
    }
    // One datagram can hold several messages. NLMSG_NEXT counts this number down, so it has to be
    // a signed variable of its own.
    auto remaining = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_type == NLMSG_DONE) return {};
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* answer = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        // An acknowledgement is an error message with code 0. Real errors come negated: -2 is
        // turned back into 2, ENOENT.
        if (answer->error == 0) return {};
        return std::unexpected(cause(-answer->error));
      }
      if (on_message) on_message(*message);
      // A request that is no dump gets a single answer and no NLMSG_DONE, so another recv would
      // block.
      if (!dump) return {};
    }
  }
}

// The attributes after a family header of the given size.
template <typename Visit>
void each_attribute(const nlmsghdr& message, std::size_t family_header, Visit visit) {
  // What is left after both headers. With the 12-byte rtmsg, NLMSG_LENGTH gives 16 + 12 = 28, so a
  // message of 52 bytes has 24 bytes of attributes.
  auto length = static_cast<int>(message.nlmsg_len - NLMSG_LENGTH(family_header));
  const auto* attr = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(&message)) +
                                                     NLMSG_ALIGN(family_header));
  for (; RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) visit(*attr);
}

std::uint32_t u32_of(const rtattr& attr) {
  std::uint32_t value = 0;
  std::memcpy(&value, RTA_DATA(&attr), sizeof value);
  return value;
}

std::uint8_t family_code(AddressFamily family) { return family == AddressFamily::ipv4 ? AF_INET : AF_INET6; }

// The route dump of both families, each message as it came.
std::expected<std::vector<std::string>, std::string> table_routes(std::uint32_t table) {
  // The request names no table, so the answer covers all of them and the handler picks out the
  // wanted one.
  Request request(RTM_GETROUTE, NLM_F_DUMP);
  rtmsg header{};
  header.rtm_family = AF_UNSPEC;
  request.body(header);
  std::vector<std::string> routes;
  auto done = exchange(request, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWROUTE) return;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&message));
    // The header has a single byte for the table, so a number such as 1000 does not fit there.
    // RTA_TABLE holds the full 32 bits and wins when present.
    std::uint32_t its_table = route->rtm_table;
    each_attribute(message, sizeof(rtmsg), [&](const rtattr& attr) {
      if (attr.rta_type == RTA_TABLE) its_table = u32_of(attr);
    });
    // Copied whole, since exchange reuses its buffer for the next datagram and flush_route_table
    // sends these bytes back.
    if (its_table == table) routes.emplace_back(reinterpret_cast<const char*>(&message), message.nlmsg_len);
  });
  if (!done) return std::unexpected("failed to list the routes: " + done.error());
  return routes;
}

}  // namespace

std::expected<LinkState, std::string> link_state(std::string_view name) {
  Request request(RTM_GETLINK, 0);
  ifinfomsg header{};
  header.ifi_family = AF_UNSPEC;
  request.body(header);
  const std::string text(name);
  // The extra byte sends the terminating NUL along with the name.
  request.attribute(IFLA_IFNAME, text.c_str(), text.size() + 1);
  LinkState state = LinkState::absent;
  auto done = exchange(request, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWLINK) return;
    const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(&message));
    // IFF_UP is the administrative state; a link without carrier can still be up.
    state = (link->ifi_flags & IFF_UP) != 0 ? LinkState::up : LinkState::down;
  });
  if (!done) {
    // A link that does not exist is an answer here, not a failure.
    if (done.error() == cause(ENODEV)) return LinkState::absent;
    return std::unexpected("failed to look up the link " + text + ": " + done.error());
  }
  return state;
}

std::expected<std::vector<RoutingRule>, std::string> routing_rules() {
  std::vector<RoutingRule> rules;
  // One dump for each family, so the IPv4 rules come before the IPv6 ones in the result.
  for (AddressFamily family : {AddressFamily::ipv4, AddressFamily::ipv6}) {
    Request request(RTM_GETRULE, NLM_F_DUMP);
    fib_rule_hdr header{};
    header.family = family_code(family);
    request.body(header);
    auto done = exchange(request, [&](const nlmsghdr& message) {
      if (message.nlmsg_type != RTM_NEWRULE) return;
      const auto* rule_header = static_cast<const fib_rule_hdr*>(NLMSG_DATA(&message));
      RoutingRule rule;
      rule.family = rule_header->family == AF_INET6 ? AddressFamily::ipv6 : AddressFamily::ipv4;
      std::uint32_t table = rule_header->table;
      each_attribute(message, sizeof(fib_rule_hdr), [&](const rtattr& attr) {
        if (attr.rta_type == FRA_PRIORITY) rule.priority = u32_of(attr);
        if (attr.rta_type == FRA_TABLE) table = u32_of(attr);
        if (attr.rta_type == FRA_IFNAME) rule.input_interface = static_cast<const char*>(RTA_DATA(&attr));
      });
      // Rules with another action, such as unreachable, look up no table, so their table field
      // keeps its default.
      if (rule_header->action == FR_ACT_TO_TBL) rule.table = table;
      rules.push_back(std::move(rule));
    });
    if (!done) return std::unexpected("failed to list the ip rules: " + done.error());
  }
  return rules;
}

std::expected<void, std::string> delete_rules_at(AddressFamily family, std::uint32_t priority) {
  // Held until the function returns, so it covers every request of the loop.
  const EffectiveNetAdmin right;
  // Each request deletes the first rule of that priority; a handful is all there are.
  for (int attempt = 0; attempt < 256; ++attempt) {
    Request request(RTM_DELRULE, NLM_F_ACK);
    fib_rule_hdr header{};
    header.family = family_code(family);
    request.body(header);
    request.attribute(FRA_PRIORITY, &priority, sizeof priority);
    auto done = exchange(request);
    if (!done) {
      // The usual way out: the kernel finds no further rule of this priority. A priority that had
      // no rules to begin with ends here too, as success.
      if (done.error() == cause(ENOENT)) return {};
      return std::unexpected("failed to delete the ip rule " + std::to_string(priority) + ": " + done.error());
    }
  }
  return {};
}

std::expected<std::size_t, std::string> routes_in_table(std::uint32_t table) {
  auto routes = table_routes(table);
  if (!routes) return std::unexpected(routes.error());
  return routes->size();
}

std::expected<void, std::string> flush_route_table(std::uint32_t table) {
  auto routes = table_routes(table);
  if (!routes) return std::unexpected(routes.error());
  // Raised only now because listing the routes needs no right; just the deletions do.
  const EffectiveNetAdmin right;
  for (std::string& route : *routes) {
    // The route as the dump gave it, asked back as a deletion.
    Request request(std::move(route));
    // The header still describes a dump answer. Type and flags turn it into a request, and
    // NLM_F_ACK makes the kernel answer, without which exchange would wait for ever on success.
    request.header().nlmsg_type = RTM_DELROUTE;
    request.header().nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header().nlmsg_seq = 1;
    request.header().nlmsg_pid = 0;
    auto done = exchange(request);
    // ESRCH means the route went away after the dump, which is the wanted result. Any other error
    // stops here and leaves the remaining routes in place.
    if (!done && done.error() != cause(ESRCH)) {
      return std::unexpected("failed to delete a route of table " + std::to_string(table) + ": " + done.error());
    }
  }
  return {};
}

}  // namespace vardel::platform
