// Private: the two file mechanisms every persistent component shares.
// AtomicFile replaces a file all at once (temporary file in the same
// directory, fsync, rename, fsync of the directory); BoundedReader reads a
// binary file knowing how many bytes remain, so a truncated or hostile file
// fails at the first short read instead of filling structures from garbage.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/checksum.hpp"
#include "zel/result.hpp"

namespace zel::io {

// Size and XXH3-64 checksum of (a prefix of) a file's content.
struct FileDigest {
  std::uint64_t size = 0;
  std::uint64_t checksum = 0;
  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

class AtomicFile {
 public:
  // Opens a fresh temporary file beside `target`. Fails with IoError and
  // `open_error` when it cannot be created.
  static Result<AtomicFile> create(const std::filesystem::path& target, std::string open_error);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless commit() succeeded.
  ~AtomicFile();

  // Buffered writes; a failure is remembered and reported by commit().
  void write(const void* data, std::size_t size);
  void write(std::string_view s) { write(s.data(), s.size()); }
  template <class T>
    requires std::is_trivially_copyable_v<T>
  void write_pod(const T& value) {
    write(&value, sizeof(T));
  }

  // Bytes written so far (since start_digest(), which comes first).
  std::uint64_t written() const { return written_; }

  // From now on every written byte also feeds a running XXH3-64.
  void start_checksum();
  // The checksum of the bytes written since start_checksum().
  std::uint64_t checksum();
  // Appends checksum() as 8 little-endian bytes (not themselves hashed).
  void write_checksum();
  // From now on (call it before the first write) every byte, a checksum
  // trailer included, also feeds a digest of the whole file.
  void start_digest();
  // The size and XXH3-64 of every byte written since start_digest().
  FileDigest digest();

  // Flushes, fsyncs, renames over the target and fsyncs the directory
  // (unless `sync_directory` is false: the caller fsyncs it later, before
  // anything depends on the rename). On any failure the target is untouched
  // and the temporary file removed.
  Result<void> commit(bool sync_directory = true);

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd);
  bool flush_buffer();
  // Feeds the buffered bytes not hashed yet to the running hashes.
  void hash_buffered();
  void discard() noexcept;

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool failed_ = false;
  std::vector<char> buffer_;
  std::unique_ptr<checksum::Xxh3Stream> hasher_;
  std::unique_ptr<checksum::Xxh3Stream> whole_;
  std::uint64_t written_ = 0;
  std::size_t hashed_ = 0;  // buffered bytes already fed to the hashes
};

// Writes `content` to `target` atomically.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                   std::string open_error);

// Removes the temporary files that processes no longer alive left beside
// `target` (a process killed mid-write never commits them). Errors are ignored.
void remove_stale_temporaries(const std::filesystem::path& target) noexcept;

// fsyncs a directory so a rename inside it is durable; errors are ignored
// (some file systems refuse to fsync directories).
void sync_directory(const std::filesystem::path& dir) noexcept;

// Makes a file's written data durable (fdatasync); false on failure.
bool sync_file(const std::filesystem::path& file) noexcept;

// Renames `from` over `to` and fsyncs the directory. IoError
// "Failed to write file: <to>" on failure.
Result<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

class BoundedReader {
 public:
  // Reads `in` from its current position; `size` is the number of bytes left.
  BoundedReader(std::istream& in, std::uint64_t size) : in_(in), remaining_(size) {}

  // Opens `path` for binary reading; the returned stream is in `stream`.
  static bool open(const std::filesystem::path& path, std::ifstream& stream, std::uint64_t& size);

  std::uint64_t remaining() const { return remaining_; }
  // Whether `count` items of `item_size` bytes can still be read.
  bool can_hold(std::uint64_t count, std::uint64_t item_size) const {
    return item_size == 0 || count <= remaining_ / item_size;
  }

  bool read(void* dst, std::uint64_t size) {
    if (size > remaining_) return false;
    in_.read(static_cast<char*>(dst), static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(in_.gcount()) != size) return false;
    remaining_ -= size;
    if (hasher_) hasher_->update(dst, size);
    return true;
  }
  template <class T>
    requires std::is_trivially_copyable_v<T>
  bool read_pod(T& value) {
    return read(&value, sizeof(T));
  }

  // For a file that ends in an 8-byte XXH3-64 of everything before it: the
  // `prefix` bytes already read start the checksum, later reads feed it, and
  // the last 8 bytes are held back from them. False when fewer than 8 remain.
  bool expect_checksum_trailer(std::string_view prefix);
  // After every other byte has been read: whether the trailer holds their
  // checksum. False when bytes are left unread or the checksum differs.
  bool checksum_trailer_matches();

 private:
  std::istream& in_;
  std::uint64_t remaining_;
  std::unique_ptr<checksum::Xxh3Stream> hasher_;
};

}  // namespace zel::io
