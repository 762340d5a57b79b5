// The HNSW index file read from a read-only mapping (a quantized index keeps
// it and re-ranks from it), then used.
#include "hnsw_exercise.hpp"
#include "index/mapped_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = zel::fuzz::write_scratch("index.hnsw", zel::fuzz::with_small_capacity(zel::fuzz::as_text(data, size)));
  zel::MemoryMappedFile mapping;
  if (!mapping.open_read(path)) return 0;
  auto index = zel::detail::MappedIndex::load(std::move(mapping));
  if (index) zel::fuzz::exercise_loaded_index(*index);
  return 0;
}
