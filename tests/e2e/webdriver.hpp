#pragma once
// A virtual X display, WebKitWebDriver, and a W3C WebDriver session spoken as
// plain HTTP JSON calls (through curl) to the driver.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/process.hpp"

namespace vardel::e2e {

// Xvfb on a free display number; "DISPLAY" value in name().
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::filesystem::path& log_dir);
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<Background> server_;
  std::string name_;
};

struct WebDriverError : std::runtime_error {
  WebDriverError(std::string code, const std::string& message)
      : std::runtime_error(code + ": " + message), code(std::move(code)) {}
  std::string code;
};

class WebDriver {
 public:
  // Starts WebKitWebDriver; the programs it launches inherit `environment`.
  WebDriver(const std::vector<std::string>& environment, const std::filesystem::path& log_dir);
  // One HTTP call; answers the "value" member or throws WebDriverError.
  nlohmann::json call(const std::string& method, const std::string& path,
                      const std::optional<nlohmann::json>& body = std::nullopt,
                      std::chrono::seconds deadline = std::chrono::seconds{120}) const;

 private:
  int port_ = 0;
  std::unique_ptr<Background> server_;
};

class Session {
 public:
  Session(const WebDriver& driver, const std::string& binary, const std::vector<std::string>& args);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array()) const;
  // The script ends by calling arguments[arguments.length - 1](result).
  nlohmann::json execute_async(const std::string& script,
                               const nlohmann::json& args = nlohmann::json::array()) const;
  // Awaits window.vardelBridge.invoke(command, args) in the current frame:
  // {"ok":true,"value":...} or {"ok":false,"error":<what it rejected with>}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) const;
  // Re-evaluates `condition` (a JS expression) until it is truthy; false after `tries` rounds.
  bool wait_until(const std::string& condition, int tries = 100) const;

  void navigate(const std::string& url) const;
  std::string url() const;
  nlohmann::json window_rect() const;
  nlohmann::json find(const std::string& css) const;  // element reference
  void click(const nlohmann::json& element) const;
  void send_keys(const nlohmann::json& element, const std::string& text) const;
  // Replaces an input's text the way a user does: End, Backspace over it, type.
  void retype(const nlohmann::json& element, const std::string& text) const;
  // The button inside `scope_css` whose visible text is exactly `label`.
  nlohmann::json button(const std::string& scope_css, const std::string& label) const;
  std::string text(const std::string& css) const;
  void switch_to_frame(const nlohmann::json& element_or_null) const;
  void save_screenshot(const std::filesystem::path& file) const;

  const std::string& id() const { return id_; }

 private:
  const WebDriver& driver_;
  std::string id_;
};

std::string decode_base64(const std::string& text);

}  // namespace vardel::e2e
