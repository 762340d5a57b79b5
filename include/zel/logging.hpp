// Where the library's log lines go. The library writes a few lines (BM25
// engine saves and loads, records dropped on opening, failed syncs on
// release) through one process-wide logger: by default to standard error and
// to "zelbase.log" in the working directory, rotated at 10 MiB with five old
// files kept, and ANOMALY lines also to "anomalies.log" beside it.
// `configure` sends them elsewhere; it is safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zel::logging {

enum class LogLevel : std::uint32_t {
  DEBUG = 0,
  INFO = 1,
  WARN = 2,
  ERROR = 3,
  CRITICAL = 4,
  ANOMALY = 5,
};

// The text a level is written as; "UNKNOWN" for values outside the enum.
std::string_view level_name(LogLevel level);

struct LogConfig {
  LogLevel min_level = LogLevel::INFO;  // lines below it are not written
  bool console_output = true;           // standard error
  // Of the lines written, those below this level skip standard error (they
  // still reach the file): a command can keep its terminal to warnings.
  LogLevel console_level = LogLevel::DEBUG;
  bool file_output = true;              // log_file (and anomaly_file)
  std::filesystem::path log_file = "zelbase.log";
  std::filesystem::path anomaly_file = "anomalies.log";
  std::uint64_t max_file_size = 10485760;  // 10 MiB
  std::uint64_t max_files = 5;
  bool include_timestamp = true;
  bool include_thread_id = true;
  bool include_location = true;
};

// The library's lines from now on follow `config`: the current files are
// closed and the new ones opened by the next line written. Relative file
// paths are made absolute against the working directory of this call, so a
// later change of directory does not move the log.
void configure(const LogConfig& config);

// The settings in force (the defaults above until configure is called).
LogConfig current_config();

}  // namespace zel::logging
