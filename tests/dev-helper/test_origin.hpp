#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace vardel::dev_helper::testing_support {

// A small HTTP origin on 127.0.0.1 and ::1 for the proxy tests. It answers
// every request with "origin saw " + the request line and closes; it keeps
// every request head it received.
class TestOrigin {
 public:
  TestOrigin();
  ~TestOrigin();
  TestOrigin(const TestOrigin&) = delete;
  TestOrigin& operator=(const TestOrigin&) = delete;

  std::uint16_t port_v4() const { return port_v4_; }
  std::uint16_t port_v6() const { return port_v6_; }
  std::vector<std::string> received_heads() const;

  static std::string body_for(std::string_view request_line) { return "origin saw " + std::string(request_line); }

 private:
  void remember(std::string head);

  asio::io_context io_;
  asio::ip::tcp::acceptor v4_;
  asio::ip::tcp::acceptor v6_;
  std::uint16_t port_v4_ = 0;
  std::uint16_t port_v6_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace vardel::dev_helper::testing_support
