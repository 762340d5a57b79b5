/*
 * Gives the fuzz targets one scratch directory per process, writes inputs into it for loaders that
 * read a path, and aborts with a message when an invariant fails. A static initializer turns off
 * console and file logging before any target runs. The directory is made on the first call to
 * scratch_dir, and every later call returns the same path.
 */
#include "fuzz_util.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "zel/logging.hpp"

namespace zel::fuzz {
namespace {

class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    // Uses /dev/shm when it exists as a directory and falls back to the system temp directory
    // otherwise; the error_code makes a failed check count as "not a directory" instead of
    // throwing.
    const auto base = std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
    // The process id in the name keeps fuzz processes that run side by side out of each other's
    // files.
    path_ = base / ("zel-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The loaders log a line now and then; millions of runs need none of them.
[[maybe_unused]] const bool quiet = [] {
  logging::LogConfig config;
  config.console_output = false;
  config.file_output = false;
  logging::configure(config);
  return true;
}();

}  // namespace

const std::filesystem::path& scratch_dir() {
  // A function-local static is built on the first call and destroyed at exit, so its destructor
  // removes the whole directory then.
  static const ScratchDir dir;
  return dir.path();
}

std::filesystem::path write_scratch(std::string_view name, std::string_view bytes) {
  const auto path = scratch_dir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // A write that fails is treated as a broken invariant, because the loader would otherwise read
  // stale or partial bytes.
  if (!out) broken("cannot write the scratch file");
  return path;
}

void broken(std::string_view what) {
  std::fprintf(stderr, "broken invariant: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace zel::fuzz
