// How the standalone index files (FlatIndex, HnswIndex, BM25Engine) are
// saved. A default-constructed record writes the same bytes as a save
// without options.
#pragma once

namespace zel {

struct SaveOptions {
  // Writes the checked version of the file format: the file ends in an
  // XXH3-64 checksum of its content, which load verifies, so a flipped byte
  // anywhere (a float, a text) fails the load instead of changing the data.
  // Builds older than this option cannot read such files.
  bool checksum = false;
};

}  // namespace zel
