#pragma once
// The command table over standard input and output, for scripts, tests and machines
// without a display. One JSON request per line:
//   {"id": 1, "cmd": "save_profile", "args": {...}}
// and one JSON line per answer, in the order the answers are ready:
//   {"id": 1, "ok": SNAPSHOT}   or   {"id": 1, "error": "TEXT"}
// Every request runs as one job of the command service, as calls from the window do, so
// a slow request holds up no other while workers are free.
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vardel::shell {

class CommandService;

// The answer line for one request line (without the line break). A line that is not
// a JSON object with a "cmd" text answers an error; its "id" is echoed when present.
std::string answer_request_line(CommandService& commands, std::string_view line);

// Serves requests until the input ends and every job in flight has answered. The
// reading goes on while jobs run: requests wait in the pool's queue, not in the input.
void serve_stdio(CommandService& commands, std::istream& input, std::ostream& output);

}  // namespace vardel::shell
