// Storage internals: built into libzel, but not among the public headers a
// default install copies (the install component zel_storage_headers adds
// them for a native caller that still needs them). Includes only public
// headers and its siblings, so it reads the same from either place.
//
// MemoryMappedFile: one file on disk and a memory mapping of it. The only
// user of the POSIX mapping calls (mmap, msync, madvise, munmap) in the
// library; the atomic file writes and the directory lock make plain POSIX
// file calls of their own.
//
// No lock: the owner serialises every call. Every failure carries IoError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "zel/result.hpp"

namespace zel {

class MemoryMappedFile {
 public:
  MemoryMappedFile() = default;
  // Moves transfer the mapping, descriptor, sizes, path and flag and leave the
  // source closed.
  MemoryMappedFile(MemoryMappedFile&& other) noexcept;
  MemoryMappedFile& operator=(MemoryMappedFile&& other) noexcept;
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;
  // close().
  ~MemoryMappedFile();

  // Maps an existing file read-only (private). An empty file opens with a null
  // data() and no descriptor. Errors: "File does not exist: <path>",
  // "Failed to open file: <path>", "Failed to mmap file".
  Result<void> open_read(const std::filesystem::path& path);
  // Creates or truncates `path` (and its missing parent directories) to `size`
  // bytes, reserving the blocks of its first `reserved` bytes (all of them
  // by default), and maps it shared and writable, so writes through the
  // mapping never meet a full disk: a caller that reserves less writes past
  // it only after reserve_blocks(). Errors: "Failed to create file: <path>",
  // "Failed to set file size" (no room for it; the file is removed), "Failed
  // to mmap file".
  Result<void> open_write(const std::filesystem::path& path, std::size_t size,
                          std::uint64_t reserved = UINT64_MAX);
  // Maps a whole existing, non-empty file shared and writable, keeping its
  // content (used to reopen a store for writing). size() and mapped_size() are
  // the file length. Errors as open_read.
  Result<void> open_existing(const std::filesystem::path& path);

  // Grows a writable mapping and its file to `new_size` rounded up to 4096
  // bytes, reserving the new blocks first (unless `reserve_blocks` is false:
  // then see reserve_blocks()); never shrinks. data() may move: re-read it
  // afterwards. Errors: "Cannot resize read-only mapping", "Failed to extend
  // file" (no room: the old mapping stays as it was), "Failed to remap file
  // after resize" (then data() is null).
  Result<void> resize(std::size_t new_size, bool reserve_blocks = true);
  // Reserves the blocks of the file's first `length` bytes (at most the
  // mapping), before anything is written there. Errors: "Cannot resize
  // read-only mapping", "Failed to extend file" (no room).
  Result<void> reserve_blocks(std::uint64_t length);
  // Drops the whole pages inside [offset, offset + length) of the mapping
  // from the process's memory: what was written there stays in the page
  // cache until written back, and is read again when touched (a read-only
  // mapping holds no writes, so it just reads the file again).
  void release(std::uint64_t offset, std::uint64_t length) noexcept;
  // Copies `size` bytes at `offset` of the file into `dst` through the
  // descriptor (pread), leaving the mapping untouched: a fault in a mapping
  // maps the page cache's neighbouring pages too, so reading a few scattered
  // rows that way makes much of a large file resident. False when the file
  // is not open or holds fewer bytes there. Safe from several threads.
  bool read_at(std::uint64_t offset, void* dst, std::size_t size) const noexcept;
  // msync of a writable mapping; a no-op otherwise. Error: "Failed to sync mmap".
  Result<void> sync();
  // Flushes (when writable and `flush`) and releases the mapping; the
  // descriptor stays open. Without `flush` the written pages still reach the
  // file through the page cache, only not durably: for a caller that has
  // synced already, or that wrote nothing.
  void unmap(bool flush = true) noexcept;
  // unmap(flush), closes the descriptor and sets both sizes to 0.
  void close(bool flush = true) noexcept;

  // Start of the mapping, or null when nothing is mapped. Valid until the next
  // resize, unmap, close or open.
  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  // File size at open_read/open_existing; 0 after open_write and close.
  std::uint64_t size() const { return size_; }
  // Length of the current mapping.
  std::uint64_t mapped_size() const { return mapped_size_; }
  bool writable() const { return writable_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::byte* data_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t mapped_size_ = 0;
  std::filesystem::path path_;
  bool writable_ = false;
  int fd_ = -1;
};

}  // namespace zel
