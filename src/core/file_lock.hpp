// Private: the writer's advisory lock on a file (flock), held for as long as
// the FileLock lives and released by the operating system when the process
// dies, so a crashed holder never leaves a stale lock. flock locks belong to
// one open file description: two FileLocks on one file conflict even inside
// one process (a forked child shares its parent's lock, though).
#pragma once

#include <chrono>
#include <filesystem>

#include "zel/result.hpp"

namespace zel::io {

class FileLock {
 public:
  // Takes the exclusive lock on `path` (creating the file when absent),
  // trying again until `wait` has passed while another holder has it.
  // Errors: IoError "Database is already open for writing in this process"
  // when this process holds it, "Database is locked by another process"
  // when another one does; "Failed to open lock file: <path>" when the file
  // cannot be opened or created.
  static Result<FileLock> acquire(const std::filesystem::path& path,
                                  std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Unlocks and closes; does nothing when nothing is held.
  void release() noexcept;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zel::io
