// FileSystem: the seam every step of a database's commit passes through.
//
// Before it creates, writes, reserves, syncs, renames or removes a file, a
// database asks its FileSystem (DatabaseConfig::file_system), which lets the
// step run or fails it with an errno value as the system would. The default
// (none) lets everything run. FaultInjector is the one a test uses to fail
// the N-th step, fill the disk, slow a commit down or end the process at a
// chosen step, without privileges or a file system of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

// The kinds of step a commit takes.
enum class FileStep : std::uint8_t {
  Create = 0,   // a new file (a temporary one, a pending copy, an appended file)
  Write = 1,    // bytes written with write(2); `bytes` says how many
  Reserve = 2,  // blocks reserved for a mapping (posix_fallocate); `bytes` is the growth
  Sync = 3,     // fsync of a file or of a directory
  Rename = 4,   // a rename over a file's name (`file` is the target)
  Remove = 5,   // a file removed (`file` is the file)
};

// "create", "write", "reserve", "sync", "rename" or "remove".
std::string_view file_step_name(FileStep step);

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Asked before each step on `file`. Returns 0 to let it run, or an errno
  // value (ENOSPC, EIO, ...) with which the step fails instead. May block
  // (a slowed commit) or end the process (a crash). Called by the writing
  // thread of each database that uses it: an implementation shared between
  // databases on several threads must be thread-safe.
  virtual int before(FileStep step, const std::filesystem::path& file, std::uint64_t bytes) = 0;
};

// fs->before(...), or 0 (let the step run) without a FileSystem.
inline int before_step(FileSystem* fs, FileStep step, const std::filesystem::path& file, std::uint64_t bytes = 0) {
  return fs == nullptr ? 0 : fs->before(step, file, bytes);
}

// A FileSystem for tests. Steps are counted from 1 across every database
// that shares it. Thread-safe.
class FaultInjector final : public FileSystem {
 public:
  struct Plan {
    // The step that fails with `fail_errno` (0: none); with `fail_after`,
    // every step from it on fails.
    std::uint64_t fail_at = 0;
    bool fail_after = false;
    int fail_errno = 5;  // EIO
    // The step at which the process ends at once with _exit(exit_code), as
    // a kill would: nothing after it runs, not even destructors (0: none).
    std::uint64_t exit_at = 0;
    int exit_code = 137;
    // Bytes that Write and Reserve steps may add in all before each further
    // one fails with ENOSPC, as on a disk that fills up (none: unlimited).
    std::optional<std::uint64_t> space;
    // The calling thread sleeps for `pause` before the step `pause_at` (0:
    // none), and before every step on a file whose name contains `pause_on`
    // (empty: none; "*": every step).
    std::uint64_t pause_at = 0;
    std::string pause_on;
    std::chrono::milliseconds pause{0};
    // Only steps on files whose name (not path) contains this may be failed
    // (empty: every file).
    std::string only_files;
  };

  explicit FaultInjector(Plan plan) : plan_(std::move(plan)) {}

  int before(FileStep step, const std::filesystem::path& file, std::uint64_t bytes) override;

  // Steps counted so far.
  std::uint64_t steps() const;
  // One line per counted step, "<n> <step> <file name> <bytes>", in order.
  std::vector<std::string> journal() const;
  // Changes the plan (the count goes on).
  void set_plan(Plan plan);

 private:
  mutable std::mutex lock_;
  Plan plan_;                      // guarded by lock_
  std::uint64_t steps_ = 0;        // guarded by lock_
  std::uint64_t used_ = 0;         // guarded by lock_: bytes written or reserved
  std::vector<std::string> log_;   // guarded by lock_
};

}  // namespace zel
