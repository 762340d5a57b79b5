// Where the library's log lines go.
#include <filesystem>
#include <optional>

#include "bindings.hpp"
#include "zel/logging.hpp"

// Registers LogLevel and configure_logging. Each call builds a fresh LogConfig from its arguments
// and hands it to configure.
void bind_logging(py::module_& m) {
  using zel::logging::LogLevel;
  py::enum_<LogLevel>(m, "LogLevel", "Levels of the library's log lines, lowest first")
      .value("DEBUG", LogLevel::DEBUG)
      .value("INFO", LogLevel::INFO)
      .value("WARN", LogLevel::WARN)
      .value("ERROR", LogLevel::ERROR)
      .value("CRITICAL", LogLevel::CRITICAL)
      .value("ANOMALY", LogLevel::ANOMALY);

  m.def(
      "configure_logging",
      [](const std::optional<std::filesystem::path>& file, LogLevel level, bool console,
         const std::optional<std::filesystem::path>& anomaly_file, std::optional<LogLevel> console_level) {
        zel::logging::LogConfig config;
        config.min_level = level;
        config.console_output = console;
        // console_level=None falls back to level, so by default the file and the console share one
        // threshold.
        config.console_level = console_level.value_or(level);
        // file=None turns file output off and leaves log_file and anomaly_file at the LogConfig
        // defaults. In that case anomaly_file is ignored.
        config.file_output = file.has_value();
        if (file) {
          config.log_file = *file;
          // Without anomaly_file, the anomaly log sits beside the main file: logs/app.log gives
          // logs/anomalies.log. The bare default zelbase.log has an empty parent path, so it gives
          // anomalies.log.
          config.anomaly_file = anomaly_file ? *anomaly_file : file->parent_path() / "anomalies.log";
        }
        zel::logging::configure(config);
      },
      py::arg_v("file", std::filesystem::path("zelbase.log"), "'zelbase.log'"), py::arg("level") = LogLevel::INFO,
      py::arg("console") = true, py::arg("anomaly_file") = py::none(), py::arg("console_level") = py::none(),
      "Send the library's log lines to `file` (None: no file; a relative path is taken from the current "
      "directory now), rotated at 10 MiB, and to standard error when `console`, from `level` up; ANOMALY "
      "lines also go to `anomaly_file` (default: anomalies.log beside `file`); `console_level` (default: "
      "`level`) keeps lower lines off standard error. Applies to every database "
      "and engine of the process from the next line on");
}
