// Part of hnsw_index.cpp, which includes it once: the index is one translation
// unit, so its hot loops' types and their containers have internal linkage
// and the compiler inlines them as it would in one file (split into units
// of their own, an index build ran 6 % more instructions).
//
// The index file. Version 2 holds the nodes with their vectors and neighbour
// lists by id; version 3, a quantized index, holds its quantizer's range,
// the nodes without vectors, then every node's floats in one aligned block
// that a loader may map instead of reading; version 4, a quantized index
// that keeps its floats at half precision or not at all, holds halves or
// the codes in that block. Bit 8 of the version adds an XXH3-64 of every
// byte before it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <istream>
#include <memory>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/file_io.hpp"
#include "index/hnsw_graph.hpp"
#include "storage/mmap_file.hpp"
#include "zel/hnsw_index.hpp"
#include "zel/save_options.hpp"

namespace zel {
namespace {

constexpr char MAGIC[4] = {'L', 'E', 'Z', '\0'};
constexpr std::uint32_t FILE_VERSION = 2;
// Bit 8 of the version field: the layout of the low byte's version followed
// by an XXH3-64 of every byte before it.
constexpr std::uint32_t CHECKED_FILE_VERSION = FILE_VERSION | 0x100;
// A quantized index: version 2's header, then the quantization, the count
// of vectors its range was fitted on, the range (low, high per dimension)
// and the offset at which the node records end; the nodes without their
// vectors; zeros up to a multiple of FLOATS_ALIGN bytes; then every node's
// floats in node order, a block that a loader can map rather than read.
// The stated end pins the records: a damaged level or length that moved
// it would otherwise read padding zeros as empty lists.
constexpr std::uint32_t QUANTIZED_FILE_VERSION = 3;
constexpr std::uint32_t CHECKED_QUANTIZED_FILE_VERSION = QUANTIZED_FILE_VERSION | 0x100;
// Version 3 with one more byte after the quantization, the RerankFloats
// form (Float16 or Omitted; Float32 writes version 3): the block holds each
// node's halves, or its codes (dimension bytes) when no floats are kept.
constexpr std::uint32_t QUANTIZED_FORM_FILE_VERSION = 4;
constexpr std::uint32_t CHECKED_QUANTIZED_FORM_FILE_VERSION = QUANTIZED_FORM_FILE_VERSION | 0x100;
constexpr std::uint64_t FLOATS_ALIGN = 64;

// Bytes per value in the block of a quantized file.
constexpr std::uint64_t block_value_bytes(RerankFloats form) {
  switch (form) {
    case RerankFloats::Float32: return sizeof(float);
    case RerankFloats::Float16: return sizeof(half::Half);
    case RerankFloats::Omitted: return 1;
  }
  return sizeof(float);
}

// The entry point and top level of the nodes save writes: as kept, unless
// a replacing add gave the entry point's id to a node of a lower level.
std::pair<std::uint64_t, std::int32_t> entry_of_current_nodes(const Graph& x, std::uint64_t entry, std::int32_t top) {
  const std::uint32_t pos = x.id_to_index.find(entry);
  if (pos == NO_POS || x.nodes[pos].level == top) return {entry, top};
  std::uint32_t best = pos;
  for (std::uint32_t p = 0; p < x.nodes.size(); ++p) {
    if (x.id_to_index.find(x.nodes[p].id) == p && x.nodes[p].level > x.nodes[best].level) best = p;
  }
  return {x.nodes[best].id, x.nodes[best].level};
}

// Cross-checks a loaded file's header against its nodes (all read, with
// max_level at most the highest node level): every value save writes
// follows from the nodes, so any other value means damage.
Result<void> check_loaded_header(const Graph& x, const io::BoundedReader& r, std::uint64_t stated_count, std::int32_t stated_level,
                                 std::uint64_t stated_entry) {
  const auto inconsistent = [](std::string_view detail) {
    return fail(ErrorCode::InvalidFormat, msg::invalid_file_format(detail));
  };
  if (r.remaining() != 0) return inconsistent(msg::BYTES_AFTER_LAST_RECORD);
  if (stated_count != x.nodes.size())
    return inconsistent(msg::element_count_mismatch(stated_count, x.nodes.size()));
  if (x.config.max_elements < x.nodes.size())
    return inconsistent(msg::capacity_below_count(x.config.max_elements, x.nodes.size()));
  std::int32_t top_level = 0;
  for (const Graph::Node& n : x.nodes) top_level = std::max(top_level, n.level);
  if (stated_level != top_level) return inconsistent(msg::bad_max_level(stated_level, top_level));
  const std::uint32_t entry = x.id_to_index.find(stated_entry);
  const bool entry_ok = x.nodes.empty() ? stated_entry == 0 : entry != NO_POS && x.nodes[entry].level == top_level;
  if (!entry_ok) return inconsistent(msg::bad_entry_point(stated_entry));
  return {};
}

// Sets the lists load read, in node and level order: each id becomes the
// position of its node, or a dangling link when no node holds it.
void link_loaded_lists(Graph& x, std::span<const std::uint64_t> listed,
                       std::span<const std::pair<std::size_t, std::uint32_t>> spans) {
  std::unordered_map<std::uint64_t, Link> dangling_links;
  std::vector<Link>& links = x.own.ids;
  std::size_t next = 0;
  for (std::uint32_t pos = 0; pos < x.nodes.size(); ++pos) {
    for (int l = 0; l <= x.nodes[pos].level; ++l) {
      const auto [start, count] = spans[next++];
      links.clear();
      for (const std::uint64_t id : listed.subspan(start, count)) {
        const std::uint32_t p = x.id_to_index.find(id);
        if (p != NO_POS) {
          links.push_back(p);
          continue;
        }
        const auto [it, added] = dangling_links.try_emplace(id, DANGLING + static_cast<Link>(x.dangling.size()));
        if (added) x.dangling.push_back(id);
        links.push_back(it->second);
      }
      x.set_links(pos, l, links);
    }
  }
}

// Reads the block of a quantized file (every node's floats, halves or
// codes in node order), checks each vector and derives its norm and codes
// (or, from codes, the norm of what they stand for); floats go to memory
// unless the file is mapped, halves are widened there unless it is.
Result<void> read_value_block(Graph& x, io::BoundedReader& r) {
  const std::uint32_t dim = x.config.dimension;
  const RerankFloats form = x.config.rerank_floats;
  std::vector<float> scratch(dim);
  std::vector<half::Half> halves(form == RerankFloats::Float16 ? dim : 0);
  const auto invalid = [] { return fail(ErrorCode::InvalidFormat, std::string(msg::INVALID_FILE_FORMAT)); };
  for (std::uint32_t pos = 0; pos < x.nodes.size(); ++pos) {
    float* v = pos < x.mapped_count ? scratch.data() : x.memory_row(pos);
    if (form == RerankFloats::Omitted) {
      std::uint8_t* codes = x.codes.data() + std::size_t{pos} * x.code_stride;
      if (!r.read(codes, dim)) return invalid();
      x.code_sq[pos] = x.quantizer.decoded_sq(codes);
      x.quantizer.decode(codes, v);
      if (x.stores_norms) x.norms[pos] = std::sqrt(kernels::dot(v, v, dim));
      continue;
    }
    if (form == RerankFloats::Float16) {
      if (!r.read(halves.data(), sizeof(half::Half) * std::uint64_t{dim})) return invalid();
      if (!std::all_of(halves.begin(), halves.end(), half::is_finite))
        return fail(ErrorCode::InvalidFormat, msg::invalid_file_format(msg::non_finite_vector_of(x.nodes[pos].id)));
      half::from_half(halves.data(), v, dim);
    } else if (!r.read(v, 4 * std::uint64_t{dim})) {
      return invalid();
    }
    if (!is_finite_vector(VectorView(v, dim)))
      return fail(ErrorCode::InvalidFormat, msg::invalid_file_format(msg::non_finite_vector_of(x.nodes[pos].id)));
    if (x.stores_norms) x.norms[pos] = std::sqrt(kernels::dot(v, v, dim));
    x.encode(pos, v);
  }
  return {};
}

// Whether `bytes` (the start of a file at least) name a quantized index file.
bool is_quantized_file(std::string_view bytes) {
  std::uint32_t version = 0;
  if (bytes.size() < sizeof MAGIC + sizeof version || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) return false;
  std::memcpy(&version, bytes.data() + sizeof MAGIC, sizeof version);
  return (version & 0xFF) == QUANTIZED_FILE_VERSION || (version & 0xFF) == QUANTIZED_FORM_FILE_VERSION;
}

// Writes the index file of `x` (see HnswIndex::save), under its shared lock.
Result<void> write_index(const Graph& x, std::string_view path, const SaveOptions& options) {
  std::shared_lock guard(x.lock);
  ZEL_ASSIGN_OR_RETURN(io::AtomicFile file,
                       io::AtomicFile::create(std::filesystem::path(path), std::string(msg::FAILED_TO_OPEN_FOR_WRITING),
                                              options.file_system));
  // Only each live id's current node is written: the file has no flag for
  // removed nodes, which would come back as live vectors, and a node whose
  // id a replacing add moved on would repeat the id. Other lists may still
  // name them.
  const auto current = [&x](std::uint32_t p) {
    return !x.nodes[p].deleted && x.id_to_index.find(x.nodes[p].id) == p;
  };
  std::uint64_t stored = 0;
  for (std::uint32_t p = 0; p < x.nodes.size(); ++p) stored += current(p) ? 1 : 0;
  Scratch copy;
  std::vector<std::uint64_t> ids;
  const auto [entry_point, max_level] =
      x.with_access([&](const auto& access) { return std::apply([&x](auto... top) { return entry_of_current_nodes(x, top...); }, access.top(x)); });

  if (options.digest != nullptr) file.start_digest();
  if (options.checksum) file.start_checksum();
  file.write(MAGIC, sizeof MAGIC);
  const RerankFloats form = x.config.rerank_floats;
  const std::uint32_t version = !x.quantized                    ? FILE_VERSION
                                : form == RerankFloats::Float32 ? QUANTIZED_FILE_VERSION
                                                                : QUANTIZED_FORM_FILE_VERSION;
  file.write_pod(options.checksum ? version | 0x100 : version);
  file.write_pod(x.config.dimension);
  file.write_pod(x.config.m);
  file.write_pod(static_cast<std::uint8_t>(x.config.metric));
  file.write_pod(x.config.max_elements);
  file.write_pod(x.config.ef_construction);
  file.write_pod(x.ef_search.load(std::memory_order_relaxed));
  file.write_pod(x.config.seed);
  if (x.quantized) {
    file.write_pod(static_cast<std::uint8_t>(x.config.quantization));
    if (version == QUANTIZED_FORM_FILE_VERSION) file.write_pod(static_cast<std::uint8_t>(form));
    file.write_pod(x.quantizer.fitted());
    file.write(x.quantizer.low().data(), sizeof(float) * x.config.dimension);
    file.write(x.quantizer.high().data(), sizeof(float) * x.config.dimension);
    std::uint64_t records = 0;
    for (std::uint32_t p = 0; p < x.nodes.size(); ++p) {
      if (!current(p)) continue;
      records += 12;
      for (int l = 0; l <= x.nodes[p].level; ++l)
        records += 4 + 8 * x.with_access([&](const auto& access) { return access.list(x, p, l, copy).size(); });
    }
    file.write_pod(file.written() + sizeof records + 28 + records);  // 28: the counts below
  }
  file.write_pod(stored);  // the element count; a replacing add counts twice in memory
  file.write_pod(max_level);
  file.write_pod(entry_point);
  file.write_pod(stored);
  for (std::uint32_t p = 0; p < x.nodes.size(); ++p) {
    if (!current(p)) continue;
    const Graph::Node& n = x.nodes[p];
    file.write_pod(n.id);
    file.write_pod(n.level);
    if (!x.quantized) file.write(x.row(p), sizeof(float) * x.config.dimension);
    for (int l = 0; l <= n.level; ++l) {
      const auto list = x.with_access([&](const auto& access) { return access.list(x, p, l, copy); });
      ids.clear();
      for (const Link link : list) ids.push_back(x.id_of(link));
      file.write_pod(static_cast<std::uint32_t>(ids.size()));
      file.write(ids.data(), sizeof(std::uint64_t) * ids.size());
    }
  }
  if (x.quantized) {
    static constexpr char ZEROS[FLOATS_ALIGN] = {};
    file.write(ZEROS, (FLOATS_ALIGN - file.written() % FLOATS_ALIGN) % FLOATS_ALIGN);
    const std::uint32_t dim = x.config.dimension;
    std::vector<float> buffer(dim);
    std::vector<half::Half> halves(dim);
    for (std::uint32_t p = 0; p < x.nodes.size(); ++p) {
      if (!current(p)) continue;
      if (form == RerankFloats::Omitted) {
        file.write(x.code_row(p), dim);
        continue;
      }
      const float* v = x.floats_of(p, buffer.data());
      if (form == RerankFloats::Float32) {
        file.write(v, sizeof(float) * dim);
        continue;
      }
      half::to_half(v, halves.data(), dim);  // exact: the vector was rounded when added
      file.write(halves.data(), sizeof(half::Half) * dim);
    }
  }
  if (options.checksum) file.write_checksum();
  ZEL_TRY(file.commit());
  if (options.digest != nullptr) *options.digest = {file.digest().size, file.digest().checksum};
  return {};
}

// Reads an index file (see HnswIndex::load) into a new `Index`, a Graph
// built from the file's configuration; a quantized index whose file is
// `mapping` keeps the mapping and reads its floats there.
template <class Index>
Result<std::unique_ptr<Index>> read_index(std::istream& in, std::uint64_t size, MemoryMappedFile* mapping) {
  io::BoundedReader r(in, size);
  const auto invalid = [] { return fail(ErrorCode::InvalidFormat, std::string(msg::INVALID_FILE_FORMAT)); };
  const auto inconsistent = [](std::string_view detail) {
    return fail(ErrorCode::InvalidFormat, msg::invalid_file_format(detail));
  };

  char magic[4];
  if (!r.read(magic, sizeof magic) || std::memcmp(magic, MAGIC, sizeof magic) != 0) return invalid();
  std::uint32_t version = 0;
  if (!r.read_pod(version)) return invalid();
  if (version != 1 && version != FILE_VERSION && version != CHECKED_FILE_VERSION &&
      version != QUANTIZED_FILE_VERSION && version != CHECKED_QUANTIZED_FILE_VERSION &&
      version != QUANTIZED_FORM_FILE_VERSION && version != CHECKED_QUANTIZED_FORM_FILE_VERSION)
    return fail(ErrorCode::InvalidFormat, msg::unsupported_file_version(version));
  const bool checked = (version & 0x100) != 0;
  const bool with_form = (version & 0xFF) == QUANTIZED_FORM_FILE_VERSION;
  const bool quantized = (version & 0xFF) == QUANTIZED_FILE_VERSION || with_form;
  if (checked) {
    char prefix[sizeof magic + sizeof version];
    std::memcpy(prefix, magic, sizeof magic);
    std::memcpy(prefix + sizeof magic, &version, sizeof version);
    if (!r.expect_checksum_trailer({prefix, sizeof prefix})) return invalid();
  }
  // Where the next byte read sits in the file.
  const std::uint64_t body = checked ? size - sizeof(std::uint64_t) : size;
  const auto offset = [&r, body] { return body - r.remaining(); };

  HnswConfig config;
  std::uint8_t metric = 0;
  if (!r.read_pod(config.dimension) || !r.read_pod(config.m) || !r.read_pod(metric)) return invalid();
  config.metric = static_cast<DistanceMetric>(metric);
  if (version >= 2 && (!r.read_pod(config.max_elements) || !r.read_pod(config.ef_construction) ||
                       !r.read_pod(config.ef_search) || !r.read_pod(config.seed)))
    return invalid();
  // An index raises m to 2 and searches with ef_search > 0; other values
  // were never written by one.
  if (config.m < 2) return inconsistent(msg::M_BELOW_TWO);
  if (config.ef_search == 0) return inconsistent(msg::EF_SEARCH_ZERO);
  std::uint64_t fitted = 0, records_end = 0;
  std::vector<float> low, high;
  if (quantized) {
    std::uint8_t kind = 0;
    if (!r.read_pod(kind) || kind != static_cast<std::uint8_t>(Quantization::Int8)) return invalid();
    // Version 4 names a form other than Float32, which is version 3.
    std::uint8_t form = 0;
    if (with_form && (!r.read_pod(form) || (form != static_cast<std::uint8_t>(RerankFloats::Float16) &&
                                            form != static_cast<std::uint8_t>(RerankFloats::Omitted))))
      return invalid();
    if (!r.read_pod(fitted) || !r.can_hold(config.dimension, 8)) return invalid();
    config.quantization = Quantization::Int8;
    config.rerank_floats = static_cast<RerankFloats>(form);
    low.resize(config.dimension);
    high.resize(config.dimension);
    if (!r.read(low.data(), 4 * std::uint64_t{config.dimension}) ||
        !r.read(high.data(), 4 * std::uint64_t{config.dimension}) || !r.read_pod(records_end))
      return invalid();
    for (std::uint32_t d = 0; d < config.dimension; ++d)
      if (!std::isfinite(low[d]) || !std::isfinite(high[d]) || !(low[d] <= high[d]))
        return inconsistent(msg::BAD_QUANTIZER_RANGE);
  }
  std::uint64_t element_count = 0, entry_point = 0, node_count = 0;
  std::int32_t max_level = 0;
  if (!r.read_pod(element_count) || !r.read_pod(max_level) || !r.read_pod(entry_point) || !r.read_pod(node_count))
    return invalid();
  // Smallest record: id, level, the vector (in the block, for a quantized
  // file) and one list length.
  const std::uint64_t value_bytes = quantized ? block_value_bytes(config.rerank_floats) : 4;
  const std::uint64_t min_record = 8 + 4 + value_bytes * std::uint64_t{config.dimension} + 4;
  if (max_level < 0 || node_count >= DANGLING || !r.can_hold(node_count, min_record)) return invalid();

  auto index = std::make_unique<Index>(config);
  Graph& x = *index;
  if (quantized) x.quantizer.restore(low, high, fitted);
  // The floats (or halves) of a mapped quantized file stay in the mapping;
  // a file without floats leaves them to the codes.
  const bool floats_outside = config.rerank_floats == RerankFloats::Omitted || mapping != nullptr;
  if (quantized && floats_outside) x.mapped_count = static_cast<std::uint32_t>(node_count);
  x.reserve(node_count);
  std::int32_t top_level = 0;
  // The lists name ids, some of nodes not read yet: they become links once
  // every node is in place.
  std::vector<std::uint64_t> listed;
  std::vector<std::pair<std::size_t, std::uint32_t>> list_spans;  // per (node, level): start in listed, length
  const std::uint64_t inline_floats = quantized ? 0 : 4 * std::uint64_t{config.dimension};
  for (std::uint64_t i = 0; i < node_count; ++i) {
    std::uint64_t id = 0;
    std::int32_t level = 0;
    if (!r.read_pod(id) || !r.read_pod(level) || level < 0) return invalid();
    // The vector, then at least a 4-byte length per level.
    if (r.remaining() < inline_floats + 4 * (static_cast<std::uint64_t>(level) + 1)) return invalid();
    if (x.id_to_index.find(id) != NO_POS) return inconsistent(msg::duplicate_id(id));
    const std::uint32_t pos = x.append_node(id, level);
    if (!quantized) {
      float* row = x.memory_row(pos);
      if (!r.read(row, inline_floats)) return invalid();
      if (!is_finite_vector(VectorView(row, config.dimension))) return inconsistent(msg::non_finite_vector_of(id));
      x.store_vector(pos, row);
    }
    for (int l = 0; l <= level; ++l) {
      std::uint32_t n = 0;
      if (!r.read_pod(n) || !r.can_hold(n, 8)) return invalid();
      if (n > x.bound(l)) return inconsistent(msg::LIST_ABOVE_BOUND);
      list_spans.emplace_back(listed.size(), n);
      listed.resize(listed.size() + n);
      if (!r.read(listed.data() + list_spans.back().first, 8 * std::uint64_t{n})) return invalid();
    }
    x.id_to_index.set(id, pos, node_count);
    top_level = std::max(top_level, level);
  }
  if (max_level > top_level) return invalid();
  if (quantized) {
    if (offset() != records_end) return invalid();
    char pad[FLOATS_ALIGN];
    const std::uint64_t pad_size = (FLOATS_ALIGN - offset() % FLOATS_ALIGN) % FLOATS_ALIGN;
    if (!r.read(pad, pad_size) || std::any_of(pad, pad + pad_size, [](char c) { return c != 0; })) return invalid();
    const std::uint64_t floats_at = offset();
    if (!r.can_hold(node_count, value_bytes * config.dimension)) return invalid();
    ZEL_TRY(read_value_block(x, r));
    if (mapping != nullptr && config.rerank_floats != RerankFloats::Omitted) {
      const auto* block = mapping->data() + floats_at;
      if (config.rerank_floats == RerankFloats::Float32) x.mapped_floats = reinterpret_cast<const float*>(block);
      else x.mapped_halves = reinterpret_cast<const half::Half*>(block);
      x.floats_offset = floats_at;
      // Load read every page; searches page in only those they re-rank with.
      mapping->release(0, mapping->size());
      x.mapping = std::move(*mapping);
    }
  }
  ZEL_TRY(check_loaded_header(x, r, element_count, max_level, entry_point));
  link_loaded_lists(x, listed, list_spans);
  if (checked && !r.checksum_trailer_matches()) return inconsistent(msg::CHECKSUM_MISMATCH);

  x.element_count = element_count;
  x.max_level = max_level;
  x.entry_point = entry_point;
  return index;
}

}  // namespace
}  // namespace zel
