// Storage internals: built into libzel, but not among the public headers a
// default install copies (the install component zel_storage_headers adds
// them for a native caller that still needs them). Includes only public
// headers and its siblings, so it reads the same from either place.
//
// VectorStore: fixed-dimension float vectors by 64-bit id in one memory-mapped
// file, "vectors.bin", with a 64-byte header followed by fixed-size slots.
//
// Reopening: the file does not record which id owns which slot, so a store
// opened on an existing file knows no ids. It is reopened writable and never
// hands out a slot below the high-water mark (the number of slots ever used,
// kept in the header's reserved bytes at offset 40; a file whose reserved
// bytes are zero uses its live count instead). Adds therefore never overwrite
// an earlier vector. A caller that still knows the live ids and their vectors
// (the database, from its index) calls restore_ids() once after init: the
// store matches each id to the slot holding exactly its floats and recycles
// every unclaimed slot, so the file does not grow across reopen cycles.
//
// No lock: the owner serialises every call (the database holds its exclusive
// lock for writes). Movable, not copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "mmap_file.hpp"  // a sibling: found beside this header wherever it is
#include "zel/file_system.hpp"
#include "zel/result.hpp"
#include "zel/vector.hpp"

namespace zel {

struct VectorStoreConfig {
  std::filesystem::path path;             // directory holding "vectors.bin"
  std::uint32_t dimension = UNIFIED_DIM;  // floats per vector
  std::uint64_t initial_capacity = 10000; // slots of a newly created file
  // 0: the file's blocks are reserved whole when it is created or grown.
  // Otherwise they are reserved as slots come into use, at least this many
  // bytes (and a quarter of what is reserved) at a time: a new file of 10 000
  // slots takes a few blocks, not all of its length. Either way a full disk
  // fails an add cleanly, before anything is written.
  std::uint64_t reserve_step = 0;
  // Map an existing file read-only and never create one; every write then
  // fails with IoError "Vectors file is open read-only".
  bool read_only = false;
  // When set, every reservation, growth and sync of the file is asked of
  // it first (see zel/file_system.hpp); it must outlive the store.
  FileSystem* file_system = nullptr;
};

class VectorStore {
 public:
  // Stores the config; nothing is opened until init().
  explicit VectorStore(const VectorStoreConfig& config);
  VectorStore(VectorStore&& other) noexcept;
  // Syncs the store it overwrites first.
  VectorStore& operator=(VectorStore&& other) noexcept;
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;
  // sync() (result ignored), then releases the file.
  ~VectorStore();

  // Opens or creates path/"vectors.bin" (read-only: opens it when present,
  // else the store is empty). Errors: IoError "Vectors file too
  // small" (shorter than its header or than the capacity it claims),
  // "Invalid vectors file magic", "Unsupported vectors file version";
  // DimensionMismatch for another dimension (or a dimension of 0); the
  // MemoryMappedFile errors of open/create.
  Result<void> init();

  // Copies `vector` into a free slot. Errors: DimensionMismatch "Expected
  // dimension D but got N", DuplicateId "Vector ID already exists", IoError
  // "Failed to allocate vector slot" (on a full disk "Failed to allocate
  // vector slot in file: <path>: No space left on device") / "Failed to get
  // slot pointer" (also before init) / "Vectors file is open read-only". A
  // failed add changes neither the id table nor the header, and nothing is
  // ever written through the mapping beyond the blocks reserved for it.
  Result<void> add(std::uint64_t id, VectorView vector);
  // A view into the mapping, valid until the next add that grows the file, the
  // next compact or restore_ids, or the store's destruction.
  std::optional<VectorView> get(std::uint64_t id) const;
  bool contains(std::uint64_t id) const;
  // Frees the id's slot for reuse (last in, first out). Error: NotFound
  // "Vector ID not found".
  Result<void> remove(std::uint64_t id);
  // Known ids in the hash map's iteration order.
  std::vector<std::uint64_t> all_ids() const;
  // Moves vectors down into freed slots; the file never shrinks.
  Result<void> compact();
  // Flushes the mapping when anything was written since the last sync; does
  // nothing otherwise. Error: IoError "Failed to sync mmap". The store keeps
  // no vectors in the process's memory: slots filled by adds are dropped from
  // it as the file grows, and every slot at sync (they stay in the page cache
  // and come back when read).
  Result<void> sync();
  // capacity x slot size + 16 x number of known ids.
  std::size_t memory_usage() const;

  // Re-binds a reopened store to the ids its caller knows. For each id of
  // `ids` not yet known, `vector_of(id)` supplies its vector; the id takes an
  // unclaimed slot below the high-water mark holding exactly those floats, or
  // is written to a new slot when none does (an id without a vector is
  // skipped). Slots below the mark that no id claims become free. Costs one
  // hash of every used slot. Errors: as add. Call once after init, before
  // other writes.
  Result<void> restore_ids(std::span<const std::uint64_t> ids,
                           const std::function<std::optional<Vector>(std::uint64_t)>& vector_of);

  // Number of slots the file holds.
  std::uint64_t capacity() const { return capacity_; }
  // Slots ever handed out; no slot at or above it holds a vector.
  std::uint64_t high_water() const { return high_water_; }
  std::uint32_t dimension() const { return config_.dimension; }
  // Number of known ids.
  std::size_t size() const { return id_to_slot_.size(); }

  // Internal, exposed for tests: the next slot to use, or all bits set when
  // the file cannot grow; the address of a slot or null when unmapped or out
  // of range.
  std::uint64_t allocate_slot();
  std::byte* get_slot_ptr(std::uint64_t slot) const;

 private:
  void write_header_counts();
  std::uint64_t live_count() const;
  // Reserves the blocks under slots [0, slots) when reserve_step is set;
  // 0, or the errno of the failure.
  int reserve_slots(std::uint64_t slots);
  // Drops the filled slots below `slot` from memory, a megabyte at a time.
  void release_below(std::uint64_t slot);

  VectorStoreConfig config_;
  MemoryMappedFile file_;
  std::unordered_map<std::uint64_t, std::uint64_t> id_to_slot_;
  std::vector<std::uint64_t> free_slots_;
  std::uint64_t capacity_ = 0;
  std::uint64_t slot_size_ = 0;
  std::uint64_t high_water_ = 0;
  // After a reopen: slots below this may hold vectors of ids not (yet)
  // restored, so they are never handed out; `unknown_live_` of them were live.
  std::uint64_t reserved_floor_ = 0;
  std::uint64_t unknown_live_ = 0;
  // The mapping holds writes not yet flushed by sync().
  bool unsynced_ = false;
  // Bytes from the start of the file whose blocks are reserved, and below
  // which appended slots were dropped from memory.
  std::uint64_t reserved_ = 0;
  std::uint64_t released_ = 0;
  // Why the last allocate_slot() failed (an errno), 0 when it did not.
  int allocation_errno_ = 0;
};

}  // namespace zel
