/*
 * Both ends of the Windows hand-over. The server side creates a pipe under a random name, records
 * that name in the runtime folder, and runs one thread that serves starts one after another and
 * posts their links to the io_context. A later start reads the recorded name, connects, writes one
 * line and waits for the reply. The stop event is what ends the thread when the channel is
 * destroyed.
 */
#include "shell/page_server/handover.hpp"

#include <windows.h>

#include <fstream>
#include <thread>

#include <boost/asio/post.hpp>

#include "common/quiet_removal.hpp"
#include "platform/environment.hpp"
#include "platform/private_file.hpp"
#include "platform/secure_random.hpp"
#include "platform/windows/text.hpp"
#include "platform/windows/user_pipe.hpp"

namespace vardel::shell::page_server {

namespace net = boost::asio;
namespace windows = platform::windows;

namespace {


// A missing, unreadable or empty file counts as no server, and hand_over() then answers false.
std::optional<std::wstring> recorded_pipe_name(const std::filesystem::path& runtime_dir) {
  std::ifstream in(runtime_dir / kHandoverPipeFile, std::ios::binary);
  std::string name;
  if (!in || !std::getline(in, name) || name.empty()) return std::nullopt;
  return windows::widen(name);
}

std::expected<std::string, std::string> fresh_pipe_name() {
  auto bytes = platform::secure_random_bytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  constexpr char digits[] = "0123456789abcdef";
  std::string name = "app.vardel.desktop-page-";
  for (unsigned char byte : *bytes) {
    name.push_back(digits[byte >> 4]);
    name.push_back(digits[byte & 0x0f]);
  }
  return name;
}

}  // namespace

std::expected<bool, std::string> hand_over(const std::filesystem::path& runtime_dir,
                                           const std::optional<std::string>& link) {
  const auto name = recorded_pipe_name(runtime_dir);
  if (!name) return false;
  auto pipe = windows::open_user_pipe(*name, kHandoverConnectPatience);
  if (!pipe) return false;
  std::string line = link.value_or("");
  // The line end marks the end of the message, so one inside the link would cut it short: "a", a
  // newline and "b" travel as "ab". No link is sent as a bare newline, which serve_start() turns
  // back into nothing; an empty link therefore arrives as no link.
  std::erase_if(line, [](char c) { return c == '\n' || c == '\r'; });
  line.push_back('\n');
  if (!windows::write_all(pipe->get(), line, kHandoverPatience)) return false;
  const auto reply = windows::read_line(pipe->get(), kHandoverLinkLimit, kHandoverPatience);
  if (!reply) return false;
  return handover_reply_meaning(*reply);
}

// One thread waits for starts on the pipe and hands each link to the io_context.
struct HandoverChannel::Impl {
  Impl(net::io_context& io, std::filesystem::path name_file, std::wstring name, HandoverListener listener)
      : io(io), name_file(std::move(name_file)), name(std::move(name)), listener(std::move(listener)) {}
  // Held by reference, so the io_context must outlive the channel and its thread.
  net::io_context& io;
  std::filesystem::path name_file;
  std::wstring name;
  HandoverListener listener;
  // A manual-reset event, unset at first. Once set it stays set, so each later wait of the thread
  // sees it too; an auto-reset event would be used up by the first.
  windows::Handle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::thread waiter;

  void serve(windows::Handle instance) {
    while (instance) {
      const bool client = windows::await_client(instance.get(), stop.get());
      // No client can mean a stop as well as a start that left, so the event itself is asked,
      // without waiting.
      if (WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0) return;
      // The next start may come while this one is served. A client that left before it
      // was served is passed over.
      auto next = windows::create_user_pipe(name, false);
      if (client) serve_start(instance.get());
      DisconnectNamedPipe(instance.get());
      // An empty handle ends the loop, and with it the thread, when the next instance could not be
      // created.
      instance = next ? std::move(*next) : windows::Handle{};
    }
  }

  void serve_start(HANDLE pipe) {
    auto line = windows::read_bounded_line(pipe, kHandoverLinkLimit, kHandoverPatience, stop.get());
    if (!line && line.error() == windows::LineFailure::too_long) {
      // The start learns why (the line has been read to its end: a pipe's writer waits
      // for its reader).
      const std::string refusal = std::string{kHandoverRefused} + std::string{kLinkTooLong} + "\n";
      windows::write_all(pipe, refusal, kHandoverPatience, stop.get());
      return;
    }
    // A start whose line did not come gets no reply; the pipe is simply disconnected.
    if (!line) return;
    std::optional<std::string> link;
    if (!line->empty()) link = std::move(*line);
    // The task carries its own copy of the listener, because it runs on another thread and
    // possibly after this channel is gone. The reply follows the post, so "ok" means that the link
    // is queued, not that the listener has run.
    net::post(io, [listener = listener, link = std::move(link)]() mutable { listener(std::move(link)); });
    windows::write_all(pipe, std::string{kHandoverTaken} + "\n", kHandoverPatience, stop.get());
  }
};

HandoverChannel::HandoverChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HandoverChannel::~HandoverChannel() {
  // The order matters: the event wakes the thread, the join waits until it has stopped using Impl,
  // and only then may Impl go.
  SetEvent(impl_->stop.get());
  if (impl_->waiter.joinable()) impl_->waiter.join();
  common::remove_ignoring_failure(impl_->name_file);
}

std::expected<std::unique_ptr<HandoverChannel>, std::string> HandoverChannel::open(
    net::io_context& io, const std::filesystem::path& runtime_dir, HandoverListener listener) {
  const auto name_file = runtime_dir / kHandoverPipeFile;
  auto failed = [&name_file](const std::string& cause) {
    return std::unexpected("failed to open the hand-over channel " + platform::display_path(name_file) + ": " + cause);
  };
  // The old name goes first, so that a failure further down leaves no stale name for a start to
  // find.
  common::remove_ignoring_failure(name_file);
  auto name = fresh_pipe_name();
  if (!name) return failed(name.error());
  auto first = windows::create_user_pipe(windows::widen(*name), true);
  if (!first) return failed(first.error());
  // Written only once the pipe exists, so a start that reads the name finds a pipe behind it.
  if (auto written = platform::write_private_file(name_file, *name + "\n"); !written) return failed(written.error());
  auto impl = std::make_shared<Impl>(io, name_file, windows::widen(*name), std::move(listener));
  // The thread gets a plain pointer and does not keep Impl alive; the join in the destructor makes
  // that sound.
  impl->waiter = std::thread([impl = impl.get(), first = std::move(*first)]() mutable { impl->serve(std::move(first)); });
  return std::unique_ptr<HandoverChannel>(new HandoverChannel(std::move(impl)));
}

}  // namespace vardel::shell::page_server
