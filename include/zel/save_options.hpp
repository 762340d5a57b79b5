// How the standalone index files (FlatIndex, HnswIndex, BM25Engine) are
// saved. A default-constructed record writes the same bytes as a save
// without options.
#pragma once

#include <cstdint>

namespace zel {

class FileSystem;

// The size and XXH3-64 checksum of a whole saved file.
struct SavedDigest {
  std::uint64_t size = 0;
  std::uint64_t checksum = 0;
};

struct SaveOptions {
  // Writes the checked version of the file format: the file ends in an
  // XXH3-64 checksum of its content, which load verifies, so a flipped byte
  // anywhere (a float, a text) fails the load instead of changing the data.
  // Builds older than this option cannot read such files.
  bool checksum = false;
  // When set, receives the size and XXH3-64 of every byte of the file,
  // computed while it is written (HnswIndex::save only): a caller that
  // records the file's checksum needs no second pass over it.
  SavedDigest* digest = nullptr;
  // When set, every step of the save (create, write, sync, rename) is asked
  // of it first (HnswIndex::save only; see zel/file_system.hpp).
  FileSystem* file_system = nullptr;
};

}  // namespace zel
