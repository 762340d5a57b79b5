// HnswIndex: the hierarchical navigable small-world graph index. One
// translation unit, written in parts included here once, each an idea of its
// own: hnsw_graph.hpp (how the graph lies in memory), hnsw_space.hpp
// (distances in each space), hnsw_search.hpp (the best-first walk),
// hnsw_insert.hpp (linking new nodes) and hnsw_file.hpp (the index file).
// This file puts them together behind the public class.
#include "zel/hnsw_index.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <spanstream>
#include <string>
#include <utility>
#include <vector>

#include "core/file_io.hpp"
#include "core/metric.hpp"
#include "core/parallel.hpp"
#include "index/hnsw_file.hpp"
#include "index/hnsw_graph.hpp"
#include "index/hnsw_insert.hpp"
#include "index/hnsw_search.hpp"
#include "index/hnsw_space.hpp"
#include "index/mapped_index.hpp"
#include "storage/mmap_file.hpp"

namespace zel {

// The index state behind the public class: an Inserter, whose constructors it takes over, and
// through it the Graph members that every method below reaches as `x.lock`, `x.nodes` and so on;
// load builds one from a stream.
struct HnswIndex::Impl : Inserter {
  using Inserter::Inserter;

  // read_index into a new index.
  static Result<HnswIndex> load(std::istream& in, std::uint64_t size, MemoryMappedFile* mapping);
};

HnswIndex::HnswIndex(const HnswConfig& config) : impl_(std::make_unique<Impl>(config)) {}
// Wraps an Impl built elsewhere, as Impl::load does once read_index has filled one from a file.
HnswIndex::HnswIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HnswIndex::~HnswIndex() = default;
HnswIndex::HnswIndex(HnswIndex&&) noexcept = default;
HnswIndex& HnswIndex::operator=(HnswIndex&&) noexcept = default;

// Does nothing: the graph is kept as it is.
void HnswIndex::optimize() {}

// Counts every entry of every neighbour list at every level of every stored node, removed nodes
// included, and reckons each at 8 bytes, the size of an id. Example: a float index of 1000 vectors
// of 128 dimensions with 20000 entries reports 160000 index bytes and 128 × 1000 × 4 + 160000 =
// 672000 memory bytes.
IndexStats HnswIndex::stats() const {
  const Impl& x = *impl_;
  std::shared_lock guard(x.lock);
  std::uint64_t link_ids = 0;
  // A local Scratch, so that the Locked access, used while a parallel insert links nodes, has
  // somewhere to copy each list.
  Scratch copy;
  x.with_access([&](const auto& access) {
    for (std::uint32_t p = 0; p < x.nodes.size(); ++p)
      for (int l = 0; l <= x.nodes[p].level; ++l) link_ids += access.list(x, p, l, copy).size();
  });
  IndexStats s;
  s.total_vectors = x.element_count;
  s.dimension = x.config.dimension;
  s.index_size_bytes = 8 * link_ids;
  const std::uint64_t bytes_per_value = x.quantized ? 1 : 4;
  s.memory_usage_bytes = std::uint64_t{x.config.dimension} * x.element_count * bytes_per_value + s.index_size_bytes;
  s.metric = x.config.metric;
  return s;
}

std::vector<SearchResult> HnswIndex::search(VectorView query, std::size_t k) const {
  return search(query, k, impl_->ef_search.load(std::memory_order_relaxed));
}

// A query of the wrong dimension or with a non-finite value returns empty before any lock is
// taken. A quantized index walks its codes with every node admitted; a float index walks its rows.
std::vector<SearchResult> HnswIndex::search(VectorView query, std::size_t k, std::size_t ef) const {
  const Impl& x = *impl_;
  if (query.dim != x.config.dimension || !is_finite_vector(query)) return {};
  std::shared_lock guard(x.lock);
  if (x.element_count == 0 || k == 0) return {};
  const Query q = x.query_of(query.data);
  // The lease gives the Scratch back to the pool when it leaves scope, after the result has been
  // built from it.
  Impl::ScratchLease scratch(x);
  return x.with_access([&](const auto& access) {
    return detail::with_metric(x.config.metric, [&]<DistanceMetric M> {
      if (x.quantized) return x.template search_codes<M>(q, k, ef, *scratch, AdmitAll{}, access);
      return x.template search<Space{M, Storage::Rows}>(q, k, ef, *scratch, access);
    });
  });
}

std::vector<SearchResult> HnswIndex::search_filtered(VectorView query, std::size_t k,
                                                     const std::function<bool(std::uint64_t)>& filter) const {
  return search_filtered(query, k, impl_->ef_search.load(std::memory_order_relaxed), filter);
}

std::vector<SearchResult> HnswIndex::search_filtered(VectorView query, std::size_t k, std::size_t ef,
                                                     const std::function<bool(std::uint64_t)>& filter) const {
  // Fetches three times k so that the filter has candidates to reject, or k alone when 3k would
  // overflow. Example: for k = 10, 30 results are fetched, and if only 7 pass, 7 are returned; the
  // search's order is kept.
  const std::size_t fetch = k > std::numeric_limits<std::size_t>::max() / 3 ? k : 3 * k;
  std::vector<SearchResult> found = search(query, fetch, ef);
  std::vector<SearchResult> out;
  for (const SearchResult& r : found) {
    if (out.size() >= k) break;
    if (filter(r.id)) out.push_back(r);
  }
  return out;
}

// Unlike search_filtered, `match` is applied inside the walk, so non-matching nodes are never
// admitted to the results; ef serves as both the result count and the candidate list size.
std::vector<SearchResult> HnswIndex::search_matching(VectorView query, std::size_t ef,
                                                     const std::function<bool(std::uint64_t)>& match) const {
  const Impl& x = *impl_;
  if (query.dim != x.config.dimension) return {};
  std::shared_lock guard(x.lock);
  if (x.element_count == 0 || ef == 0) return {};
  const Query q = x.query_of(query.data);
  Impl::ScratchLease scratch(x);
  // The float path descends the upper levels to a start on level 0, then searches that level alone
  // with ef and `match`; the result is left in s.layer.
  return x.with_access([&](const auto& access) {
    return detail::with_metric(x.config.metric, [&]<DistanceMetric M> {
      Scratch& s = *scratch;
      if (x.quantized) return x.template search_codes<M>(q, ef, ef, s, match, access);
      constexpr Space S{M, Storage::Rows};
      x.template search_layer<S>(q, x.template descend<S>(q, 0, s, access), ef, 0, s, match, access);
      return results_of(s.layer);
    });
  });
}

// Ids with no live node are skipped, so the result can be shorter than `ids`, and an id given
// twice appears twice.
std::vector<SearchResult> HnswIndex::distances_to(VectorView query, std::span<const std::uint64_t> ids) const {
  const Impl& x = *impl_;
  if (query.dim != x.config.dimension) return {};
  std::shared_lock guard(x.lock);
  const Query q = x.query_of(query.data);
  std::vector<Candidate> live;
  live.reserve(ids.size());
  for (const std::uint64_t id : ids) {
    const std::uint32_t pos = x.id_to_index.find(id);
    // The distance of 0 is only a placeholder: rerank or distances fills it in below.
    if (pos != NO_POS) live.push_back({0.0f, pos, id});
  }
  if (x.quantized) {
    // By floats_of, which reads every form of a loaded node's floats.
    Impl::ScratchLease scratch(x);
    detail::with_metric(x.config.metric, [&]<DistanceMetric M> { x.template rerank<M>(q, live, *scratch); });
  } else {
    x.with_exact_space([&]<Space S> { x.template distances<S>(q, live); });
  }
  return results_of(live);
}

// No lock is taken: a search that is already running keeps the ef it read.
void HnswIndex::set_ef_search(std::size_t ef) { impl_->ef_search.store(ef, std::memory_order_relaxed); }

std::size_t HnswIndex::ef_search() const { return impl_->ef_search.load(std::memory_order_relaxed); }

// write_mutex comes before `lock`, in the same order as every other writer, and the exclusive lock
// keeps searches from reading `selection` halfway.
void HnswIndex::set_neighbor_selection(NeighborSelection selection) {
  std::lock_guard writer(impl_->write_mutex);
  std::unique_lock guard(impl_->lock);
  impl_->selection = selection;
}

std::uint64_t HnswIndex::size() const {
  std::shared_lock guard(impl_->lock);
  return impl_->element_count;
}

bool HnswIndex::contains(std::uint64_t id) const {
  std::shared_lock guard(impl_->lock);
  return impl_->id_to_index.find(id) != NO_POS;
}

std::optional<Vector> HnswIndex::get_vector(std::uint64_t id) const {
  const Impl& x = *impl_;
  std::shared_lock guard(x.lock);
  const std::uint32_t pos = x.id_to_index.find(id);
  if (pos == NO_POS) return std::nullopt;
  std::vector<float> v(x.config.dimension);
  // floats_of returns either the stored row itself or `v`, so the copy is needed only in the first
  // case. In the Float16 and Omitted forms the values are the rounded halves or the decoded codes.
  const float* r = x.floats_of(pos, v.data());
  if (r != v.data()) std::copy(r, r + x.config.dimension, v.begin());
  return Vector(std::move(v));
}

float HnswIndex::distance_to_node(VectorView v, std::uint64_t id) const {
  const Impl& x = *impl_;
  std::shared_lock guard(x.lock);
  const std::uint32_t pos = x.id_to_index.find(id);
  // A missing id gives ABSENT_DISTANCE rather than an error.
  if (pos == NO_POS) return ABSENT_DISTANCE;
  std::vector<float> buffer(x.config.dimension);
  return compute_distance(v, VectorView(x.floats_of(pos, buffer.data()), x.config.dimension), x.config.metric);
}

HnswConfig HnswIndex::config() const {
  const Impl& x = *impl_;
  std::shared_lock guard(x.lock);
  // ef_search and selection can change after construction, so their current values overwrite the
  // stored ones.
  HnswConfig c = x.config;
  c.ef_search = x.ef_search.load(std::memory_order_relaxed);
  c.neighbor_selection = x.selection;
  return c;
}

std::uint64_t HnswIndex::changes() const {
  std::shared_lock guard(impl_->lock);
  return impl_->change_count;
}

Result<void> HnswIndex::add(std::uint64_t id, VectorView vector) {
  Impl& x = *impl_;
  // These checks need no lock, since dimension and rerank_floats are set only once. holds()
  // rejects a value that has no finite half in the Float16 form.
  if (vector.dim != x.config.dimension)
    return fail(ErrorCode::DimensionMismatch, msg::expected_dimension_got(x.config.dimension, vector.dim));
  if (!is_finite_vector(vector)) return fail(ErrorCode::InvalidArgument, std::string(msg::NON_FINITE_VECTOR));
  if (!x.holds(vector.data)) return fail(ErrorCode::InvalidArgument, std::string(msg::VALUE_BEYOND_HALF));
  std::lock_guard writer(x.write_mutex);
  std::unique_lock guard(x.lock);
  // element_count is measured against capacity. nodes.size(), which still counts removed nodes,
  // must stay below DANGLING, because positions are Links and at or above that value a Link names
  // a dangling id.
  if (x.element_count >= x.config.max_elements || x.nodes.size() >= DANGLING)
    return fail(ErrorCode::CapacityExceeded, std::string(msg::INDEX_CAPACITY_REACHED));
  if (x.id_to_index.find(id) != NO_POS && !x.config.allow_replace)
    return fail(ErrorCode::DuplicateId, std::string(msg::VECTOR_ID_EXISTS));
  x.insert(id, vector.data);
  return {};
}

Result<void> HnswIndex::add_batch(std::span<const std::uint64_t> ids, std::span<const Vector> vectors) {
  if (ids.size() != vectors.size())
    return fail(ErrorCode::InvalidArgument, std::string(msg::IDS_VECTORS_COUNT_MISMATCH));
  // Stops at the first failure; the rows before it remain added.
  for (std::size_t i = 0; i < ids.size(); ++i) ZEL_TRY(add(ids[i], vectors[i]));
  return {};
}

Result<void> HnswIndex::add_rows(std::span<const std::uint64_t> ids, std::span<const float> rows, int threads) {
  Impl& x = *impl_;
  const std::size_t dim = x.config.dimension;
  ZEL_ASSIGN_OR_RETURN(const std::size_t team, detail::thread_count(threads, ids.size()));
  // `rows` is flat, dimension floats per id: for example, 3 ids at dimension 4 need 12 floats.
  if (rows.size() != ids.size() * dim)
    return fail(ErrorCode::InvalidArgument, std::string(msg::IDS_VECTORS_COUNT_MISMATCH));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!is_finite_vector(VectorView(rows.data() + i * dim, x.config.dimension)))
      return fail(ErrorCode::InvalidData, msg::failed_at_index(i, msg::NON_FINITE_VECTOR));
    if (!x.holds(rows.data() + i * dim)) return fail(ErrorCode::InvalidData, msg::failed_at_index(i, msg::VALUE_BEYOND_HALF));
  }
  // Held until the end, so no other add, remove or resize can run between the room and id checks
  // and the linking.
  std::lock_guard writer(x.write_mutex);
  {
    std::shared_lock guard(x.lock);
    ZEL_TRY(x.check_room(ids.size()));
    ZEL_TRY(x.check_new_ids(ids));
  }
  // With allow_replace, or a single thread, each row is inserted under an exclusive lock of its
  // own, as add() does, so readers can run between rows.
  if (team <= 1 || x.config.allow_replace) {
    // Exactly add() in order; searches may run between rows.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::unique_lock guard(x.lock);
      x.insert(ids[i], rows.data() + i * dim);
    }
    return {};
  }

  const auto locks = std::make_unique<NodeLocks>();
  std::vector<std::uint32_t> to_link;
  {
    // prepare_batch, under the exclusive lock, returns the positions that still need linking.
    // Setting `linking` makes with_access hand every reader the Locked access from now on.
    std::unique_lock guard(x.lock);
    to_link = x.prepare_batch(ids, rows);
    x.linking = locks.get();
  }
  // Whatever happens, the nodes are in the graph (linked or not) and
  // readers stop using the locks before they go.
  const auto finish = [&x, n = ids.size()] {
    std::unique_lock guard(x.lock);
    x.linking = nullptr;
    x.element_count += n;
    x.change_count += n;
  };
  // Only a shared lock is held while linking, so searches run alongside it, reading lists through
  // the stripe locks. The guard is released before finish() takes the exclusive lock, on both the
  // normal and the exception path.
  try {
    std::shared_lock guard(x.lock);
    // One LinkScratch per thread index t, while each item leases a search Scratch from the pool.
    std::vector<LinkScratch> link_scratch(team);
    x.with_exact_space([&]<Space S> {
      detail::parallel_for(to_link.size(), team, [&](std::size_t i, std::size_t t) {
        Impl::ScratchLease scratch(x);
        x.template link_in_parallel<S>(to_link[i], *scratch, link_scratch[t], *locks);
      });
    });
  } catch (...) {
    finish();
    throw;
  }
  // finish() waits for readers to drop the shared lock before it clears `linking`, and only after
  // that is `locks` destroyed on return.
  finish();
  return {};
}

Result<void> HnswIndex::remove(std::uint64_t id) {
  Impl& x = *impl_;
  std::lock_guard writer(x.write_mutex);
  std::unique_lock guard(x.lock);
  const std::uint32_t pos = x.id_to_index.find(id);
  if (pos == NO_POS) return fail(ErrorCode::NotFound, std::string(msg::VECTOR_ID_NOT_FOUND));
  // The node stays in `nodes` with its links. Once it is marked stale, resolve() maps any link to
  // it through the id table, which now returns NO_POS for this id.
  x.nodes[pos].deleted = true;
  x.make_stale(pos);
  x.id_to_index.erase(id);
  ++x.change_count;
  if (x.element_count > 0) --x.element_count;
  // A removed entry point would leave every later search empty.
  if (id == x.entry_point || x.id_to_index.size() == 0) x.choose_entry_point();
  return {};
}

Result<void> HnswIndex::resize(std::size_t new_capacity) {
  Impl& x = *impl_;
  std::lock_guard writer(x.write_mutex);
  std::unique_lock guard(x.lock);
  // A capacity below the current count is refused. reserve() may cap the reservation or fail
  // without an error, and nodes still grow on demand.
  if (new_capacity < x.element_count)
    return fail(ErrorCode::InvalidArgument, std::string(msg::CAPACITY_BELOW_COUNT));
  x.config.max_elements = new_capacity;
  x.reserve(new_capacity);
  return {};
}

Result<HnswIndex> HnswIndex::rebuilt(NeighborSelection selection) const {
  return rebuilt(selection, impl_->config.quantization, impl_->config.rerank_floats);
}

Result<HnswIndex> HnswIndex::rebuilt(NeighborSelection selection, Quantization quantization) const {
  return rebuilt(selection, quantization, impl_->config.rerank_floats);
}

Result<HnswIndex> HnswIndex::rebuilt(NeighborSelection selection, Quantization quantization,
                                     RerankFloats rerank_floats) const {
  const Impl& x = *impl_;
  std::shared_lock guard(x.lock);
  HnswConfig config = x.config;
  config.ef_search = x.ef_search.load(std::memory_order_relaxed);
  config.neighbor_selection = selection;
  config.quantization = quantization;
  config.rerank_floats = rerank_floats;
  config.allow_replace = false;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> live;  // (id, position)
  live.reserve(x.id_to_index.size());
  // A position counts as live only if its id still maps to it, which excludes removed nodes and
  // nodes whose id was added again. Sorting by id fixes the order of insertion.
  for (std::uint32_t p = 0; p < x.nodes.size(); ++p)
    if (x.id_to_index.find(x.nodes[p].id) == p) live.emplace_back(x.nodes[p].id, p);
  std::sort(live.begin(), live.end());
  // Raised if needed so that every live vector fits.
  config.max_elements = std::max<std::uint64_t>(config.max_elements, live.size());
  HnswIndex fresh(config);
  std::vector<float> buffer(x.config.dimension);
  for (const auto& [id, pos] : live)
    ZEL_TRY(fresh.add(id, VectorView(x.floats_of(pos, buffer.data()), x.config.dimension)));
  return fresh;
}

Result<void> HnswIndex::save(std::string_view path, const SaveOptions& options) const {
  return write_index(*impl_, path, options);
}

Result<HnswIndex> HnswIndex::load(std::string_view path) {
  std::ifstream in;
  std::uint64_t file_size = 0;
  if (!io::BoundedReader::open(std::filesystem::path(path), in, file_size))
    return fail(ErrorCode::IoError, std::string(msg::FAILED_TO_OPEN_FOR_READING));
  // Reads the magic and one 32-bit word. A shorter file leaves fewer bytes, and gcount bounds the
  // view to them.
  char head[sizeof MAGIC + sizeof(std::uint32_t)] = {};
  in.read(head, sizeof head);
  const std::string_view start(head, static_cast<std::size_t>(in.gcount()));
  // Clears the flags that a short read sets, then rewinds, so the full read starts again at byte
  // 0.
  in.clear();
  in.seekg(0);
  // Only a quantized index keeps its file mapped; others are read once.
  if (!is_quantized_file(start)) return load(in, file_size);
  // A quantized file is mapped and parsed from the mapping, so that the index can keep the mapping
  // for the floats it reads later.
  MemoryMappedFile mapping;
  if (!mapping.open_read(std::filesystem::path(path)))
    return fail(ErrorCode::IoError, std::string(msg::FAILED_TO_OPEN_FOR_READING));
  return detail::MappedIndex::load(std::move(mapping));
}

// With no mapping, everything is read from the stream.
Result<HnswIndex> HnswIndex::load(std::istream& in, std::uint64_t size) { return Impl::load(in, size, nullptr); }

Result<HnswIndex> HnswIndex::Impl::load(std::istream& in, std::uint64_t size, MemoryMappedFile* mapping) {
  ZEL_ASSIGN_OR_RETURN(std::unique_ptr<Impl> impl, read_index<Impl>(in, size, mapping));
  return HnswIndex(std::move(impl));
}

Result<HnswIndex> detail::MappedIndex::load(MemoryMappedFile mapping) {
  const std::span<const char> bytes(reinterpret_cast<const char*>(mapping.data()), mapping.size());
  std::ispanstream in(bytes);
  // The mapping is passed by address so the index read from it can keep it; the stream views the
  // same bytes.
  return HnswIndex::Impl::load(in, bytes.size(), &mapping);
}

bool detail::MappedIndex::is_quantized_file(std::string_view bytes) { return zel::is_quantized_file(bytes); }

}  // namespace zel
