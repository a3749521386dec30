/*
 * Works out the host:port texts shown for a share. A specific host is used as it stands, while a
 * wildcard host is replaced by loopback and the address of the outgoing interface. That address
 * comes from a route probe, which ShareAddressList runs on first need and then remembers,
 * including when it found nothing.
 */
#include "runtime/snapshot/share_addresses.hpp"

#include <algorithm>
#include <exception>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace vardel::runtime {

namespace {
// Connecting a UDP socket only selects the route; no datagram leaves.
constexpr const char* kProbeAddress = "1.1.1.1";
constexpr unsigned short kProbePort = 53;

bool on_every_interface(std::string_view host) { return host == "0.0.0.0" || host == "::"; }
}  // namespace

std::vector<std::string> merge_share_addresses(std::string_view host, std::uint16_t port,
                                               const std::optional<std::string>& outgoing_address) {
  std::string suffix = ":" + std::to_string(port);
  if (!on_every_interface(host)) return {std::string(host) + suffix};
  std::vector<std::string> addresses{"127.0.0.1" + suffix};
  if (outgoing_address) {
    std::string outgoing = *outgoing_address + suffix;
    // The outgoing address can be loopback itself, which must not be listed twice.
    if (std::find(addresses.begin(), addresses.end(), outgoing) == addresses.end()) {
      addresses.push_back(std::move(outgoing));
      std::sort(addresses.begin(), addresses.end());
    }
  }
  return addresses;
}

namespace {
std::optional<std::string> outgoing_interface_address_or_throw() {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  asio::error_code error;
  socket.open(asio::ip::udp::v4(), error);
  // Port 0 lets the system pick a free port. Each step runs only if the one before left no error,
  // so the single check below covers all three.
  if (!error) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), error);
  if (!error) {
    socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4(kProbeAddress), kProbePort), error);
  }
  if (error) return std::nullopt;
  // Connecting made the system choose a source address for the route, and that is what the socket
  // now reports as its local end.
  auto local = socket.local_endpoint(error);
  if (error) return std::nullopt;
  return local.address().to_string();
}
}  // namespace

std::optional<std::string> outgoing_interface_address() {
  // Asio's constructors throw when the process is out of descriptors; the probe then
  // simply finds nothing.
  try {
    return outgoing_interface_address_or_throw();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> share_addresses(std::string_view host, std::uint16_t port) {
  return ShareAddressList{}.addresses(host, port);
}

std::vector<std::string> ShareAddressList::addresses(std::string_view host, std::uint16_t port) {
  if (!on_every_interface(host)) return merge_share_addresses(host, port, std::nullopt);
  // The outer optional says whether the probe ran, the inner one whether it found an address. A
  // failed probe is therefore not repeated for the next share.
  if (!outgoing_) outgoing_ = probe_();
  return merge_share_addresses(host, port, *outgoing_);
}

}  // namespace vardel::runtime
