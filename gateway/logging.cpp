#include "gateway/logging.hpp"

#include "gateway/rotating_file_sink.hpp"

#include <memory>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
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
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }

 private:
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

std::unique_ptr<spdlog::formatter> formatter_for(std::string pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').set_pattern(std::move(pattern));
  return formatter;
}

std::shared_ptr<spdlog::logger> gateway_logger() {
  if (auto existing = spdlog::get(logger_name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(logger_name);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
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
      return std::unexpected("failed to create log directory " + log_path.parent_path().string() +
                             ": " + error.message());
    }
  }
  try {
    auto file = std::make_shared<RotatingFileSink>(log_path, log_max_bytes, log_backups);
    file->set_formatter(formatter_for("%Y-%m-%d %H:%M:%S,%e %* %v"));
    file->set_level(spdlog::level::trace);
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(formatter_for("[gateway] %* %v"));
    console->set_level(spdlog::level::warn);
    logger->sinks() = {file, console};
  } catch (const std::exception& e) {
    return std::unexpected("failed to open log file " + log_path.string() + ": " + e.what());
  }
  return {};
}

void log_info(std::string_view message) { gateway_logger()->info("{}", message); }

void log_warning(std::string_view message) { gateway_logger()->warn("{}", message); }

}  // namespace vardel::gateway
