/*
 * Keeps one file descriptor and one mmap of it. open_read maps a file privately and read-only.
 * open_write creates or truncates a file, reserves its blocks, sizes it and maps it shared and
 * writable. open_existing maps an existing file shared and writable, keeping its content. resize
 * grows the file and remaps it, and read_at reads through the descriptor without touching the
 * mapping. Every open begins with close(), and every failure path, the move assignment and the
 * destructor also go through close(), so at most one file is held at a time.
 */
#include "storage/mmap_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/file_io.hpp"

namespace zel {
namespace {

// Rounding unit for resize and release; it is fixed here, not queried from the system.
constexpr std::uint64_t PAGE = 4096;

// Reserves the file's blocks up to `length` (growing it when shorter), so
// that writing through a shared mapping can never hit a full disk: ENOSPC
// comes back here instead of as SIGBUS on some later store.
// 0, or the error posix_fallocate returns (ENOSPC for a full disk).
int reserve(int fd, std::uint64_t length) {
  // posix_fallocate returns its error number instead of setting errno, and it rejects a zero
  // length, so zero is answered here as success.
  return length == 0 ? 0 : ::posix_fallocate(fd, 0, static_cast<off_t>(length));
}

// Sets the file's length to `length` without reserving its blocks.
bool set_length(int fd, std::uint64_t length) { return ::ftruncate(fd, static_cast<off_t>(length)) == 0; }

// Writable maps are MAP_SHARED so stores reach the file, while read-only maps are MAP_PRIVATE.
// MAP_FAILED becomes null, so callers test data_ alone.
std::byte* map(int fd, std::uint64_t length, bool writable) {
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  const int flags = writable ? MAP_SHARED : MAP_PRIVATE;
  void* p = ::mmap(nullptr, length, prot, flags, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::byte*>(p);
}

}  // namespace

MemoryMappedFile::MemoryMappedFile(MemoryMappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_size_(std::exchange(other.mapped_size_, 0)),
      path_(std::move(other.path_)),
      writable_(std::exchange(other.writable_, false)),
      fd_(std::exchange(other.fd_, -1)) {
  // A moved-from path is only valid, not empty; clearing it, like the -1 descriptor, leaves the
  // source looking closed to its own destructor.
  other.path_.clear();
}

MemoryMappedFile& MemoryMappedFile::operator=(MemoryMappedFile&& other) noexcept {
  // Without this guard, close() would drop the mapping that is about to be taken from the same
  // object.
  if (this != &other) {
    close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_size_ = std::exchange(other.mapped_size_, 0);
    path_ = std::move(other.path_);
    other.path_.clear();
    writable_ = std::exchange(other.writable_, false);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

MemoryMappedFile::~MemoryMappedFile() { close(); }

Result<void> MemoryMappedFile::open_read(const std::filesystem::path& path) {
  close();
  path_ = path;
  writable_ = false;
  std::error_code ec;
  // The error_code keeps exists() from throwing; a separate message tells a missing file apart
  // from one that cannot be opened.
  if (!std::filesystem::exists(path, ec)) return fail(ErrorCode::IoError, msg::file_does_not_exist(path.string()));
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The size comes from the open descriptor: another process may replace
  // the file under its name at any moment, and a mapping longer than the
  // file it maps would fault.
  struct stat st {};
  // S_ISREG turns away directories and devices, whose st_size means nothing for a mapping.
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close();
    return fail(ErrorCode::IoError, msg::failed_to_open_file(path.string()));
  }
  size_ = mapped_size_ = static_cast<std::uint64_t>(st.st_size);
  // mmap refuses a zero length, so an empty file keeps no mapping and no descriptor, and read_at
  // then returns false.
  if (size_ == 0) {
    ::close(fd_);
    fd_ = -1;
    return {};
  }
  data_ = map(fd_, mapped_size_, false);
  if (data_ == nullptr) {
    close();
    return fail(ErrorCode::IoError, msg::FAILED_TO_MMAP);
  }
  (void)::madvise(data_, mapped_size_, MADV_SEQUENTIAL);
  return {};
}

Result<void> MemoryMappedFile::open_existing(const std::filesystem::path& path) {
  close();
  path_ = path;
  writable_ = true;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return fail(ErrorCode::IoError, msg::file_does_not_exist(path.string()));
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st {};
  // Unlike open_read, an empty file is an error here, because a writable open must produce a
  // mapping.
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size <= 0) {
    close();
    return fail(ErrorCode::IoError, msg::failed_to_open_file(path.string()));
  }
  size_ = mapped_size_ = static_cast<std::uint64_t>(st.st_size);
  data_ = map(fd_, mapped_size_, true);
  if (data_ == nullptr) {
    close();
    return fail(ErrorCode::IoError, msg::FAILED_TO_MMAP);
  }
  return {};
}

Result<void> MemoryMappedFile::open_write(const std::filesystem::path& path, std::size_t size,
                                          std::uint64_t reserved) {
  close();
  path_ = path;
  writable_ = true;
  // mapped_size_ is set before anything can fail; size_ stays 0, which is what size() reports
  // after open_write.
  mapped_size_ = size;
  size_ = 0;
  std::error_code ec;
  // Directory errors go into ec; if the directory is still missing, the open below fails and
  // reports it.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    mapped_size_ = 0;
    return fail(ErrorCode::IoError, msg::failed_to_create_file(path.string()));
  }
  // With the default UINT64_MAX the whole size is reserved. For size 1 MiB and reserved 64 KiB,
  // only the first 64 KiB get blocks, and ftruncate supplies the rest of the length.
  const int reserved_error = reserve(fd_, std::min<std::uint64_t>(reserved, size));
  if (reserved_error != 0 || !set_length(fd_, size)) {
    // errno is read straight after the failing ftruncate, before close() and remove() can
    // overwrite it.
    const int err = reserved_error != 0 ? reserved_error : errno;
    // Nothing half-made stays behind under the file's name.
    close();
    std::filesystem::remove(path, ec);
    return io::failure(std::string(msg::FAILED_TO_SET_FILE_SIZE), err);
  }
  // mmap refuses a zero length; an empty writable file simply has no mapping.
  if (size == 0) return {};
  data_ = map(fd_, mapped_size_, true);
  if (data_ == nullptr) {
    close();
    return fail(ErrorCode::IoError, msg::FAILED_TO_MMAP);
  }
  return {};
}

Result<void> MemoryMappedFile::resize(std::size_t new_size, bool reserve_blocks) {
  if (!writable_ || fd_ < 0) return fail(ErrorCode::IoError, msg::CANNOT_RESIZE_READ_ONLY);
  // Example: mapped 4096 and new_size 5000 gives n = 8192; a new_size of 4096 or less returns at
  // once.
  if (new_size <= mapped_size_) return {};
  const std::uint64_t n = (new_size + PAGE - 1) / PAGE * PAGE;
  // Reserved before the old mapping goes: a full disk leaves it in place.
  const int err = reserve_blocks ? reserve(fd_, n) : (set_length(fd_, n) ? 0 : errno);
  if (err != 0) return io::failure(std::string(msg::FAILED_TO_EXTEND_FILE), err);
  // unmap() flushes the old pages by default before the file is mapped at its new length.
  unmap();
  data_ = map(fd_, n, true);
  if (data_ == nullptr) return fail(ErrorCode::IoError, msg::FAILED_TO_REMAP);
  // Updated only after the remap succeeds; after a failed map, data_ is null.
  mapped_size_ = n;
  return {};
}

Result<void> MemoryMappedFile::reserve_blocks(std::uint64_t length) {
  if (!writable_ || fd_ < 0) return fail(ErrorCode::IoError, msg::CANNOT_RESIZE_READ_ONLY);
  // Capped at the mapping, so this never lengthens the file past what is mapped.
  if (const int err = reserve(fd_, std::min(length, mapped_size_)))
    return io::failure(std::string(msg::FAILED_TO_EXTEND_FILE), err);
  return {};
}

void MemoryMappedFile::release(std::uint64_t offset, std::uint64_t length) noexcept {
  if (data_ == nullptr) return;
  // The start rounds up and the end rounds down, so only pages wholly inside the range are
  // dropped. Example: offset 100 and length 10000 give first 4096 and end 8192, which is one page.
  const std::uint64_t first = (offset + PAGE - 1) / PAGE * PAGE;
  const std::uint64_t end = std::min(offset + length, mapped_size_) / PAGE * PAGE;
  if (end > first) (void)::madvise(data_ + first, end - first, MADV_DONTNEED);
}

bool MemoryMappedFile::read_at(std::uint64_t offset, void* dst, std::size_t size) const noexcept {
  if (fd_ < 0) return false;
  auto* out = static_cast<char*>(dst);
  while (size > 0) {
    // pread leaves the descriptor's file offset alone, so concurrent callers do not disturb each
    // other.
    const ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
    // An interrupted call is retried; n == 0 means the file ended before `size` bytes were read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

Result<void> MemoryMappedFile::sync() {
  if (data_ == nullptr || !writable_) return {};
  // MS_SYNC returns only after the pages have been written back.
  if (::msync(data_, mapped_size_, MS_SYNC) != 0) return fail(ErrorCode::IoError, msg::FAILED_TO_SYNC_MMAP);
  return {};
}

void MemoryMappedFile::unmap(bool flush) noexcept {
  if (data_ == nullptr) return;
  // Inside a noexcept path the msync result cannot be reported, so it is dropped.
  if (writable_ && flush) (void)::msync(data_, mapped_size_, MS_SYNC);
  ::munmap(data_, mapped_size_);
  data_ = nullptr;
}

void MemoryMappedFile::close(bool flush) noexcept {
  unmap(flush);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // path_ and writable_ survive close; only the sizes, mapping and descriptor are reset.
  size_ = 0;
  mapped_size_ = 0;
}

}  // namespace zel
