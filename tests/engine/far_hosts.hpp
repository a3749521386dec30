#pragma once
// The test hosts of the far namespace, served from this test process on sockets made
// inside that namespace:
//   - an HTTP origin that answers "origin saw " + the client's address (and, for
//     "/bytes/N", N bytes), and remembers who connected;
//   - a broker: an HTTP CONNECT proxy whose connections onward leave from its own
//     address;
//   - a DNS responder that answers every A question with the origin's address;
//   - a UDP echo.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vardel::engine_testing {

inline constexpr std::uint16_t kOriginPort = 80;
inline constexpr std::uint16_t kBrokerPort = 3128;
inline constexpr std::uint16_t kEchoPort = 7;

class FarHosts {
 public:
  explicit FarHosts(const std::string& far_namespace);
  FarHosts(const FarHosts&) = delete;
  FarHosts& operator=(const FarHosts&) = delete;
  ~FarHosts();

  // The client addresses the origin saw, in order.
  std::vector<std::string> origin_peers() const;
  // The CONNECT targets the broker was asked for, in order.
  std::vector<std::string> broker_targets() const;
  // The names the DNS responder was asked for.
  std::vector<std::string> dns_questions() const;

  static std::string body_for(const std::string& peer) { return "origin saw " + peer + "\n"; }

  struct State;  // the sockets and what they saw, shared with the serving thread

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vardel::engine_testing
