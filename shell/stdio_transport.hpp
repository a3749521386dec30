#pragma once
// The command table over standard input and output, for scripts, tests and machines
// without a display. One JSON request per line:
//   {"id": 1, "cmd": "save_profile", "args": {...}}
// and one JSON line per answer, in the order the answers are ready:
//   {"id": 1, "ok": SNAPSHOT}   or   {"id": 1, "error": "TEXT"}
// Every request runs as its own job on its own thread, as calls from the window do;
// the threads of finished jobs are joined as the session goes on.
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vardel::shell {

struct AppState;

// The answer line for one request line (without the line break). A line that is not
// a JSON object with a "cmd" text answers an error; its "id" is echoed when present.
std::string answer_request_line(AppState& state, std::string_view line);

// Serves requests until the input ends and every job in flight has answered.
void serve_stdio(AppState& state, std::istream& input, std::ostream& output);

}  // namespace vardel::shell
