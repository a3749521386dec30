/*
 * Starts an Xvfb display and a WebKitWebDriver server in the background and drives browser
 * sessions through the WebDriver HTTP protocol. Session methods build JSON requests and pass them
 * to WebDriver::call, which runs curl, unwraps the answer's value and turns errors into
 * exceptions. Higher-level helpers such as invoke, wait_until and retype are composed from script
 * execution and the basic element commands. Element references travel as the JSON objects the
 * driver returned and can be handed back as script arguments.
 */
#include "tests/e2e/webdriver.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/ports.hpp"

namespace vardel::e2e {

namespace {


// WebDriver returns an element as an object holding its id under this fixed key; click and
// send_keys read the id from it to build their paths.
constexpr auto kElementKey = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

// Xvfb picks a free display itself and writes its number to the descriptor named by -displayfd,
// which avoids guessing one that is in use. Reading "99" and a newline from the pipe gives the
// name ":99".
VirtualDisplay::VirtualDisplay(const std::filesystem::path& log_dir) {
  std::array<int, 2> ends{};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  server_ = std::make_unique<Background>(
      std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(ends[1]), "-screen", "0", "1440x900x24",
                               "-nolisten", "tcp", "-noreset"},
      environment_with({}), (log_dir / "xvfb.log").string(), ends[1]);
  // The parent must drop its write end, or the read below would never see end of file if Xvfb
  // exits without reporting.
  close(ends[1]);
  std::string number;
  std::array<char, 32> buffer{};
  for (ssize_t n; (n = read(ends[0], buffer.data(), buffer.size())) > 0;) {
    number.append(buffer.data(), static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(ends[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
  name_ = ":" + number;
}

WebDriver::WebDriver(const std::vector<std::string>& environment, const std::filesystem::path& log_dir)
    : port_(test_support::free_port()) {
  server_ = std::make_unique<Background>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_), "--host=127.0.0.1"},
      environment, (log_dir / "webdriver.log").string());
  // Up to 200 tries with 50 ms pauses, about 10 seconds plus the time of the calls. Exceptions are
  // expected while the server is not yet listening.
  for (int attempt = 0; attempt < 200; ++attempt) {
    try {
      if (call("GET", "/status").value("ready", false)) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
  }
  throw std::runtime_error("WebKitWebDriver did not become ready");
}

// Throws std::runtime_error when curl fails or the answer is not a JSON object, and WebDriverError
// when the driver itself reports an error. wait_until relies on this difference.
nlohmann::json WebDriver::call(const std::string& method, const std::string& path,
                               const std::optional<nlohmann::json>& body, std::chrono::seconds deadline) const {
  // The -w format appends a newline and the status, so the output looks like {"value":null},
  // newline, 200. Splitting at the last newline leaves line breaks within the body intact.
  std::vector<std::string> argv{"curl", "-sS", "--max-time", std::to_string(deadline.count()), "-w", "\n%{http_code}", "-X", method};
  if (body) {
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
  // The process gets 10 seconds more than curl's own limit, so curl times out first and its
  // message reaches the exception.
  const auto done = run_to_end(argv, environment_with({}), body ? body->dump() : std::string{},
                               deadline + std::chrono::seconds{10});
  if (done.exit_code != 0) throw std::runtime_error("curl " + method + " " + path + " failed: " + done.err);
  // The last line is the HTTP status; anything but 200 is a WebDriver error.
  const auto split = done.out.find_last_of('\n');
  const auto status = split == std::string::npos ? std::string{} : done.out.substr(split + 1);
  const auto answer = nlohmann::json::parse(done.out.substr(0, split == std::string::npos ? 0 : split), nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    throw std::runtime_error("not a WebDriver answer from " + path + ": " + done.out);
  }
  const auto& value = answer.contains("value") ? answer["value"] : answer;
  if (status != "200") {
    if (!value.is_object() || !value.contains("error")) throw std::runtime_error("HTTP " + status + " from " + path);
    throw WebDriverError(value["error"].get<std::string>(), value.value("message", std::string{}));
  }
  return value;
}

Session::Session(const WebDriver& driver, const std::string& binary, const std::vector<std::string>& args)
    : driver_(driver) {
  const nlohmann::json capabilities{
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  id_ = driver_.call("POST", "/session", capabilities)["sessionId"].get<std::string>();
}

Session::~Session() {
  // Exceptions stop here because one leaving a destructor would terminate the process.
  try {
    driver_.call("DELETE", "/session/" + id_);
  } catch (const std::exception&) {
  }
}

// The script is the body of a function: it needs an explicit return and sees args as arguments[0],
// arguments[1] and so on.
nlohmann::json Session::execute(const std::string& script, const nlohmann::json& args) const {
  return driver_.call("POST", "/session/" + id_ + "/execute/sync", nlohmann::json{{"script", script}, {"args", args}});
}

nlohmann::json Session::execute_async(const std::string& script, const nlohmann::json& args) const {
  return driver_.call("POST", "/session/" + id_ + "/execute/async",
                      nlohmann::json{{"script", script}, {"args", args}});
}

// The driver appends its completion callback as the last argument. A rejected promise is reported
// as ok false with the error and its JavaScript type, so a test can examine the failure instead of
// catching an exception.
nlohmann::json Session::invoke(const std::string& command, const nlohmann::json& args) const {
  return execute_async(R"js(
    const done = arguments[arguments.length - 1];
    window.vardelBridge.invoke(arguments[0], arguments[1]).then(
      (value) => done({ ok: true, value }),
      (error) => done({ ok: false, error, type: typeof error }));
  )js",
                       nlohmann::json::array({command, args}));
}

// The condition is a JavaScript expression. A WebDriverError, such as from a script that throws
// while the page loads, counts as not yet true; other failures propagate. Pauses alone add 100 ms
// per try.
bool Session::wait_until(const std::string& condition, int tries) const {
  for (int i = 0; i < tries; ++i) {
    try {
      if (execute("return Boolean(" + condition + ");").get<bool>()) return true;
    } catch (const WebDriverError&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
  }
  return false;
}

void Session::navigate(const std::string& url) const {
  driver_.call("POST", "/session/" + id_ + "/url", nlohmann::json{{"url", url}});
}

std::string Session::url() const { return driver_.call("GET", "/session/" + id_ + "/url").get<std::string>(); }

nlohmann::json Session::window_rect() const { return driver_.call("GET", "/session/" + id_ + "/window/rect"); }

nlohmann::json Session::find(const std::string& css) const {
  return driver_.call("POST", "/session/" + id_ + "/element",
                      nlohmann::json{{"using", "css selector"}, {"value", css}});
}

void Session::click(const nlohmann::json& element) const {
  driver_.call("POST", "/session/" + id_ + "/element/" + element[kElementKey].get<std::string>() + "/click",
               nlohmann::json::object());
}

void Session::send_keys(const nlohmann::json& element, const std::string& text) const {
  driver_.call("POST", "/session/" + id_ + "/element/" + element[kElementKey].get<std::string>() + "/value",
               nlohmann::json{{"text", text}});
}

// Clicks to focus, moves to the end with the End key, sends one Backspace per unit of the current
// length, then types. For "abc" that is End, three Backspaces and the new text.
void Session::retype(const nlohmann::json& element, const std::string& text) const {
  const auto length = execute("return arguments[0].value.length;", nlohmann::json::array({element})).get<int>();
  const std::string end = "\xEE\x80\x90", backspace = "\xEE\x80\x83";
  std::string keys = end;
  for (int i = 0; i < length; ++i) keys += backspace;
  click(element);
  send_keys(element, keys + text);
}

// Takes the first button whose trimmed text equals the label. A missing scope and a missing button
// both come back as null and throw.
nlohmann::json Session::button(const std::string& scope_css, const std::string& label) const {
  const auto element = execute(
      "const scope = document.querySelector(arguments[0]);"
      "return scope && [...scope.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[1]) || null;",
      nlohmann::json::array({scope_css, label}));
  if (element.is_null()) throw std::runtime_error("no button \"" + label + "\" in " + scope_css);
  return element;
}

// A missing element gives an empty string, just as an empty one does.
std::string Session::text(const std::string& css) const {
  const auto value = execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                             nlohmann::json::array({css}));
  return value.is_string() ? value.get<std::string>() : std::string{};
}

// Later commands of this session act in the chosen frame; null returns to the top-level page.
void Session::switch_to_frame(const nlohmann::json& element_or_null) const {
  driver_.call("POST", "/session/" + id_ + "/frame", nlohmann::json{{"id", element_or_null}});
}

void Session::save_screenshot(const std::filesystem::path& file) const {
  const auto png = decode_base64(driver_.call("GET", "/session/" + id_ + "/screenshot").get<std::string>());
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << png;
}

// Collects 6 bits per character and emits a byte once 8 are pending. "TWFu" has the values 19, 22,
// 5, 46 and gives "Man"; "TQ==" gives "M", with the 4 leftover bits dropped. Old high bits shift
// out of the unsigned buffer without harm, since only the lowest pending bits are read.
std::string decode_base64(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    if (value < 0) continue;  // padding and line breaks
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace vardel::e2e
