// The HNSW index file (float and quantized, with or without a checksum)
// read from a stream, as a database reads pinned bytes, then used.
#include <spanstream>

#include "hnsw_exercise.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes = zel::fuzz::with_small_capacity(zel::fuzz::as_text(data, size));
  std::ispanstream in(std::span<const char>(bytes.data(), bytes.size()));
  auto index = zel::HnswIndex::load(in, size);
  if (index) zel::fuzz::exercise_loaded_index(*index);
  return 0;
}
