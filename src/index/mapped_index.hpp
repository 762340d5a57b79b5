// Private to the library: loading an HNSW index file that the caller has
// mapped itself (the database maps a committed file to check it against its
// manifest, then hands the mapping over instead of reading it twice).
#pragma once

#include <string_view>

#include "storage/mmap_file.hpp"
#include "zel/hnsw_index.hpp"
#include "zel/result.hpp"

namespace zel::detail {

struct MappedIndex {
  // HnswIndex::load() of a file mapped read-only, with its errors. A
  // quantized index keeps the mapping (its pages released once loaded) and
  // reads its floats from that file instead of copying them; any other
  // index releases it on return.
  static Result<HnswIndex> load(MemoryMappedFile mapping);
  // Whether `bytes` (the start of a file at least) name a quantized index
  // file, one that load() keeps mapped.
  static bool is_quantized_file(std::string_view bytes);
};

}  // namespace zel::detail
