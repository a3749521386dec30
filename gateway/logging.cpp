/*
 * Sends log messages through one named spdlog logger to a size-rotated file and to standard error.
 * configure_logging builds the two outputs and hands them to the logger, while log_info and
 * log_warning fetch that same logger by name for each message. The file receives info and above,
 * standard error only warnings and above, so a warning is written to both. The standard-error
 * output holds the file output and reports its written bytes to it, which keeps the file's size
 * count right when both end up in one file.
 */
#include "gateway/logging.hpp"

#include "gateway/log_file.hpp"
#include "gateway/rotating_file_sink.hpp"
#include "gateway/utf8_path.hpp"

#include <memory>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace vardel::gateway {
namespace {

// Level names as the log format writes them: INFO, WARNING, ...
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a pattern's custom flags when it clones the formatter. This flag has no state,
  // so a new object is a full copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }

 private:
  // Trace shares DEBUG, and a level not listed here falls through to CRITICAL.
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug: return "DEBUG";
      case spdlog::level::info: return "INFO";
      case spdlog::level::warn: return "WARNING";
      case spdlog::level::err: return "ERROR";
      default: return "CRITICAL";
    }
  }
};

// Standard error, which desktop-shell sends into the log file: what is written
// here is counted towards that file's size.
class StandardErrorSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StandardErrorSink(std::shared_ptr<RotatingFileSink> file) : file_(std::move(file)) {}

 protected:
  // base_sink calls this with its own mutex held, and count_standard_error then takes the file
  // sink's mutex. The lock order is therefore console before file, and the file sink must not call
  // back into this one.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (write_to_standard_error(std::string_view(formatted.data(), formatted.size()))) {
      file_->count_standard_error(formatted.size());
    }
  }
  void flush_() override {}

 private:
  std::shared_ptr<RotatingFileSink> file_;
};

std::unique_ptr<spdlog::formatter> formatter_for(std::string pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be added before set_pattern, which compiles the pattern and would not recognise
  // %* otherwise.
  formatter->add_flag<LevelNameFlag>('*').set_pattern(std::move(pattern));
  return formatter;
}

std::shared_ptr<spdlog::logger> gateway_logger() {
  // register_logger throws on a name that is already taken, hence the lookup first.
  if (auto existing = spdlog::get(logger_name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(logger_name);
  logger->set_level(spdlog::level::info);
  // Both outputs write each record straight through, so nothing waits for a flush.
  // A log that cannot be written must never stop the gateway.
  logger->set_error_handler([](const std::string&) {});
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace

std::expected<void, std::string> configure_logging(const std::filesystem::path& log_path) {
  auto logger = gateway_logger();
  if (!logger->sinks().empty()) return {};
  std::error_code error;
  if (log_path.has_parent_path()) {
    std::filesystem::create_directories(log_path.parent_path(), error);
    if (error) {
      return std::unexpected("failed to create log directory " + utf8_from_path(log_path.parent_path()) +
                             ": " + error.message());
    }
  }
  try {
    auto file = std::make_shared<RotatingFileSink>(log_path, log_max_bytes, log_backups);
    file->set_formatter(formatter_for("%Y-%m-%d %H:%M:%S,%e %* %v"));
    // This level filters nothing: the logger's own info level has already dropped debug and trace.
    file->set_level(spdlog::level::trace);
    auto console = std::make_shared<StandardErrorSink>(file);
    console->set_formatter(formatter_for("[gateway] %* %v"));
    console->set_level(spdlog::level::warn);
    // Assigned last, once both outputs exist: after a failure above the logger still has none, so
    // a later call tries again instead of returning early.
    logger->sinks() = {file, console};
  } catch (const std::exception& e) {
    return std::unexpected("failed to open log file " + utf8_from_path(log_path) + ": " + e.what());
  }
  return {};
}

// The text is an argument to a fixed format, so braces in a message are written as they stand and
// not read as placeholders.
void log_info(std::string_view message) { gateway_logger()->info("{}", message); }

void log_warning(std::string_view message) { gateway_logger()->warn("{}", message); }

}  // namespace vardel::gateway
