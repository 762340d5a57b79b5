/*
 * Writes files so that a crash leaves either the old file or the complete new one. AtomicFile
 * buffers bytes into a temporary file named "<target>.tmp.<pid>.<n>", can hash them with XXH3 for
 * an embedded checksum trailer or a whole-file digest, and on commit flushes, fsyncs, closes and
 * renames it over the target. AppendFile grows a log-like file, keeps a running hash of its whole
 * content and cuts off a partly written append before the next write or sync. Each filesystem step
 * first asks before_step with the optional FileSystem, and a nonzero errno from it is handled like
 * the system's own failure.
 */
#include "core/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <random>

namespace zel::io {
namespace {

// One MiB. Smaller writes gather here, and a write that would overflow the buffer flushes it
// first.
constexpr std::size_t BUFFER_SIZE = 1 << 20;

// Temporary files are named "<target>.tmp.<pid>.<n>".
constexpr std::string_view TEMP_INFIX = ".tmp.";

// The counter is shared by every thread of the process, so names are unique within it, and the pid
// keeps processes apart, e.g. "db.bin.tmp.1234.0", then "db.bin.tmp.1234.1".
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const auto n = counter.fetch_add(1, std::memory_order_relaxed);
  std::filesystem::path p = target;
  p += std::string(TEMP_INFIX) + std::to_string(::getpid()) + "." + std::to_string(n);
  return p;
}

// The writer's pid in a temporary file name of `target`, or 0 if it is none.
long temp_owner(std::string_view name, std::string_view target_name) {
  // Example with target "db.bin": "db.bin.tmp.1234.7" and "db.bin.tmp.1234" give 1234, while
  // "db.bin.tmp.x", "db.bin.tmp.12x" and "db.bin.tmp.0.1" give 0.
  if (!name.starts_with(target_name)) return 0;
  name.remove_prefix(target_name.size());
  if (!name.starts_with(TEMP_INFIX)) return 0;
  name.remove_prefix(TEMP_INFIX.size());
  long pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data() || (end != name.data() + name.size() && *end != '.')) return 0;
  return pid > 0 ? pid : 0;
}

// A bare file name yields ".", so the directory sync opens the working directory.
std::filesystem::path parent_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// Short writes continue from where they stopped and EINTR retries. On failure errno is left set
// for the caller to record.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Only space and I/O causes are spelled out. Any other errno, including 0, leaves the message
// unchanged.
std::string with_cause(std::string message, int err) {
  if (err == ENOSPC || err == EDQUOT || err == EIO) message.append(": ").append(std::strerror(err));
  return message;
}

ErrorCode code_for(int err) { return err == ENOSPC || err == EDQUOT ? ErrorCode::NoSpace : ErrorCode::IoError; }

std::unexpected<Error> failure(std::string message, int err) {
  return fail(code_for(err), with_cause(std::move(message), err));
}

// Reserved up front so the buffer does not reallocate while filling to BUFFER_SIZE.
AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd, FileSystem* fs)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd), fs_(fs) {
  buffer_.reserve(BUFFER_SIZE);
}

// A refusal from the hook or a failed open reports `open_error` with the errno's cause, and no
// file is left behind in either case.
Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target, std::string open_error, FileSystem* fs) {
  std::filesystem::path temp = temp_path_for(target);
  if (const int err = before_step(fs, FileStep::Create, temp)) return failure(std::move(open_error), err);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failure(std::move(open_error), errno);
  return AtomicFile(target, std::move(temp), fd, fs);
}

// errno_ keeps the cause so that commit can report it later.
bool AtomicFile::write_out(const char* data, std::size_t size) {
  if (const int err = before_step(fs_, FileStep::Write, temp_, size)) {
    errno_ = err;
    return false;
  }
  if (write_all(fd_, data, size)) return true;
  errno_ = errno;
  return false;
}

// The source loses its fd and temp path, so its destructor neither closes nor unlinks the file
// this object now owns.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      fs_(other.fs_),
      failed_(other.failed_),
      errno_(other.errno_),
      buffer_(std::move(other.buffer_)),
      hasher_(std::move(other.hasher_)),
      whole_(std::move(other.whole_)),
      written_(other.written_),
      hashed_(other.hashed_) {
  other.temp_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // This object's own unfinished temporary file is closed and removed before it takes over the
    // other's.
    discard();
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    fd_ = std::exchange(other.fd_, -1);
    fs_ = other.fs_;
    failed_ = other.failed_;
    errno_ = other.errno_;
    buffer_ = std::move(other.buffer_);
    hasher_ = std::move(other.hasher_);
    whole_ = std::move(other.whole_);
    written_ = other.written_;
    hashed_ = other.hashed_;
    other.temp_.clear();
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

// Can be called more than once. The temp file is unlinked unless commit has already renamed it and
// cleared temp_.
void AtomicFile::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

// hashed_ marks how far into the buffer has been hashed, so digest or checksum calls between
// writes never hash a byte twice.
void AtomicFile::hash_buffered() {
  // Hashed in the buffer's large pieces: a streaming hash fed a few bytes at
  // a time costs several times the hashing itself.
  const std::size_t n = buffer_.size() - hashed_;
  if (n == 0) return;
  if (hasher_) hasher_->update(buffer_.data() + hashed_, n);
  if (whole_) whole_->update(buffer_.data() + hashed_, n);
  hashed_ = buffer_.size();
}

bool AtomicFile::flush_buffer() {
  hash_buffered();
  // failed_ is sticky: after a failure, buffers are still hashed but no longer written.
  if (!buffer_.empty() && !failed_) failed_ = !write_out(buffer_.data(), buffer_.size());
  buffer_.clear();
  hashed_ = 0;
  return !failed_;
}

// written_ counts bytes as they are accepted. Example: with 0.9 MiB buffered, a 0.2 MiB write
// flushes the buffer and is then buffered, while a 2 MiB write flushes and goes straight to the
// file. The hashers see bytes in file order either way.
void AtomicFile::write(const void* data, std::size_t size) {
  if (failed_ || fd_ < 0) return;
  written_ += size;
  const char* p = static_cast<const char*>(data);
  if (buffer_.size() + size > BUFFER_SIZE) {
    if (!flush_buffer()) return;
    if (size >= BUFFER_SIZE) {
      if (hasher_) hasher_->update(p, size);
      if (whole_) whole_->update(p, size);
      failed_ = !write_out(p, size);
      return;
    }
  }
  buffer_.insert(buffer_.end(), p, p + size);
}

// Pending bytes go into the old state first, so the digest and its size (written_ reset to 0)
// cover only bytes written after this call.
void AtomicFile::start_digest() {
  hash_buffered();
  whole_ = std::make_unique<checksum::Xxh3Stream>();
  written_ = 0;
}

// Gives digest 0 if start_digest was never called.
FileDigest AtomicFile::digest() {
  hash_buffered();
  return {written_, whole_ ? whole_->digest() : 0};
}

std::uint64_t AtomicFile::checksum() {
  hash_buffered();
  return hasher_ ? hasher_->digest() : 0;
}

// Bytes before this call stay out of the new checksum, because they are hashed into the previous
// hasher, if any, before it is replaced.
void AtomicFile::start_checksum() {
  hash_buffered(); hasher_ = std::make_unique<checksum::Xxh3Stream>(); }

// With hasher_ set aside, write_pod and hash_buffered feed the trailer bytes only to whole_, if it
// is active. Restoring hasher_ lets later bytes continue the same running checksum.
void AtomicFile::write_checksum() {
  const std::uint64_t sum = checksum();
  auto hasher = std::move(hasher_);  // the trailer is not part of what it covers
  write_pod(sum);
  hash_buffered();
  hasher_ = std::move(hasher);
}


// Steps run in order: flush, fsync, close, rename, then an optional directory sync. Syncing before
// the rename means the target never names unwritten data. Any failure discards the temp file and
// reports failed_to_write_file with errno_. If fd_ is -1 (already committed, discarded or moved
// from), the commit fails.
Result<void> AtomicFile::commit(bool sync_directory) {
  const auto failed = [this] {
    discard();
    return failure(msg::failed_to_write_file(target_.string()), errno_);
  };
  if (fd_ < 0) return failed();
  if (!flush_buffer()) return failed();
  if (const int err = before_step(fs_, FileStep::Sync, temp_)) {
    errno_ = err;
    return failed();
  }
  if (::fsync(fd_) != 0) {
    errno_ = errno;
    return failed();
  }
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!closed) {
    errno_ = errno;
    return failed();
  }
  if (const int err = rename_file(temp_, target_, fs_)) {
    errno_ = err;
    return failed();
  }
  // Cleared so that the destructor does not try to unlink the renamed file.
  temp_.clear();
  if (sync_directory) io::sync_directory(parent_of(target_), fs_);
  return {};
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                   std::string open_error, FileSystem* fs) {
  ZEL_ASSIGN_OR_RETURN(AtomicFile file, AtomicFile::create(target, std::move(open_error), fs));
  file.write(content);
  return file.commit();
}

namespace {

// Removes the entries of `dir` that `owner` names a dead writer of.
template <class Owner>
void remove_temporaries_of_dead(const std::filesystem::path& dir, Owner&& owner) noexcept {
  // A directory that cannot be read, or an iteration error, ends the scan quietly, as noexcept
  // requires.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const long pid = owner(it->path().filename().native());
    if (pid == 0) continue;
    // Signal 0 only probes whether the process exists. EPERM means it exists under another user,
    // so its file is kept.
    const bool alive = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    if (!alive) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace

// Considers only entries whose names start with the target's file name followed by ".tmp.".
void remove_stale_temporaries(const std::filesystem::path& target) noexcept {
  const std::string target_name = target.filename().string();
  remove_temporaries_of_dead(parent_of(target), [&](std::string_view name) { return temp_owner(name, target_name); });
}

// The text before the first ".tmp." is taken as the target name. Example: "a.bin.tmp.12.3" gives
// pid 12, and ".tmp.5" is skipped.
void remove_stale_temporaries_in(const std::filesystem::path& dir) noexcept {
  remove_temporaries_of_dead(dir, [](std::string_view name) {
    const auto at = name.find(TEMP_INFIX);
    return at == std::string_view::npos || at == 0 ? 0 : temp_owner(name, name.substr(0, at));
  });
}

// Every failure is ignored: a refusal from the hook, a failed open, or a failed fsync.
void sync_directory(const std::filesystem::path& dir, FileSystem* fs) noexcept {
  if (before_step(fs, FileStep::Sync, dir) != 0) return;  // ignored, as a refusal by the system is
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Returns 0 or the errno. fdatasync flushes the data and the metadata needed to read it back.
int sync_file(const std::filesystem::path& file, FileSystem* fs) noexcept {
  if (const int err = before_step(fs, FileStep::Sync, file)) return err;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fdatasync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// The hook is asked about the destination path, not the source.
int rename_file(const std::filesystem::path& from, const std::filesystem::path& to, FileSystem* fs) noexcept {
  if (const int err = before_step(fs, FileStep::Rename, to)) return err;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Result<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to, FileSystem* fs) {
  if (const int err = rename_file(from, to, fs))
    return failure(msg::failed_to_write_file(to.string()), err);
  sync_directory(parent_of(to), fs);
  return {};
}

// Device and inode identify the file whatever path reaches it. stat follows symlinks, and a
// failure gives nullopt.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// symlink_status counts a dangling symlink as present, so the link itself is unlinked. A missing
// file returns 0 without asking the hook, and an ENOENT from a concurrent removal also counts as
// success.
int remove_file(const std::filesystem::path& file, FileSystem* fs) noexcept {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return 0;
  if (const int err = before_step(fs, FileStep::Remove, file)) return err;
  return ::unlink(file.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : file_(std::move(other.file_)),
      fd_(std::exchange(other.fd_, -1)),
      fs_(other.fs_),
      size_(other.size_),
      hash_(std::move(other.hash_)),
      torn_(other.torn_) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    file_ = std::move(other.file_);
    fd_ = std::exchange(other.fd_, -1);
    fs_ = other.fs_;
    size_ = other.size_;
    hash_ = std::move(other.hash_);
    torn_ = other.torn_;
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// `keep` truncates the file to its first `keep` bytes. A file shorter than `keep` fails as
// InvalidFormat, a checksum mismatch. The hook's Create step is asked only when the file does not
// exist yet.
Result<AppendFile> AppendFile::open(const std::filesystem::path& file, std::optional<std::uint64_t> keep,
                                    FileSystem* fs) {
  const auto failed = [&](int err) {
    return failure(msg::failed_to_open_for_writing(file.string()), err);
  };
  AppendFile out;
  out.file_ = file;
  out.fs_ = fs;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (const int err = before_step(fs, FileStep::Create, file)) return failed(err);
  }
  out.fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (out.fd_ < 0) return failed(errno);
  struct stat st {};
  if (::fstat(out.fd_, &st) != 0) return failed(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  out.size_ = keep ? std::min(*keep, size) : size;
  if (keep && *keep > size) return fail(ErrorCode::InvalidFormat, msg::checksum_mismatch(file.string()));
  // Truncates only when shrinking the file. An early error return leaves the descriptor to `out`'s
  // destructor.
  if (out.size_ < size && ::ftruncate(out.fd_, static_cast<off_t>(out.size_)) != 0) return failed(errno);
  std::vector<char> block(BUFFER_SIZE);
  // Reads back every kept byte to seed hash_, so the hash covers the whole file. EINTR retries,
  // and an early end of file counts as EIO.
  for (std::uint64_t at = 0; at < out.size_;) {
    const ssize_t n = ::pread(out.fd_, block.data(), std::min<std::uint64_t>(block.size(), out.size_ - at),
                              static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(n < 0 ? errno : EIO);
    out.hash_.update(block.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  // Positions the descriptor at the kept end, where append writes next.
  if (::lseek(out.fd_, static_cast<off_t>(out.size_), SEEK_SET) < 0) return failed(errno);
  return out;
}

// On a partial write, size_ and hash_ stay unchanged and torn_ is set, so the next append or sync
// cuts the file back to size_. An empty append still does that repair.
Result<void> AppendFile::append(std::string_view bytes) {
  const auto failed = [&](int err) {
    return failure(msg::failed_to_write_file(file_.string()), err);
  };
  // errno 0 adds no cause to the message and maps to IoError.
  if (fd_ < 0) return failed(0);
  if (torn_) {
    // A failed append left part of its bytes: cut them before going on.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0 || ::lseek(fd_, static_cast<off_t>(size_), SEEK_SET) < 0)
      return failed(errno);
    torn_ = false;
  }
  if (bytes.empty()) return {};
  if (const int err = before_step(fs_, FileStep::Write, file_, bytes.size())) return failed(err);
  if (!write_all(fd_, bytes.data(), bytes.size())) {
    torn_ = true;
    return failed(errno);
  }
  hash_.update(bytes);
  size_ += bytes.size();
  return {};
}

// Repairing a torn append first keeps a partial write out of the synced content.
Result<void> AppendFile::sync() {
  const auto failed = [&](int err) {
    return failure(msg::failed_to_write_file(file_.string()), err);
  };
  if (fd_ < 0) return failed(0);
  if (torn_) ZEL_TRY(append({}));
  if (const int err = before_step(fs_, FileStep::Sync, file_)) return failed(err);
  if (::fdatasync(fd_) != 0) return failed(errno);
  return {};
}

// The size comes from seeking to the end and back. Any stream failure returns false.
bool BoundedReader::open(const std::filesystem::path& path, std::ifstream& stream, std::uint64_t& size) {
  stream.open(path, std::ios::binary);
  if (!stream) return false;
  stream.seekg(0, std::ios::end);
  const auto end = stream.tellg();
  stream.seekg(0, std::ios::beg);
  if (end < 0 || !stream) return false;
  size = static_cast<std::uint64_t>(end);
  return true;
}

// Takes the last 8 bytes off remaining_ so that reads stop before the trailer. The hash starts
// from `prefix`.
bool BoundedReader::expect_checksum_trailer(std::string_view prefix) {
  if (remaining_ < sizeof(std::uint64_t)) return false;
  remaining_ -= sizeof(std::uint64_t);
  hasher_ = std::make_unique<checksum::Xxh3Stream>();
  hasher_->update(prefix);
  return true;
}

// Matches only when a trailer was expected and every byte before it has been consumed. The stored
// value is read in native byte order and compared with the hash.
bool BoundedReader::checksum_trailer_matches() {
  if (!hasher_ || remaining_ != 0) return false;
  const std::uint64_t want = hasher_->digest();
  std::uint64_t stored = 0;
  in_.read(reinterpret_cast<char*>(&stored), sizeof stored);
  return static_cast<std::size_t>(in_.gcount()) == sizeof stored && stored == want;
}

}  // namespace zel::io
