#include "shell/stdio_transport.hpp"

#include <atomic>
#include <istream>
#include <list>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>

#include "shell/app_state.hpp"
#include "shell/commands.hpp"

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

// The jobs in flight, one thread each. Only the reading thread starts and joins them;
// a job only raises its own flag when it has answered. Finished jobs are joined
// before the next one starts, so a long session holds the threads of the jobs that
// are still running, not of every request it ever served.
class Jobs {
 public:
  Jobs() = default;
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;
  ~Jobs() { join_all(); }

  template <class Work>
  void start(Work work) {
    reap_finished();
    auto& job = jobs_.emplace_back();
    try {
      job.thread = std::thread([&done = job.done, work]() mutable {
        work();
        done.store(true, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      // No thread to be had (the system's limit): answer on this thread instead.
      jobs_.pop_back();
      work();
    }
  }

  void join_all() {
    for (auto& job : jobs_) {
      if (job.thread.joinable()) job.thread.join();
    }
    jobs_.clear();
  }

 private:
  struct Job {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void reap_finished() {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->done.load(std::memory_order_acquire)) {
        it->thread.join();
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::list<Job> jobs_;  // stable addresses: each thread holds a reference to its flag
};

}  // namespace

std::string answer_request_line(AppState& state, std::string_view line) {
  nlohmann::json request = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded() || !request.is_object()) {
    return dump_line(error_answer(nullptr, "invalid request: expected one JSON object per line"));
  }
  const nlohmann::json id = request.contains("id") ? request["id"] : nlohmann::json(nullptr);
  if (!request.contains("cmd") || !request["cmd"].is_string()) {
    return dump_line(error_answer(id, "invalid request: `cmd` must be a command name"));
  }
  const nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
  CommandAnswer answer = invoke_command(state, request["cmd"].get<std::string>(), args);
  if (!answer) return dump_line(error_answer(id, answer.error()));
  ordered_json ok;
  ok["id"] = id;
  ok["ok"] = std::move(*answer);
  return dump_line(ok);
}

void serve_stdio(AppState& state, std::istream& input, std::ostream& output) {
  std::mutex output_lock;
  Jobs jobs;
  std::string line;
  while (std::getline(input, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    jobs.start([&state, &output, &output_lock, line] {
      std::string answer = answer_request_line(state, line);
      std::lock_guard lock(output_lock);
      output << answer << '\n' << std::flush;
    });
  }
  jobs.join_all();  // every job still in flight answers first
}

}  // namespace vardel::shell
