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
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/checksum.hpp"
#include "zel/file_system.hpp"
#include "zel/result.hpp"

namespace zel::io {

// Size and XXH3-64 checksum of (a prefix of) a file's content.
struct FileDigest {
  std::uint64_t size = 0;
  std::uint64_t checksum = 0;
  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// `message` with the system's reason appended where it tells the user what
// to do (": No space left on device" for a full disk; also a quota or an
// I/O error); unchanged for any other errno.
std::string with_cause(std::string message, int err);

// The code of a file operation that failed with errno `err`: NoSpace for a
// full disk or quota (ENOSPC, EDQUOT), IoError for anything else.
ErrorCode code_for(int err);

// The failure of a file operation with errno `err`: code_for(err), and
// `message` with the cause as with_cause gives it.
[[nodiscard]] std::unexpected<Error> failure(std::string message, int err);

class AtomicFile {
 public:
  // Opens a fresh temporary file beside `target`, every step asked of `fs`
  // first (see FileSystem). Fails with IoError and `open_error` when it
  // cannot be created.
  static Result<AtomicFile> create(const std::filesystem::path& target, std::string open_error,
                                   FileSystem* fs = nullptr);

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
  // and the temporary file removed; the error is IoError "Failed to write
  // file: <target>" with the cause (see with_cause).
  Result<void> commit(bool sync_directory = true);

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd, FileSystem* fs);
  // write(2) of every byte, asked of the seam first; false (errno_ set) on failure.
  bool write_out(const char* data, std::size_t size);
  bool flush_buffer();
  // Feeds the buffered bytes not hashed yet to the running hashes.
  void hash_buffered();
  void discard() noexcept;

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  FileSystem* fs_ = nullptr;
  bool failed_ = false;
  int errno_ = 0;  // of the first failed step
  std::vector<char> buffer_;
  std::unique_ptr<checksum::Xxh3Stream> hasher_;
  std::unique_ptr<checksum::Xxh3Stream> whole_;
  std::uint64_t written_ = 0;
  std::size_t hashed_ = 0;  // buffered bytes already fed to the hashes
};

// Which file a path names: its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The identity of what `path` names now; nothing when it names nothing.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path) noexcept;

// Writes `content` to `target` atomically.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                   std::string open_error, FileSystem* fs = nullptr);

// Removes the temporary files that processes no longer alive left beside
// `target` (a process killed mid-write never commits them). Errors are ignored.
void remove_stale_temporaries(const std::filesystem::path& target) noexcept;
// The same for every file of `dir` ("<name>.tmp.<pid>.<n>" of a dead pid).
void remove_stale_temporaries_in(const std::filesystem::path& dir) noexcept;

// fsyncs a directory so a rename inside it is durable; errors are ignored
// (some file systems refuse to fsync directories).
void sync_directory(const std::filesystem::path& dir, FileSystem* fs = nullptr) noexcept;

// Makes a file's written data durable (fdatasync); 0, or the errno of the
// failure.
int sync_file(const std::filesystem::path& file, FileSystem* fs = nullptr) noexcept;

// Renames `from` over `to` (the step asked of `fs`); 0 or the errno.
int rename_file(const std::filesystem::path& from, const std::filesystem::path& to, FileSystem* fs = nullptr) noexcept;

// Renames `from` over `to` and fsyncs the directory. IoError
// "Failed to write file: <to>" (with the cause) on failure.
Result<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to,
                            FileSystem* fs = nullptr);

// Removes `file` if it exists (the step asked of `fs`); 0 or the errno.
int remove_file(const std::filesystem::path& file, FileSystem* fs = nullptr) noexcept;

// A file opened for appending, with every step asked of a FileSystem and a
// running XXH3-64 of its whole content (the bytes it held when opened,
// which the caller hashes, then every byte appended).
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Opens `file` (creating it when missing), cuts it to its first `keep`
  // bytes when given (what lies past them belongs to no commit) and hashes
  // what it keeps; later appends continue the hash. IoError "Failed to open
  // file for writing: <file>" (with the cause).
  static Result<AppendFile> open(const std::filesystem::path& file, std::optional<std::uint64_t> keep,
                                 FileSystem* fs);
  bool is_open() const { return fd_ >= 0; }
  // Appends `bytes` (hashed, written through at once). IoError "Failed to
  // write file: <file>" with the cause; the file may then hold part of them,
  // after the bytes the caller knows of (size() does not count them).
  Result<void> append(std::string_view bytes);
  // fdatasync; the same error.
  Result<void> sync();
  // The bytes it holds and their checksum, as far as appends succeeded.
  io::FileDigest digest() const { return {size_, hash_.digest()}; }
  std::uint64_t size() const { return size_; }

 private:
  void close() noexcept;
  std::filesystem::path file_;
  int fd_ = -1;
  FileSystem* fs_ = nullptr;
  std::uint64_t size_ = 0;
  checksum::Xxh3Stream hash_;
  bool torn_ = false;  // an append failed partway: the file holds bytes past size_
};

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
