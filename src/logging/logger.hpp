// The process-wide logger, kept in this one header.
//
// Logger::instance() is the one logger the library writes through: each line
// goes to standard error and is appended to "zelbase.log" in the working
// directory, which is rotated once it reaches 10 MiB (five rotated files are
// kept). ANOMALY lines are also appended to "anomalies.log" (not rotated),
// which the first of them creates. The log file is opened by the first log()
// call, so instance() alone creates nothing. zel::logging::configure
// (zel/logging.hpp) changes these settings. log() is safe to call from any
// thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <locale>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "zel/logging.hpp"

namespace zel::logging {

class Logger {
 public:
  // The library's logger, with the default LogConfig, created on first use
  // and destroyed at process exit.
  static Logger& instance() {
    static Logger logger;
    return logger;
  }

  // A separate logger with its own settings, for tests and tools; the library
  // itself only writes through instance().
  explicit Logger(LogConfig config = {}) : config_(std::move(config)), min_level_(config_.min_level) {}

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  Logger(Logger&&) = delete;
  Logger& operator=(Logger&&) = delete;

  // Flushes and closes the files; never throws.
  ~Logger() {
    {
      std::lock_guard lock(mutex_);
      if (log_stream_.is_open()) log_stream_.flush();
      if (anomaly_stream_.is_open()) anomaly_stream_.flush();
    }
    log_stream_.close();
    anomaly_stream_.close();
  }

  // Writes one line at `level` from the call site `file`:`line` (pass an
  // empty `file` to leave the location out). Write failures are ignored; a
  // file-system error while rotating escapes as std::filesystem_error.
  void log(LogLevel level, std::string_view message, std::string_view file, int line) {
    // The level is kept apart from the other settings so that a line below
    // it costs no lock.
    if (level < min_level_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    if (!initialised_) {
      if (config_.file_output) log_stream_.open(config_.log_file, std::ios::out | std::ios::app | std::ios::binary);
      initialised_ = true;
    }
    const std::string text = format_message(level, message, file, line);
    if (config_.console_output && level >= config_.console_level) {
      std::cerr << text << '\n';
      std::cerr.flush();
    }
    if (config_.file_output && log_stream_.is_open()) {
      log_stream_ << text << '\n';
      log_stream_.flush();
      if (log_stream_.is_open()) {
        log_stream_.seekp(0, std::ios::end);
        const auto size = static_cast<std::streamoff>(log_stream_.tellp());
        if (size >= 0 && static_cast<std::uint64_t>(size) >= config_.max_file_size) {
          rotate_file(config_.log_file, log_stream_);
        }
      }
    }
    if (config_.file_output && level == LogLevel::ANOMALY) {
      // Opened once, by the first anomaly; a file that cannot be opened is
      // not tried again.
      if (!anomaly_opened_) {
        anomaly_stream_.open(config_.anomaly_file, std::ios::out | std::ios::app | std::ios::binary);
        anomaly_opened_ = true;
      }
      if (anomaly_stream_.is_open()) {
        anomaly_stream_ << text << '\n';
        anomaly_stream_.flush();
      }
    }
  }

  // Takes `config` for every later line: the open files are closed, and
  // the next line opens the new ones.
  void reconfigure(LogConfig config) {
    std::lock_guard lock(mutex_);
    log_stream_.close();
    anomaly_stream_.close();
    initialised_ = false;
    anomaly_opened_ = false;
    config_ = std::move(config);
    min_level_.store(config_.min_level, std::memory_order_relaxed);
  }

  LogConfig config() const {
    std::lock_guard lock(mutex_);
    return config_;
  }

  // The line log() writes, without its line feed:
  // "2026-03-14 09:26:53.042 [139812345678912] [INFO] file:line - message".
  std::string format_message(LogLevel level, std::string_view message, std::string_view file,
                             int line) const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    if (config_.include_timestamp) {
      const auto now = std::chrono::system_clock::now();
      const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
      const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                              now.time_since_epoch()).count() % 1000;
      std::tm local{};
      localtime_r(&seconds, &local);
      out << std::put_time(&local, "%Y-%m-%d %H:%M:%S") << '.' << std::setw(3)
          << std::setfill('0') << (millis < 0 ? millis + 1000 : millis) << ' ';
    }
    if (config_.include_thread_id) {
      out << '[' << static_cast<unsigned long>(pthread_self()) << "] ";
    }
    out << '[' << level_name(level) << "] ";
    if (config_.include_location && !file.empty()) {
      out << file << ':' << line << " - ";
    }
    out << message;
    return std::move(out).str();
  }

  // Moves `path` to path.1, path.1 to path.2 and so on, dropping the oldest
  // of max_files, then reopens `stream` on a fresh `path`. Callers hold the
  // mutex (log() does).
  void rotate_file(const std::filesystem::path& path, std::ofstream& stream) {
    namespace fs = std::filesystem;
    stream.close();
    const std::uint64_t count = config_.max_files;
    const auto numbered = [&path](std::uint64_t i) {
      fs::path p = path;
      p += '.';
      p += std::to_string(i);
      return p;
    };
    for (std::uint64_t i = count == 0 ? 0 : count - 1; i >= 1; --i) {
      if (!fs::exists(numbered(i))) continue;
      if (i + 1 == count) fs::remove(numbered(i + 1));
      fs::rename(numbered(i), numbered(i + 1));
    }
    if (fs::exists(path)) fs::rename(path, numbered(1));
    stream.open(path, std::ios::out | std::ios::app | std::ios::binary);
  }

 private:
  LogConfig config_;  // guarded by mutex_
  std::atomic<LogLevel> min_level_;  // config_.min_level, read without the lock
  std::ofstream log_stream_;      // guarded by mutex_
  std::ofstream anomaly_stream_;  // guarded by mutex_; ANOMALY lines only
  mutable std::mutex mutex_;
  bool initialised_ = false;     // guarded by mutex_
  bool anomaly_opened_ = false;  // guarded by mutex_
};

}  // namespace zel::logging
