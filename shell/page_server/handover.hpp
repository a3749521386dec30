#pragma once
// The channel through which a second start on the same data root hands its link to the
// page server that runs there, which only its user can open: a Unix socket in the
// runtime folder on Linux; on Windows a named pipe with a random name, which a private
// file in the runtime folder names. One line goes in (the link, or nothing), "ok" comes
// back.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

namespace vardel::shell::page_server {

inline constexpr const char* kHandoverSocket = "page-server.sock";
inline constexpr const char* kHandoverPipeFile = "page-server.pipe";

// Hands the link to the server of this runtime folder. False when none answers there.
bool hand_over(const std::filesystem::path& runtime_dir, const std::optional<std::string>& link);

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
