// The flat index file and the HNSW index file, damaged every way the table
// helper knows: each damaged file must load identical data or fail with an
// error. Without a checksum a changed float, id or setting cannot be seen;
// with one (SaveOptions::checksum) nothing may change unnoticed.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "damage_table.hpp"
#include "test_util.hpp"
#include "zel/flat_index.hpp"
#include "zel/hnsw_index.hpp"

namespace zel {
namespace {

using testing::DamageCounts;
using testing::DamageTable;
using testing::Field;
using testing::TempDir;
using testing::random_vector;

template <class Index>
DamageTable::LoadAndSave load_and_save(const TempDir& dir, bool checksum) {
  return [&dir, checksum](const std::filesystem::path& path) -> Result<std::string> {
    ZEL_ASSIGN_OR_RETURN(const Index loaded, Index::load(path.string()));
    ZEL_TRY(loaded.save((dir / "resaved").string(), SaveOptions{.checksum = checksum}));
    return testing::read_all(dir / "resaved");
  };
}

DamageCounts run_table(DamageTable& table, const std::vector<Field>& fields) {
  table.truncations();
  table.single_flips({0x01, 0x80, 0xFF});
  table.random_flips(300, 11);
  table.extremes(fields);
  return table.counts();
}

void expect_no_silent_change(const DamageCounts& c, bool checksum) {
  EXPECT_EQ(c.changed_structure, 0);
  if (checksum) {
    EXPECT_EQ(c.changed_payload, 0);
  }
  EXPECT_EQ(c.threw, 0);
  EXPECT_EQ(c.tried, c.clean_error + c.identical + c.changed_payload + c.changed_structure + c.threw);
  for (const std::string& what : c.structure_cases) ADD_FAILURE() << "silently changed: " << what;
  if (checksum) {
    for (const std::string& what : c.payload_cases) ADD_FAILURE() << "silently changed: " << what;
  }
}

TEST(DamagedFiles, FlatIndexFile) {
  for (const bool checksum : {false, true}) {
    SCOPED_TRACE(checksum ? "checksummed" : "plain");
    TempDir dir(testing::scratch_base());
    std::mt19937 rng(21);
    FlatIndex index(3, DistanceMetric::L2);
    for (std::uint64_t id : {3u, 9u, 10u, 77u, 1000u, 4096u}) ASSERT_OK(index.add(id, random_vector(rng, 3)));
    ASSERT_OK(index.save((dir / "flat").string(), SaveOptions{.checksum = checksum}));
    const std::string bytes = testing::read_all(dir / "flat");
    // The metric byte, the ids and the floats are content; the rest structure.
    DamageTable table(dir.path(), bytes, load_and_save<FlatIndex>(dir, checksum),
                      [](std::size_t at) { return at == 12 || at >= 21; });
    const DamageCounts counts = run_table(
        table, {{"version", 4, 4}, {"dimension", 8, 4}, {"metric", 12, 1, true}, {"entry count", 13, 8}});
    counts.print(checksum ? "flat index (checksum)" : "flat index");
    expect_no_silent_change(counts, checksum);
  }
}

// The file forms of an HNSW index: float (version 2), quantized with its
// floats (3), or with halves or codes in their place (4).
struct HnswForm {
  const char* name;
  Quantization quantization;
  RerankFloats rerank_floats;
  bool quantized() const { return quantization == Quantization::Int8; }
  // Bytes a quantized header adds before the element count: quantization,
  // the form (version 4), fitted count, range and the end of the records.
  std::size_t header_extra(std::uint32_t dim) const {
    if (!quantized()) return 0;
    return (rerank_floats == RerankFloats::Float32 ? 17 : 18) + 8 * std::size_t{dim};
  }
};

// Which bytes of an HNSW file are content: the settings other than the
// dimension, the quantizer's range, node ids, floats (halves, codes) and
// neighbour ids. Counts, levels, list lengths, the entry point, the magic,
// version, quantization and form, the stated end of the records and the
// padding before a quantized file's block are structure.
std::set<std::size_t> hnsw_structure(const std::string& bytes, const HnswForm& form) {
  const bool quantized = form.quantized();
  std::set<std::size_t> s;
  const auto range = [&s](std::size_t from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) s.insert(from + i);
  };
  std::uint32_t dim = 0;
  std::memcpy(&dim, bytes.data() + 8, 4);
  const std::size_t extra = form.header_extra(dim);
  range(0, 12);  // magic, version, dimension
  if (quantized) {
    range(53, extra == 17 + 8 * std::size_t{dim} ? 1 : 2);  // quantization (and form)
    range(extra + 45, 8);   // the end of the records
  }
  range(53 + extra, 28);  // element count, max level, entry point, node count
  std::uint64_t count = 0;
  std::memcpy(&count, bytes.data() + 73 + extra, 8);
  std::size_t at = 81 + extra;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::int32_t level = 0;
    std::memcpy(&level, bytes.data() + at + 8, 4);
    range(at + 8, 4);
    at += 12 + (quantized ? 0 : 4 * std::size_t{dim});
    for (int l = 0; l <= level; ++l) {
      std::uint32_t n = 0;
      std::memcpy(&n, bytes.data() + at, 4);
      range(at, 4);
      at += 4 + 8 * std::size_t{n};
    }
  }
  if (quantized) range(at, (64 - at % 64) % 64);
  return s;
}

// Every form of the file, plain and checksummed.
TEST(DamagedFiles, HnswIndexFile) {
  const HnswForm forms[] = {{"HNSW index", Quantization::Float, RerankFloats::Float32},
                            {"quantized HNSW index", Quantization::Int8, RerankFloats::Float32},
                            {"quantized HNSW index, halves", Quantization::Int8, RerankFloats::Float16},
                            {"quantized HNSW index, codes only", Quantization::Int8, RerankFloats::Omitted}};
  for (const HnswForm& form : forms) {
    const bool quantized = form.quantized();
    for (const bool checksum : {false, true}) {
      const std::string name = std::string(form.name) + (checksum ? " (checksum)" : "");
      SCOPED_TRACE(name);
      TempDir dir(testing::scratch_base());
      std::mt19937 rng(22);
      HnswConfig config;
      config.dimension = 3;
      config.m = 3;
      config.max_elements = 100;
      config.seed = 5;
      config.quantization = form.quantization;
      config.rerank_floats = form.rerank_floats;
      HnswIndex index(config);
      for (std::uint64_t id = 1; id <= 14; ++id) ASSERT_OK(index.add(id * 3, random_vector(rng, 3)));
      ASSERT_OK(index.remove(9));
      ASSERT_OK(index.save((dir / "index.hnsw").string(), SaveOptions{.checksum = checksum}));
      const std::string bytes = testing::read_all(dir / "index.hnsw");
      const std::set<std::size_t> structure = hnsw_structure(bytes, form);
      DamageTable table(dir.path(), bytes, load_and_save<HnswIndex>(dir, checksum),
                        [&structure, &bytes, checksum](std::size_t at) {
                          return !structure.contains(at) && !(checksum && at + 8 >= bytes.size());
                        });
      const std::size_t extra = form.header_extra(3);
      const std::size_t form_byte = extra == 18 + 8 * 3 ? 1 : 0;
      std::vector<Field> fields = {{"version", 4, 4},
                                   {"dimension", 8, 4},
                                   {"m", 12, 8, true},
                                   {"max_elements", 21, 8, true},
                                   {"ef_search", 37, 8, true},
                                   {"element count", 53 + extra, 8},
                                   {"max level", 61 + extra, 4},
                                   {"entry point", 65 + extra, 8},
                                   {"node count", 73 + extra, 8},
                                   {"first node level", 81 + extra + 8, 4},
                                   {"first list length", 81 + extra + 12 + (quantized ? 0 : 12), 4}};
      if (quantized) {
        fields.push_back({"quantization", 53, 1});
        if (form_byte != 0) fields.push_back({"form", 54, 1});
        fields.push_back({"fitted count", 54 + form_byte, 8, true});
        fields.push_back({"first range low", 62 + form_byte, 4, true});
        fields.push_back({"records end", 45 + extra, 8});
      }
      const DamageCounts counts = run_table(table, fields);
      counts.print(name.c_str());
      expect_no_silent_change(counts, checksum);
    }
  }
}

}  // namespace
}  // namespace zel
