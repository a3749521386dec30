#include "shell/stdio_transport.hpp"

#include <condition_variable>
#include <cstddef>
#include <istream>
#include <mutex>
#include <ostream>
#include <utility>

#include "shell/command_json.hpp"
#include "shell/command_service.hpp"

namespace vardel::shell {

namespace {

using nlohmann::ordered_json;

ordered_json error_answer(const nlohmann::json& id, std::string text) {
  ordered_json answer;
  answer["id"] = id;
  answer["error"] = std::move(text);
  return answer;
}

std::string dump_line(const ordered_json& answer) {
  // Replace invalid UTF-8 rather than throw: an answer always goes out.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The jobs of one session still in flight on the shared pool: the session ends only
// when the last of them is over.
class InFlight {
 public:
  // Held by one job; its end, however the job ends, is the job's last touch of the session.
  class Ticket {
   public:
    explicit Ticket(InFlight& jobs) : jobs_(&jobs) {}
    Ticket(Ticket&& other) noexcept : jobs_(std::exchange(other.jobs_, nullptr)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (jobs_ != nullptr) jobs_->done();
    }

   private:
    InFlight* jobs_;
  };

  Ticket add() {
    std::lock_guard hold(lock_);
    ++count_;
    return Ticket{*this};
  }
  void wait_until_none() {
    std::unique_lock hold(lock_);
    none_left_.wait(hold, [this] { return count_ == 0; });
  }

 private:
  void done() {
    std::lock_guard hold(lock_);
    if (--count_ == 0) none_left_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable none_left_;
  std::size_t count_ = 0;
};

}  // namespace

std::string answer_request_line(CommandService& commands, std::string_view line) {
  auto request = parse_command_json(line);
  if (!request && request.error() == CommandJsonFault::too_deep) {
    return dump_line(error_answer(nullptr, std::string{kTooDeepRefusal}));
  }
  if (!request || !request->is_object()) {
    return dump_line(error_answer(nullptr, "invalid request: expected one JSON object per line"));
  }
  const auto id_at = request->find("id");
  const nlohmann::json id = id_at != request->end() ? std::move(*id_at) : nlohmann::json(nullptr);
  const auto command = request->find("cmd");
  if (command == request->end() || !command->is_string()) {
    return dump_line(error_answer(id, "invalid request: `cmd` must be a command name"));
  }
  // Moved, not copied: the request is done with once the call is decoded.
  const auto args_at = request->find("args");
  const nlohmann::json args = args_at != request->end() ? std::move(*args_at) : nlohmann::json::object();
  CommandAnswer answer = commands.run(command->get<std::string>(), args);
  if (!answer) return dump_line(error_answer(id, answer.error()));
  ordered_json ok;
  ok["id"] = id;
  ok["ok"] = std::move(*answer);
  return dump_line(ok);
}

void serve_stdio(CommandService& commands, std::istream& input, std::ostream& output) {
  std::mutex output_lock;
  InFlight in_flight;
  // Standard input comes tied to standard output: each read would first flush the
  // output, waiting for its lock while a job's answer is being written. With the
  // client still sending and not yet reading, a full output pipe then stops the
  // reading for good. Answers are flushed one by one anyway.
  std::ostream* tied = input.tie(nullptr);
  std::string line;
  while (std::getline(input, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    commands.submit_reading([&commands, &output, &output_lock, ticket = in_flight.add(), line = std::move(line)] {
      std::string answer = answer_request_line(commands, line);
      std::lock_guard lock(output_lock);
      output << answer << '\n' << std::flush;
    });
  }
  in_flight.wait_until_none();  // every job still in flight answers first
  input.tie(tied);
}

}  // namespace vardel::shell
