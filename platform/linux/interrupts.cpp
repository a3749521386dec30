/*
 * Turns SIGINT or SIGTERM into a single call of a handler on an ordinary thread. The signal
 * handler only writes a byte to a pipe; a waiting thread polls that pipe beside a second one that
 * tells it to stop. Destroying the returned watch puts the earlier signal actions back and ends
 * the thread.
 */
#include "platform/interrupts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/linux/descriptor.hpp"

namespace vardel::platform {

namespace {

// The handler writes one byte here; a thread waits for it.
int interrupt_pipe_input = -1;

// Keeps to write, which is async-signal-safe, and puts errno back because the signal may land
// between a failed call and its errno check.
void note_interrupt(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(interrupt_pipe_input, &byte, 1);
  errno = saved;
}

class SignalWatch final : public InterruptWatch {
 public:
  SignalWatch(Descriptor read_end, Descriptor write_end, Descriptor stop_read, Descriptor stop_write,
              std::function<void()> handler, struct sigaction previous_int, struct sigaction previous_term)
      : read_end_(std::move(read_end)),
        write_end_(std::move(write_end)),
        stop_read_(std::move(stop_read)),
        stop_write_(std::move(stop_write)),
        previous_int_(previous_int),
        previous_term_(previous_term) {
    waiter_ = std::thread([this, handler = std::move(handler)] {
      pollfd waiting[] = {{read_end_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      // SA_RESTART does not restart poll, so EINTR is retried here.
      while (::poll(waiting, 2, -1) < 0 && errno == EINTR) {
      }
      // Runs on the waiter thread, so the handler must not destroy the watch: join would wait for
      // itself.
      if ((waiting[0].revents & POLLIN) != 0) handler();
    });
  }
  ~SignalWatch() override {
    ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(stop_write_.get(), &byte, 1);
    waiter_.join();
    interrupt_pipe_input = -1;
  }

 private:
  Descriptor read_end_, write_end_, stop_read_, stop_write_;
  struct sigaction previous_int_, previous_term_;
  std::thread waiter_;
};

}  // namespace

std::expected<std::unique_ptr<InterruptWatch>, std::string> on_interrupt(std::function<void()> handler) {
  int signal_pipe[2];
  int stop_pipe[2];
  // Non-blocking, so a full pipe cannot stall the signal handler.
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(std::string{std::strerror(errno)});
  Descriptor read_end(signal_pipe[0]), write_end(signal_pipe[1]);
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string{std::strerror(errno)});
  Descriptor stop_read(stop_pipe[0]), stop_write(stop_pipe[1]);
  // Set before sigaction: a signal that comes before the waiter starts leaves its byte in the
  // pipe, where poll finds it.
  interrupt_pipe_input = write_end.get();
  struct sigaction action{};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous_int{}, previous_term{};
  ::sigaction(SIGINT, &action, &previous_int);
  ::sigaction(SIGTERM, &action, &previous_term);
  return std::make_unique<SignalWatch>(std::move(read_end), std::move(write_end), std::move(stop_read),
                                       std::move(stop_write), std::move(handler), previous_int, previous_term);
}

}  // namespace vardel::platform
