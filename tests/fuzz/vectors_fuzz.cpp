// vectors.bin as a database reopens it: read-only, then writable with its
// ids restored from known vectors, and the writes that follow.
#include <cstring>
#include <filesystem>

#include "fuzz_util.hpp"
#include "storage/vector_store.hpp"

namespace {

constexpr std::size_t HEADER_SIZE = 64;

// The header's dimension when it is a plausible one, so most inputs get
// past the dimension check; otherwise a small one.
std::uint32_t dimension_of(std::string_view bytes) {
  std::uint32_t dim = 0;
  if (bytes.size() >= 12) std::memcpy(&dim, bytes.data() + 8, sizeof dim);
  return dim >= 1 && dim <= 4096 ? dim : 4;
}

// The vector a caller knows for `id`: the floats of slot id - 1 as the input
// holds them (so a restore finds them), or a vector of its own past the end.
std::optional<zel::Vector> known_vector(std::string_view bytes, std::uint32_t dim, std::uint64_t id) {
  std::vector<float> v(dim, static_cast<float>(id));
  const std::uint64_t at = HEADER_SIZE + (id - 1) * 4 * std::uint64_t{dim};
  if (at + 4 * std::uint64_t{dim} <= bytes.size()) std::memcpy(v.data(), bytes.data() + at, 4 * std::size_t{dim});
  return zel::Vector(std::move(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zel;
  const auto bytes = fuzz::as_text(data, size);
  const auto dir = fuzz::scratch_dir() / "vectors";
  std::filesystem::create_directories(dir);
  fuzz::write_scratch("vectors/vectors.bin", bytes);
  const std::uint32_t dim = dimension_of(bytes);

  {
    VectorStore reader(VectorStoreConfig{.path = dir, .dimension = dim, .read_only = true});
    if (!reader.init()) return 0;
    fuzz::check(reader.size() == 0 && !reader.add(1, *known_vector(bytes, dim, 1)),
                "a read-only store knows no ids and takes no writes");
  }

  VectorStore store(VectorStoreConfig{.path = dir, .dimension = dim, .initial_capacity = 4});
  if (!store.init()) return 0;
  fuzz::check(store.high_water() <= store.capacity(), "the high-water mark lies within the file");
  const std::uint64_t ids[] = {1, 2, 3, 40};
  const auto vector_of = [&](std::uint64_t id) { return known_vector(bytes, dim, id); };
  if (!store.restore_ids(ids, vector_of)) return 0;
  for (const std::uint64_t id : ids) {
    const auto v = store.get(id);
    fuzz::check(v && std::memcmp(v->data, vector_of(id)->data.data(), 4 * std::size_t{dim}) == 0,
                "a restored id reads its own vector");
  }
  (void)store.remove(2);
  const bool added = store.add(77, *vector_of(77)).has_value();
  fuzz::check(store.compact().has_value(), "a store compacts");
  for (const std::uint64_t id : {1, 3, 40, 77}) {
    if (id == 77 && !added) continue;
    const auto v = store.get(id);
    fuzz::check(v && std::memcmp(v->data, vector_of(id)->data.data(), 4 * std::size_t{dim}) == 0,
                "a compacted store keeps every vector");
  }
  fuzz::check(store.sync().has_value(), "a store syncs");
  return 0;
}
