#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zel::io {

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, Mode mode) {
  // Read access is enough for flock, so a read-only lock file serves writers too.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && mode == Mode::Shared && (errno == EROFS || errno == EACCES)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == EACCES)) return FileLock();
  }
  if (fd < 0) return fail(ErrorCode::IoError, msg::failed_to_open_lock_file(path.string()));
  const int op = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc = 0;
  while ((rc = ::flock(fd, op)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    if (held) return fail(ErrorCode::IoError, msg::DATABASE_LOCKED);
    return fail(ErrorCode::IoError, msg::failed_to_open_lock_file(path.string()));
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileLock::release() noexcept {
  if (fd_ < 0) return;
  // Closing the only descriptor of the open file description drops the lock.
  ::close(fd_);
  fd_ = -1;
}

}  // namespace zel::io
