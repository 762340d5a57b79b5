// The options of an HNSW index and what it reports about itself: how it
// picks neighbours and holds its vectors, its parameters (HnswConfig) and its
// statistics (IndexStats). Shared by the index (hnsw_index.hpp) and the
// database (database_options.hpp), which builds and reports one.
#pragma once

#include <cstdint>
#include <string>

#include "zel/vector.hpp"

namespace zel {

// How a node chooses its neighbours on each level, both when it is inserted
// and when one of its lists overflows.
enum class NeighborSelection : std::uint8_t {
  // Keep the nearest candidates. Cheap, but on clustered data a node's
  // links stay inside its own cluster, so a search needs a larger ef_search
  // for the same recall.
  Nearest = 0,
  // Walk the candidates nearest first and keep one only when it is nearer
  // to the node than to every neighbour kept before it (the diversity
  // heuristic of HNSW): links reach out to other regions, so a search finds
  // the same neighbours with a much smaller ef_search.
  Diverse = 1,
};

// How an index holds its vectors for searching.
enum class Quantization : std::uint8_t {
  // Searches read the float vectors.
  Float = 0,
  // Searches walk the graph on 8-bit codes (a per-dimension offset and
  // scale, fitted on the first 1 024 vectors and then kept), a quarter of
  // the floats' bytes, and score the best 2 x k (at least 20, at most
  // ef_search) hits again on the floats, returning the k nearest by them.
  // Inserts link by the floats, so the graph is the one a float index
  // builds. The floats are kept apart from the codes: in memory for
  // the vectors added since construction or a stream load; for those loaded
  // by load(path) (or from a database's files), in the file alone, read from it
  // (pread, through the page cache) for the few hits a search re-ranks.
  Int8 = 1,
};

// What a quantized index keeps of its floats, which its searches re-rank
// with (an index of Quantization::Float keeps its floats whole and ignores
// this setting).
enum class RerankFloats : std::uint8_t {
  // Every float as given: the index file is about as large as a float
  // index's.
  Float32 = 0,
  // Each vector rounded to half precision when added (its values must lie
  // within +-65504): the file holds 2 bytes per value, and the vector the
  // index returns and re-ranks with is the rounded one.
  Float16 = 1,
  // No floats in the file, only the codes: searches return the k nearest by
  // the codes' distances, without re-ranking. A loaded index gives back a
  // vector as its codes decode.
  Omitted = 2,
};

// The parameters of one index, copied into it at construction.
struct HnswConfig {
  std::uint32_t dimension = UNIFIED_DIM;  // floats in every vector
  std::uint64_t max_elements = 1000000;  // capacity: the largest number of live elements
  std::uint64_t m = 16;                  // neighbours kept per level (2 x m on level 0); values below 2 count as 2
  std::uint64_t ef_construction = 200;   // candidate list size while inserting
  std::uint64_t ef_search = 50;          // candidate list size on level 0 while searching
  DistanceMetric metric = DistanceMetric::Cosine;
  std::uint64_t seed = 42;               // seed of the level generator
  bool allow_replace = false;            // add accepts an id that is already present
  // Not stored in the index file: a loaded index uses Nearest until
  // set_neighbor_selection says otherwise.
  NeighborSelection neighbor_selection = NeighborSelection::Nearest;
  // Stored in the index file (version 3 when Int8).
  Quantization quantization = Quantization::Float;
  // Stored in the index file (version 4 when Int8 and not Float32). A
  // loaded index in the Float16 or Omitted form holds no floats in memory
  // for the nodes it read until its first add, which brings them all in
  // (from the file's halves, or decoded from the codes) to link by.
  RerankFloats rerank_floats = RerankFloats::Float32;
};

// Statistics of an index (also reported by the database).
struct IndexStats {
  std::uint64_t total_vectors = 0;       // live elements
  std::uint64_t dimension = 0;
  // dimension x live elements x 4 + index_size_bytes; for a quantized index
  // x 1 (its codes) in place of x 4, the floats being read only to re-rank.
  std::uint64_t memory_usage_bytes = 0;
  // 8 x the ids in all neighbour lists, removed nodes included: the lists'
  // bytes in the index file (in memory each link takes 4 bytes).
  std::uint64_t index_size_bytes = 0;
  DistanceMetric metric = DistanceMetric::Cosine;
  std::string index_type = "HNSW";
};

}  // namespace zel
