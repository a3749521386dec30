/*
 * Runs the program as a child process, learns from its first output line where it listens, and
 * talks to it through curl. Both constructors end in `read_address`, which fills the address, port
 * and secret that the later requests are built from. `trade_secret` then turns the secret into the
 * cookie and key, and `call` sends that key with each command. `raw_request` goes round curl for
 * bytes that curl would not send as given. The free functions at the end take sorted or counted
 * snapshots of processes and folders, which a test can compare before and after a step.
 */
#include "tests/shell/page_server_client.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "tests/support/files.hpp"

namespace vardel::shell::testing {

namespace fs = std::filesystem;

namespace {

test_support::Process::Options command_options(const std::vector<std::string>& command, const Environment& overrides) {
  test_support::Process::Options options;
  options.argv = command;
  options.environment = environment_with(overrides);
  // `read_address` reads the child's first line from this pipe.
  options.pipe_stdout = true;
  options.terminate_gently = true;
  return options;
}

// The caller's arguments follow `--serve`, and the limit on open files is handed on as given,
// nothing included.
test_support::Process::Options serve_options(const Environment& overrides, const std::vector<std::string>& arguments,
                                             std::optional<unsigned> open_files_soft_limit) {
  std::vector<std::string> command{DESKTOP_SHELL_PROGRAM, "--serve"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  auto options = command_options(command, overrides);
  options.open_files_soft_limit = open_files_soft_limit;
  return options;
}

// Removes carriage returns as well as newlines, since a Windows program run under Wine may end its
// lines with both.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

// The child starts in the initializer list and the address is read in the body, when the other
// members exist. If that throws, the language still destroys `process_`.
ServedShell::ServedShell(const Environment& overrides, const std::vector<std::string>& arguments,
                         std::optional<unsigned> open_files_soft_limit)
    : process_(serve_options(overrides, arguments, open_files_soft_limit)) {
  read_address();
}

ServedShell::ServedShell(const std::vector<std::string>& command, const Environment& overrides)
    : process_(command_options(command, overrides)) {
  read_address();
}

void ServedShell::read_address() {
  // A program started under Wine may take a while on a busy machine.
  auto line = process_.read_line_within(std::chrono::seconds(90));
  constexpr std::string_view prefix = "Vardel page: http://127.0.0.1:";
  if (!line || !line->starts_with(prefix)) throw std::runtime_error("desktop-shell --serve printed no address");
  // The prefix check above guarantees that both cuts stay within the line.
  address_ = trimmed(*line).substr(std::string_view{"Vardel page: "}.size());
  const std::string rest = address_.substr(std::string_view{"http://127.0.0.1:"}.size());
  port_ = static_cast<std::uint16_t>(std::stoi(rest.substr(0, rest.find('/'))));
  // Six is the length of "token=". The secret runs to the end of the line, so it has to be the
  // address's last part.
  secret_ = rest.substr(rest.find("token=") + 6);
}

// curl prints head, body and, after one more newline, the status code, and this takes them apart
// again. The caller's arguments come after the defaults, so a second `--max-time` replaces the 20
// seconds. `--noproxy *` keeps proxy variables in the environment from diverting the request.
HttpAnswer ServedShell::request(const std::vector<std::string>& arguments, const std::string& path) {
  std::vector<std::string> argv{"curl", "--silent", "--max-time", "20", "--noproxy", "*", "--include",
                                "--write-out", "\n%{http_code}"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(origin() + path);
  auto finished = test_support::run_to_end(argv);
  HttpAnswer answer;
  const std::string& out = finished.out;
  // The body may contain newlines itself, so the status is sought from the end. Without an answer
  // curl writes 000, which becomes 0.
  const auto last = out.rfind('\n');
  if (last == std::string::npos) return answer;
  answer.status = std::atoi(out.c_str() + last + 1);
  const std::string message = out.substr(0, last);
  const auto blank = message.find("\r\n\r\n");
  answer.head = message.substr(0, blank);
  // Skips the four bytes of the blank line; without one, the whole message counts as head.
  if (blank != std::string::npos) answer.body = message.substr(blank + 4);
  return answer;
}

namespace {

// The value of the attribute `name="..."` after `from` in the text.
std::optional<std::string> attribute_after(const std::string& text, const std::string& from, const std::string& name) {
  const auto at = text.find(from);
  if (at == std::string::npos) return std::nullopt;
  const std::string opening = name + "=\"";
  // The search starts at the marker, so the same attribute in an earlier tag is passed over.
  const auto value = text.find(opening, at);
  if (value == std::string::npos) return std::nullopt;
  const auto start = value + opening.size();
  const auto close = text.find('"', start);
  if (close == std::string::npos) return std::nullopt;
  return text.substr(start, close - start);
}

// Header names are compared without regard to case. Lowercasing keeps the length, so a position
// found in the copy also holds in the original, from which the value is taken with its case
// intact.
std::optional<std::string> header_value(const std::string& head, std::string name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // The leading newline ties the name to the start of a line, so a longer name ending the same way
  // does not match.
  const auto at = lower.find("\n" + name + ": ");
  if (at == std::string::npos) return std::nullopt;
  // Three counts the newline, the colon and the space around the name.
  const auto start = at + name.size() + 3;
  // The last header has no line end after it, because the head was cut before the blank line. The
  // length is then huge, and `substr` stops at the end of the text.
  return head.substr(start, head.find_first_of("\r\n", start) - start);
}

}  // namespace

std::optional<std::string> key_in(const std::string& landing_page) {
  return attribute_after(landing_page, "<meta name=\"vardel-key\"", "content");
}

std::optional<std::string> posted_secret_in(const std::string& launch_page) {
  return attribute_after(launch_page, "<input type=\"hidden\" name=\"token\"", "value");
}

PageAccess ServedShell::trade_secret() {
  HttpAnswer answer = request({}, "/?token=" + secret_);
  if (answer.status != 200) throw std::runtime_error("the secret was not accepted");
  const auto cookie = header_value(answer.head, "Set-Cookie");
  if (!cookie) throw std::runtime_error("no session cookie");
  const auto key = key_in(answer.body);
  if (!key) throw std::runtime_error("no key on the landing page");
  // Cuts off Path and the other attributes, leaving the NAME=VALUE pair that a Cookie header
  // takes.
  return {cookie->substr(0, cookie->find(';')), *key};
}

// A page opened from a file sends the Origin "null", and that is what a launch page is.
HttpAnswer ServedShell::post_secret(const std::string& secret) {
  return request({"-X", "POST", "-H", "Origin: null", "--data", "token=" + secret}, "/");
}

nlohmann::json ServedShell::call(const PageAccess& access, const std::string& command, const nlohmann::json& args) {
  const nlohmann::json body{{"command", command}, {"args", args}};
  HttpAnswer answer = request({"-X", "POST", "-H", "X-Vardel-Key: " + access.key, "-H",
                               "Content-Type: application/json", "--data-binary", body.dump()},
                              "/invoke");
  // With exceptions off, an answer that is not JSON gives a discarded value instead of throwing.
  return nlohmann::json::parse(answer.body, nullptr, false);
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  // A process that ends meanwhile sets `error` and stops the loop, so the count is what was seen
  // until then, or 0 if the folder could not be opened.
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// The bytes travel as the script's first argument and are printed with `%s`, so percent signs and
// backslashes in them stay as they are. "raw" only fills the place of `$0`.
std::string ServedShell::raw_request(const std::string& bytes) {
  // Bash's /dev/tcp: the bytes exactly as given, then the first line that comes back.
  const auto finished = test_support::run_to_end({"bash", "-c",
                                                  "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_) +
                                                      " && printf '%s' \"$1\" >&3 && head -n 1 <&3",
                                                  "raw", bytes});
  return trimmed(finished.out);
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Only the folders in /proc with purely numeric names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test_support::read_file(it->path() / "stat");
    // The command name may itself contain spaces and parentheses, so the last closing one marks
    // its end.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After "(comm) ": the state, then the parent's pid.
    const std::string rest = stat.substr(close + 2);
    const auto space = rest.find(' ');
    if (space == std::string::npos) continue;
    // From "S 4321 ..." this reads the 4321 after the first space.
    if (std::atoi(rest.c_str() + space + 1) == pid) children.push_back(std::stoi(name));
  }
  // Sorted, so that two snapshots can be compared with `==`.
  std::sort(children.begin(), children.end());
  return children;
}

// The folder has to exist, or the iterator throws. Folders and sockets are listed by path alone,
// so a new empty folder shows up as a difference too.
std::string tree_contents(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      entries.push_back(entry.path().string() + "\n" + test_support::read_file(entry.path()));
    } else {
      entries.push_back(entry.path().string());
    }
  }
  // Directory iteration has no fixed order, and without sorting two equal trees could give
  // different texts.
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const auto& entry : entries) text += entry + "\n---\n";
  return text;
}

}  // namespace vardel::shell::testing
