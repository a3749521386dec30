#pragma once
// Which commands of the desktop session may still run. Every command holds a ticket
// while it runs; once the session winds down (Quit) no new one is let in, and the
// wind-down waits until the running ones gave theirs back, so that a connect in flight
// (a reconnect at start, a click just before Quit) has ended before the disconnect.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace vardel::shell {

class CommandAdmission {
 public:
  class Ticket {
   public:
    explicit Ticket(CommandAdmission& admission) : admission_(&admission) {}
    Ticket(Ticket&& other) noexcept : admission_(other.admission_) { other.admission_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket() {
      if (admission_ != nullptr) admission_->give_back();
    }

   private:
    CommandAdmission* admission_;
  };

  // A ticket, or nothing once closed.
  std::optional<Ticket> admit();
  // Lets no new command in; those that run go on.
  void close();
  bool closed() const;
  // Returns once no admitted command runs any more.
  void wait_until_idle();

 private:
  void give_back();

  mutable std::mutex lock_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace vardel::shell
