/*
 * Tests the logger's exact line format and where a default logger writes relative to the working
 * directory. It also covers size-based rotation with a bounded number of old files, console output
 * when the file cannot be opened, and configure, which changes the library-wide instance. quiet
 * builds a config with console output off and both files in a given directory. The last test saves
 * and restores the global config so later tests see it unchanged.
 */
#include "logging/logger.hpp"

#include "zel/logging.hpp"

#include <filesystem>
#include <fstream>
#include <cctype>
#include <sstream>

#include "temp_cwd.hpp"
#include "test_util.hpp"

namespace zel::logging {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;

// prefix + n, spelled out to dodge a false -Wrestrict in GCC 12.
std::string numbered(std::string prefix, int n) {
  prefix.append(std::to_string(n));
  return prefix;
}

LogConfig quiet(const fs::path& dir) {
  LogConfig c;
  c.console_output = false;
  c.log_file = dir / "zelbase.log";
  c.anomaly_file = dir / "anomalies.log";
  return c;
}

TEST(Logger, FormatsLines) {
  Logger logger(LogConfig{});
  const std::string line = logger.format_message(LogLevel::INFO, "Saved: /x", "src/a", 341);
  // "YYYY-MM-DD HH:MM:SS.mmm [thread] " and then the fixed part.
  const std::string shape = "dddd-dd-dd dd:dd:dd.ddd [";
  ASSERT_GT(line.size(), shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                : line[i] == shape[i])
        << line;
  }
  // The thread id sits between the timestamp's bracket and the next "] ", printed as pthread_self
  // cast to unsigned long.
  const std::size_t close = line.find("] ", shape.size());
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(line.substr(shape.size(), close - shape.size()),
            std::to_string(static_cast<unsigned long>(pthread_self())));
  // format_message ends without a newline; log adds one.
  EXPECT_EQ(line.substr(close + 2), "[INFO] src/a:341 - Saved: /x");

  LogConfig bare;
  bare.include_timestamp = false;
  bare.include_thread_id = false;
  Logger plain(bare);
  // An empty file name drops the file:line part and its dash, a newline inside the message stays
  // as is, and a level outside the enum prints UNKNOWN.
  const struct {
    LogLevel level;
    const char* file;
    const char* want;
  } cases[] = {
      {LogLevel::DEBUG, "f", "[DEBUG] f:7 - m\nn"},
      {LogLevel::WARN, "", "[WARN] m\nn"},
      {LogLevel::ERROR, "f", "[ERROR] f:7 - m\nn"},
      {LogLevel::CRITICAL, "f", "[CRITICAL] f:7 - m\nn"},
      {LogLevel::ANOMALY, "f", "[ANOMALY] f:7 - m\nn"},
      {static_cast<LogLevel>(17), "f", "[UNKNOWN] f:7 - m\nn"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain.format_message(c.level, "m\nn", c.file, 7), c.want);
}

TEST(Logger, WritesToTheWorkingDirectoryFromTheFirstLine) {
  // This binary runs in its own temporary working directory.
  {
    Logger logger;  // the defaults, as instance() has them
    // A line below the default level writes nothing and does not create the file.
    logger.log(LogLevel::DEBUG, "below the level", "f", 1);
    EXPECT_FALSE(fs::exists("zelbase.log"));
    EXPECT_FALSE(fs::exists("anomalies.log"));
    logger.log(LogLevel::INFO, "first", "f", 2);
    EXPECT_FALSE(fs::exists("anomalies.log"));  // created by the first anomaly
    // An anomaly goes to the main log as well as the anomaly file, with no location when the file
    // name is empty.
    logger.log(LogLevel::ANOMALY, "odd", "", 3);
  }
  // The block has ended the logger before the files are read.
  const std::string log = read_file("zelbase.log");
  EXPECT_NE(log.find("[INFO] f:2 - first\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("[ANOMALY] odd\n")) << log;
  // The anomaly line alone, as the log has it.
  EXPECT_EQ(read_file("anomalies.log"), log.substr(log.rfind('\n', log.size() - 2) + 1));
}

TEST(Logger, RotatesAtTheLimitKeepingMaxFiles) {
  TempDir dir;
  LogConfig config = quiet(dir.path());
  config.include_timestamp = false;
  config.include_thread_id = false;
  config.max_file_size = 50;
  config.max_files = 5;
  Logger logger(config);
  // "[INFO] rotG-I\n" is 14 bytes: every 4th line brings the file to 56.
  const auto group = [&](int g) {
    for (int i = 0; i < 4; ++i) logger.log(LogLevel::INFO, numbered(numbered("rot", g) + "-", i), "", 0);
  };
  // Rotation follows the write that passes the limit: the four lines move to .1 and the live file
  // starts empty.
  group(0);
  EXPECT_EQ(fs::file_size(dir / "zelbase.log"), 0u);
  EXPECT_EQ(read_file(dir / "zelbase.log.1"),
            "[INFO] rot0-0\n[INFO] rot0-1\n[INFO] rot0-2\n[INFO] rot0-3\n");
  // Seven groups mean seven rotations, each shifting old files up one with .1 the newest; only
  // five are kept, so .i starts with group 7 - i and groups 0 and 1 are gone.
  for (int g = 1; g <= 6; ++g) group(g);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(read_file(dir / numbered("zelbase.log.", i)).substr(0, 14),
              numbered(numbered("[INFO] rot", 7 - i) + "-", 0) + "\n");
  }
  EXPECT_FALSE(fs::exists(dir / "zelbase.log.6"));
  logger.log(LogLevel::INFO, "next", "", 0);
  EXPECT_EQ(read_file(dir / "zelbase.log"), "[INFO] next\n");
}

TEST(Logger, UnopenableFileStillLogsToStandardError) {
  TempDir dir;
  LogConfig config = quiet(dir.path());
  config.console_output = true;
  config.log_file = dir / "missing" / "zelbase.log";
  Logger logger(config);
  ::testing::internal::CaptureStderr();
  // The missing directory is not created, yet stderr still gets the line.
  logger.log(LogLevel::ERROR, "still here", "f", 9);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ends_with("[ERROR] f:9 - still here\n")) << err;
  EXPECT_FALSE(fs::exists(config.log_file));
}

TEST(Logger, ConfigureMovesTheLibrarysLinesWhereTheCallerSays) {
  TempDir dir;
  // The global config is saved so the last line can restore it for later tests.
  const LogConfig before = current_config();
  fs::create_directory(dir / "db");
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  LogConfig config = quiet(dir.path());
  config.log_file = "db/library.log";  // relative: fixed against this directory now
  config.min_level = LogLevel::WARN;
  configure(config);
  fs::current_path(previous);  // a later change of directory does not move it

  Logger& library = Logger::instance();
  // INFO is below min_level WARN and must not reach the file.
  library.log(LogLevel::INFO, "below the level", "", 0);
  library.log(LogLevel::WARN, "kept", "", 0);
  EXPECT_EQ(current_config().log_file, dir / "db" / "library.log");
  const std::string log = read_file(dir / "db" / "library.log");
  EXPECT_EQ(log.find("below the level"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("[WARN] kept\n")) << log;

  // The console can keep to the worst lines while the file takes them all.
  config.log_file = dir / "db" / "library.log";
  config.console_output = true;
  config.console_level = LogLevel::ERROR;
  configure(config);
  ::testing::internal::CaptureStderr();
  // console_level ERROR keeps WARN off stderr, while the file, at WARN, still takes it.
  library.log(LogLevel::WARN, "file only", "", 0);
  library.log(LogLevel::ERROR, "both", "", 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("file only"), std::string::npos) << err;
  EXPECT_NE(err.find("[ERROR] both"), std::string::npos) << err;
  const std::string both = read_file(dir / "db" / "library.log");
  EXPECT_NE(both.find("[WARN] file only"), std::string::npos) << both;

  config.console_output = false;
  config.file_output = false;
  configure(config);
  // With both outputs off the line goes nowhere and the file stays as it was.
  library.log(LogLevel::ERROR, "nowhere", "", 0);
  EXPECT_EQ(read_file(dir / "db" / "library.log"), both);
  configure(before);
}

}  // namespace
}  // namespace zel::logging
