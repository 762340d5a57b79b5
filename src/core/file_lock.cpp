#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace zel::io {

namespace {

// Whether this process holds the flock on the file open at `fd`. The kernel
// lists every lock in /proc/locks with its holder's pid and the file's
// device (hex major:minor) and inode; a lock has no other owner to ask.
bool held_by_this_process(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  const std::string pid = std::to_string(::getpid());
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5374405 0 EOF"; waiters carry "->".
    std::istringstream words(line);
    std::string number, kind, mode, access, holder, where;
    if (!(words >> number >> kind >> mode >> access >> holder >> where)) continue;
    if (kind == "FLOCK" && access == "WRITE" && holder == pid && where == file) return true;
  }
  return false;
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  // Read access is enough for flock, so a read-only lock file serves too.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(ErrorCode::IoError, msg::failed_to_open_lock_file(path.string()));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      const bool mine = held_by_this_process(fd);
      ::close(fd);
      // A second writer in this process is the program's own mistake, not a
      // writer to wait for: it keeps the plain I/O code.
      if (mine) return fail(ErrorCode::IoError, msg::DATABASE_OPEN_IN_THIS_PROCESS);
      return fail(ErrorCode::Locked, msg::DATABASE_LOCKED);
    }
    // flock cannot wait with a time limit; a short poll keeps the wait bounded.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  return fail(ErrorCode::IoError, msg::failed_to_open_lock_file(path.string()));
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
