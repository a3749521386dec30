#pragma once
// The test hosts of the far namespace, served from this test process on sockets made
// inside that namespace:
//   - an HTTP origin that answers "origin saw " + the client's address (and, for
//     "/bytes/N", N bytes), and remembers who connected;
//   - a broker, on its address and on the one it moves to: an HTTP CONNECT proxy whose
//     connections onward leave from the address it was reached on, and which resolves
//     a target given by name by asking the DNS responder from there;
//   - a DNS responder, over UDP and TCP, that answers an A question with the address set for the name
//     (1 s TTL), or else with the origin's address (60 s TTL);
//   - a UDP echo.
#include <cstdint>
#include <memory>
#include <ostream>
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
  // The addresses the broker's clients came from, in order.
  std::vector<std::string> broker_peers() const;
  // The CONNECT targets the broker was asked for, in order.
  std::vector<std::string> broker_targets() const;
  struct DnsQuestion {
    std::string name;
    std::string asker;  // the address the question came from
    bool operator==(const DnsQuestion&) const = default;
    friend void PrintTo(const DnsQuestion& question, std::ostream* out) {
      *out << question.name << " from " << question.asker;
    }
  };
  // The questions the DNS responder was asked, in order.
  std::vector<DnsQuestion> dns_questions() const;
  // From now on A questions for the name are answered with this address.
  void answer_name(const std::string& name, const std::string& address);

  static std::string body_for(const std::string& peer) { return "origin saw " + peer + "\n"; }

  struct State;  // the sockets and what they saw, shared with the serving thread

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vardel::engine_testing
