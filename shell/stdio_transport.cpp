#include "shell/stdio_transport.hpp"

#include <istream>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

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
  std::vector<std::jthread> jobs;
  std::string line;
  while (std::getline(input, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    jobs.emplace_back([&state, &output, &output_lock, line] {
      std::string answer = answer_request_line(state, line);
      std::lock_guard lock(output_lock);
      output << answer << '\n' << std::flush;
    });
  }
  jobs.clear();  // joins every job still in flight
}

}  // namespace vardel::shell
