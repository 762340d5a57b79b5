// Private: an advisory lock on a file (flock), held for as long as the
// FileLock lives and released by the operating system when the process dies,
// so a crashed holder never leaves a stale lock. flock locks belong to one
// open file description: two FileLocks on one file conflict even inside one
// process (a forked child shares its parent's lock, though).
#pragma once

#include <filesystem>

#include "zel/result.hpp"

namespace zel::io {

class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  // Takes the lock on `path` (creating the file when absent) without
  // waiting. Errors: IoError "Database is locked by another process" when a
  // conflicting lock is held; IoError "Failed to open lock file: <path>"
  // when the file cannot be opened or created. A Shared lock on a file that
  // cannot be created (read-only media) is given without locking anything:
  // no writer can open such a directory either.
  static Result<FileLock> acquire(const std::filesystem::path& path, Mode mode);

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
