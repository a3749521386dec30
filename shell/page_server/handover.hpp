#pragma once
// The channel through which a second start on the same data root hands its link to the
// page server that runs there, which only its user can open: a Unix socket in the
// runtime folder on Linux; on Windows a named pipe with a random name, which a private
// file in the runtime folder names. One line goes in (the link, or nothing); "ok" comes
// back, or "refused: " and why (a link over 64 KiB). Both ends give up on a peer that
// does not answer in time.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

namespace vardel::shell::page_server {

inline constexpr const char* kHandoverSocket = "page-server.sock";
inline constexpr const char* kHandoverPipeFile = "page-server.pipe";

inline constexpr std::size_t kHandoverLinkLimit = 64 * 1024;
inline constexpr std::string_view kHandoverTaken = "ok";
inline constexpr std::string_view kHandoverRefused = "refused: ";
inline constexpr std::string_view kLinkTooLong = "the link is longer than 64 KiB";
// How long a start waits to reach the server, then for each of sending its line and
// reading the reply; and how long the server waits for a start's line.
inline constexpr auto kHandoverConnectPatience = std::chrono::milliseconds(2000);
inline constexpr auto kHandoverPatience = std::chrono::seconds(5);

// Hands the link to the server of this runtime folder: true once it took it; false when
// none answers there in time. The error is the server's refusal:
// "the desktop-shell running on this data root refused the link: " + why.
std::expected<bool, std::string> hand_over(const std::filesystem::path& runtime_dir,
                                           const std::optional<std::string>& link);

// What a server's reply line means, as hand_over() answers.
std::expected<bool, std::string> handover_reply_meaning(std::string_view reply);

// Called on the io_context's thread for every start that handed over (its link, or nothing).
using HandoverListener = std::function<void(std::optional<std::string> link)>;

class HandoverChannel {
 public:
  // Replaces the socket or pipe file an earlier run left (call only while holding the data
  // root's lock).
  // The error is "failed to open the hand-over channel " + path + ": " + cause.
  static std::expected<std::unique_ptr<HandoverChannel>, std::string> open(boost::asio::io_context& io,
                                                                           const std::filesystem::path& runtime_dir,
                                                                           HandoverListener listener);
  ~HandoverChannel();  // closes and removes the socket
  HandoverChannel(const HandoverChannel&) = delete;
  HandoverChannel& operator=(const HandoverChannel&) = delete;

  struct Impl;

 private:
  explicit HandoverChannel(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vardel::shell::page_server
