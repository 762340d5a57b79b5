#include "core/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <random>

namespace zel::io {
namespace {

constexpr std::size_t BUFFER_SIZE = 1 << 20;

// Temporary files are named "<target>.tmp.<pid>.<n>".
constexpr std::string_view TEMP_INFIX = ".tmp.";

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const auto n = counter.fetch_add(1, std::memory_order_relaxed);
  std::filesystem::path p = target;
  p += std::string(TEMP_INFIX) + std::to_string(::getpid()) + "." + std::to_string(n);
  return p;
}

// The writer's pid in a temporary file name of `target`, or 0 if it is none.
long temp_owner(std::string_view name, std::string_view target_name) {
  if (!name.starts_with(target_name)) return 0;
  name.remove_prefix(target_name.size());
  if (!name.starts_with(TEMP_INFIX)) return 0;
  name.remove_prefix(TEMP_INFIX.size());
  long pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data() || (end != name.data() + name.size() && *end != '.')) return 0;
  return pid > 0 ? pid : 0;
}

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

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {
  buffer_.reserve(BUFFER_SIZE);
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target, std::string open_error) {
  std::filesystem::path temp = temp_path_for(target);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(ErrorCode::IoError, std::move(open_error));
  return AtomicFile(target, std::move(temp), fd);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      failed_(other.failed_),
      buffer_(std::move(other.buffer_)),
      hasher_(std::move(other.hasher_)),
      whole_(std::move(other.whole_)),
      written_(other.written_),
      hashed_(other.hashed_) {
  other.temp_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    fd_ = std::exchange(other.fd_, -1);
    failed_ = other.failed_;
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
  if (!buffer_.empty() && !failed_) failed_ = !write_all(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  hashed_ = 0;
  return !failed_;
}

void AtomicFile::write(const void* data, std::size_t size) {
  if (failed_ || fd_ < 0) return;
  written_ += size;
  const char* p = static_cast<const char*>(data);
  if (buffer_.size() + size > BUFFER_SIZE) {
    if (!flush_buffer()) return;
    if (size >= BUFFER_SIZE) {
      if (hasher_) hasher_->update(p, size);
      if (whole_) whole_->update(p, size);
      failed_ = !write_all(fd_, p, size);
      return;
    }
  }
  buffer_.insert(buffer_.end(), p, p + size);
}

void AtomicFile::start_digest() {
  hash_buffered();
  whole_ = std::make_unique<checksum::Xxh3Stream>();
  written_ = 0;
}

FileDigest AtomicFile::digest() {
  hash_buffered();
  return {written_, whole_ ? whole_->digest() : 0};
}

std::uint64_t AtomicFile::checksum() {
  hash_buffered();
  return hasher_ ? hasher_->digest() : 0;
}

void AtomicFile::start_checksum() {
  hash_buffered(); hasher_ = std::make_unique<checksum::Xxh3Stream>(); }

void AtomicFile::write_checksum() {
  const std::uint64_t sum = checksum();
  auto hasher = std::move(hasher_);  // the trailer is not part of what it covers
  write_pod(sum);
  hash_buffered();
  hasher_ = std::move(hasher);
}


Result<void> AtomicFile::commit(bool sync_directory) {
  const std::string what = msg::failed_to_write_file(target_.string());
  if (fd_ < 0) return fail(ErrorCode::IoError, what);
  const bool ok = flush_buffer() && ::fsync(fd_) == 0;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!ok || !closed || ::rename(temp_.c_str(), target_.c_str()) != 0) {
    discard();
    return fail(ErrorCode::IoError, what);
  }
  temp_.clear();
  if (sync_directory) io::sync_directory(target_.has_parent_path() ? target_.parent_path() : std::filesystem::path("."));
  return {};
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                   std::string open_error) {
  ZEL_ASSIGN_OR_RETURN(AtomicFile file, AtomicFile::create(target, std::move(open_error)));
  file.write(content);
  return file.commit();
}

void remove_stale_temporaries(const std::filesystem::path& target) noexcept {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string target_name = target.filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const long pid = temp_owner(it->path().filename().native(), target_name);
    if (pid == 0) continue;
    const bool alive = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    if (!alive) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

void sync_directory(const std::filesystem::path& dir) noexcept {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool sync_file(const std::filesystem::path& file) noexcept {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

Result<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(ErrorCode::IoError, msg::failed_to_write_file(to.string()));
  sync_directory(to.has_parent_path() ? to.parent_path() : std::filesystem::path("."));
  return {};
}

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

bool BoundedReader::expect_checksum_trailer(std::string_view prefix) {
  if (remaining_ < sizeof(std::uint64_t)) return false;
  remaining_ -= sizeof(std::uint64_t);
  hasher_ = std::make_unique<checksum::Xxh3Stream>();
  hasher_->update(prefix);
  return true;
}

bool BoundedReader::checksum_trailer_matches() {
  if (!hasher_ || remaining_ != 0) return false;
  const std::uint64_t want = hasher_->digest();
  std::uint64_t stored = 0;
  in_.read(reinterpret_cast<char*>(&stored), sizeof stored);
  return static_cast<std::size_t>(in_.gcount()) == sizeof stored && stored == want;
}

}  // namespace zel::io
