/*
 * Maps each log level to its name and hands new settings to the process-wide logger, first making
 * the log paths absolute so that a later change of working directory does not move the files.
 */
#include "zel/logging.hpp"

#include <system_error>
#include <utility>

#include "logging/logger.hpp"

namespace zel::logging {

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARN: return "WARN";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
    case LogLevel::ANOMALY: return "ANOMALY";
  }
  // Reached only for a value outside the named levels.
  return "UNKNOWN";
}

void configure(const LogConfig& config) {
  LogConfig settled = config;
  std::error_code ignored;  // an unknown working directory leaves a path as given
  if (!settled.log_file.empty()) settled.log_file = std::filesystem::absolute(settled.log_file, ignored);
  if (!settled.anomaly_file.empty()) settled.anomaly_file = std::filesystem::absolute(settled.anomaly_file, ignored);
  // reconfigure closes the open files, so the next logged line opens them at the new paths.
  Logger::instance().reconfigure(std::move(settled));
}

LogConfig current_config() { return Logger::instance().config(); }

}  // namespace zel::logging
