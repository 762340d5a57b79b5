#include "zel/hnsw_index.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <shared_mutex>
#include <spanstream>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <sys/mman.h>

#include "core/code_kernels.hpp"
#include "core/file_io.hpp"
#include "core/id_table.hpp"
#include "core/kernels.hpp"
#include "core/metric.hpp"
#include "core/nan_order.hpp"
#include "core/parallel.hpp"
#include "index/mapped_index.hpp"
#include "index/scalar_quantizer.hpp"
#include "storage/mmap_file.hpp"
#include "zel/detail/fair_shared_mutex.hpp"

namespace zel {
namespace {

constexpr std::uint32_t NO_POS = std::numeric_limits<std::uint32_t>::max();
// A neighbour list entry: the position of a node, or, from this value up,
// an id that no stored node holds (a loaded file's list may name a removed
// id), by its index in the index's `dangling` ids. Positions stay below it.
using Link = std::uint32_t;
constexpr Link DANGLING = Link{1} << 31;
constexpr float ABSENT_DISTANCE = MISFIT_DISTANCE;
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
constexpr std::uint64_t FLOATS_ALIGN = 64;
// Level-0 lists up to this length live inline in the node's link block;
// longer ones (only when 2 x m exceeds it, or from a file) spill to the heap,
// so memory stays proportional to the links actually stored.
constexpr std::uint64_t INLINE_LINKS_LIMIT = 64;

// How many hits of a quantized search are scored again on their floats:
// 2 x k of the ef in the search list, at least 20 (k itself when more).
// At 200 000 x 384, k = 10, re-scoring 20 gave the recall of re-scoring
// all ef (24 to 48) to the fourth decimal and 10 % more queries per second;
// re-scoring 10 lost 0.02 of recall. Each re-scored hit is a read of 1.5 kB.
std::size_t rerank_depth(std::size_t k, std::size_t ef) {
  const std::size_t wanted = k > std::numeric_limits<std::size_t>::max() / 2 ? k : std::max<std::size_t>(2 * k, 20);
  return std::max(k, std::min(ef, wanted));
}

// NaN after every number, so a NaN in the data cannot break the sorts.
constexpr auto& dist_less = detail::less_nan_last;

struct Candidate {
  float dist;
  std::uint32_t pos;  // NO_POS for an id that is not live
  std::uint64_t id;
};
// (distance, id) order of both heaps.
struct PairLess {
  [[gnu::always_inline]] bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.dist < b.dist) return true;
    if (b.dist < a.dist) return false;
    if (a.dist == b.dist) return a.id < b.id;
    return dist_less(a.dist, b.dist) || (!dist_less(b.dist, a.dist) && a.id < b.id);  // a NaN
  }
};
struct PairGreater {
  [[gnu::always_inline]] bool operator()(const Candidate& a, const Candidate& b) const { return PairLess{}(b, a); }
};
constexpr PairLess pair_less;
constexpr PairGreater pair_greater;
// PairLess for candidates whose id is not read yet: a search reads the id
// of a live node from `ids` only when two distances tie, so the lists it
// keeps cost no id loads.
struct PosLess {
  const std::uint64_t* ids;
  [[gnu::always_inline]] std::uint64_t id(const Candidate& c) const { return c.pos == NO_POS ? c.id : ids[c.pos]; }
  [[gnu::always_inline]] bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.dist < b.dist) return true;
    if (b.dist < a.dist) return false;
    if (a.dist == b.dist) return id(a) < id(b);
    return dist_less(a.dist, b.dist) || (!dist_less(b.dist, a.dist) && id(a) < id(b));  // a NaN
  }
};
struct PosGreater {
  PosLess less;
  [[gnu::always_inline]] bool operator()(const Candidate& a, const Candidate& b) const { return less(b, a); }
};

template <class T>
struct AlignedAllocator {
  using value_type = T;
  static constexpr std::align_val_t ALIGN{64};
  // Large blocks sit on 2 MB boundaries and ask for huge pages: a search
  // touches rows all over them, and one TLB entry then covers 512 pages.
  static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  AlignedAllocator() = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U>&) {}  // NOLINT
  static bool is_large(std::size_t bytes) { return bytes >= 2 * HUGE_PAGE; }
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (!is_large(bytes)) return static_cast<T*>(::operator new(bytes, ALIGN));
    void* p = ::operator new(bytes, std::align_val_t{HUGE_PAGE});
    ::madvise(p, bytes / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);  // a hint: failure changes nothing
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!is_large(n * sizeof(T))) return ::operator delete(p, ALIGN);
    ::operator delete(p, std::align_val_t{HUGE_PAGE});
  }
  friend bool operator==(const AlignedAllocator&, const AlignedAllocator&) { return true; }
};

// id -> node position (NO_POS when absent).
class IdMap : public detail::IdTable<std::uint32_t> {
 public:
  IdMap() : IdTable(NO_POS) {}
};

// Per-search working memory, pooled so a search allocates nothing once warm.
struct Scratch {
  std::vector<std::uint16_t> marks;  // visited when marks[pos] == epoch
  std::uint16_t epoch = 0;
  std::vector<Candidate> candidates, results, pending;
  std::vector<Candidate> layer;  // a search_layer result
  std::vector<Link> list;  // a neighbour list copied under its node's lock
  detail::ScalarQuantizer::CodeQuery code_query;
  std::vector<float> floats;  // the floats a quantized search re-ranks with

  void begin(std::size_t node_count) {
    if (marks.size() < node_count) marks.resize(node_count + node_count / 2 + 64, 0);
    if (++epoch == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      epoch = 1;
    }
  }
  bool visit(std::uint32_t pos) {
    if (marks[pos] == epoch) return false;
    marks[pos] = epoch;
    return true;
  }
};

struct Query {
  const float* v;
  float norm;  // used by Cosine only
  const detail::ScalarQuantizer::CodeQuery* code = nullptr;  // set for searches in code space
};

// Where a distance reads the vectors: the float rows of a float index; the
// floats of a quantized index (for nodes loaded from a file, in its
// mapping); or its 8-bit codes, which its searches walk the graph on.
enum class Storage : std::uint8_t { Rows, Split, Codes };
struct Space {
  DistanceMetric metric;
  Storage storage;
};

std::vector<SearchResult> results_of(std::span<const Candidate> cs) {
  std::vector<SearchResult> out;
  out.reserve(cs.size());
  for (const Candidate& c : cs) out.push_back({c.id, c.dist});
  return out;
}

// Working memory of linking one node (the overflow re-selection and the
// diversity rule); one per inserting thread.
struct LinkScratch {
  std::vector<Link> ids;
  std::vector<std::pair<float, Link>> sorted;
  std::vector<Candidate> rescored, rescored_live;
  std::vector<Candidate> kept;
  std::vector<std::vector<Link>> chosen;  // per level, the neighbours a new node picked
};

// The locks of a parallel insert, alive while its threads link nodes: a
// striped lock per neighbour list (a thread holds at most one at a time, so
// stripes cannot deadlock), one for the entry point and top level, and one
// for handing out spilled lists.
struct NodeLocks {
  static constexpr std::size_t STRIPES = std::size_t{1} << 14;
  std::array<std::mutex, STRIPES> stripes;
  std::mutex top;
  std::mutex spill;
  std::mutex& of(std::uint32_t pos) { return stripes[pos & (STRIPES - 1)]; }
};

// The admission test of an unfiltered search.
struct AdmitAll {
  [[gnu::always_inline]] bool operator()(std::uint64_t) const { return true; }
};

}  // namespace

struct HnswIndex::Impl {
  struct Node {
    std::uint64_t id;
    std::uint64_t upper;  // index in upper_links of this node's level-1 list
    std::int32_t level;
    bool deleted;
  };

  // Set once at construction (and by load); read without the lock.
  HnswConfig config;
  bool stores_norms;  // `norms` holds each row's norm
  bool quantized;
  std::size_t code_stride;     // bytes per node in `codes`
  std::uint32_t code_width;    // codes the kernels read per node: the dimension rounded up to 16
  std::size_t row_floats;  // stride of rows: the vector padded to 8 floats
  std::uint64_t inline_links;
  std::size_t link_stride;  // words per level-0 block: count, spill index, then the inline links
  double level_mult;
  std::atomic<std::uint64_t> ef_search;

  // Writers (add, remove, resize, the batch adds) take this first, so a
  // batch that links its nodes under the shared `lock` keeps every other
  // writer out until it has finished.
  std::mutex write_mutex;
  // Writer-fair: a steady stream of searches cannot starve add and remove.
  mutable detail::FairSharedMutex lock;
  // Guarded by `lock`.
  std::vector<Node> nodes;
  std::vector<float, AlignedAllocator<float>> rows;
  std::vector<float> norms;  // per node, for metrics that use norms
  // Quantized only: code_stride bytes of codes per node (zero padded) and
  // the squared norm of the vector each node's codes stand for.
  detail::ScalarQuantizer quantizer;
  std::vector<std::uint8_t, AlignedAllocator<std::uint8_t>> codes;
  std::vector<float> code_sq;
  // Quantized and loaded from a path: the first mapped_count nodes' floats
  // are read from the file's mapping (paged in only when a search re-ranks
  // with them); `rows` holds those of later nodes.
  MemoryMappedFile mapping;
  const float* mapped_floats = nullptr;
  std::uint64_t floats_offset = 0;  // of mapped_floats in the file
  std::uint32_t mapped_count = 0;
  // Neighbour lists hold node positions (Link), half the size of ids and
  // followed without a look-up in the id table; the file holds ids.
  std::vector<Link, AlignedAllocator<Link>> links0;
  std::vector<std::vector<Link>> spilled;
  std::vector<std::vector<Link>> upper_links;
  std::vector<std::uint64_t> dangling;  // the ids of DANGLING links
  // stale[p]: node p is no longer its id's current node (removed, or its id
  // added again): a link to it means whatever node holds the id now, if
  // any, as a list of ids would. `any_stale` while some node is.
  std::vector<std::uint8_t> stale;
  bool any_stale = false;
  // nodes[p].id again, densely: what a search reads for each node it admits.
  std::vector<std::uint64_t> node_ids;
  IdMap id_to_index;
  std::uint64_t entry_point = 0;
  std::int32_t max_level = 0;
  std::uint64_t element_count = 0;
  std::mt19937_64 level_rng;
  NeighborSelection selection;
  std::uint64_t change_count = 0;  // successful adds and removes
  LinkScratch own;                 // exclusive lock only
  // Set while a parallel insert links its nodes (under the shared lock):
  // readers of neighbour lists, the entry point and the top level then take
  // its locks. Written under the exclusive lock.
  NodeLocks* linking = nullptr;

  // Scratch pool; its own mutex, since searches share `lock`.
  mutable std::mutex pool_mutex;
  mutable std::vector<std::unique_ptr<Scratch>> pool;

  explicit Impl(const HnswConfig& cfg) : config(cfg), quantizer(cfg.dimension), level_rng(cfg.seed) {
    // Below 2, 1 / ln(m) is not finite and the level generator breaks.
    config.m = std::max<std::uint64_t>(config.m, 2);
    stores_norms = detail::uses_norms(config.metric);
    quantized = config.quantization == Quantization::Int8;
    code_width = (config.dimension + 15) / 16 * 16;
    code_stride = std::max<std::size_t>((std::size_t{code_width} + 63) / 64 * 64, 64);
    // The norm apart from the row: a 512-float row is then 32 whole cache
    // lines, not 33 with one float in the last.
    row_floats = std::max<std::size_t>((std::size_t{config.dimension} + 7) / 8 * 8, 8);
    inline_links = config.m > INLINE_LINKS_LIMIT / 2 ? INLINE_LINKS_LIMIT : 2 * config.m;
    link_stride = 2 + inline_links;
    level_mult = 1.0 / std::log(static_cast<double>(config.m));
    selection = config.neighbor_selection;
    ef_search.store(config.ef_search, std::memory_order_relaxed);
    reserve(config.max_elements);
  }

  // Reserves room for n nodes up front, as growing by doubling leaves the
  // freed smaller blocks resident. The reservation is address space only
  // until nodes arrive; a capacity too large for one block (or refused)
  // falls back to growing on demand.
  void reserve(std::uint64_t n) {
    constexpr std::uint64_t MAX_RESERVED_BYTES = std::uint64_t{4} << 30;
    const std::uint64_t per_node = sizeof(Node) + 4 * row_floats + sizeof(Link) * link_stride + 13;
    if (n > MAX_RESERVED_BYTES / per_node) n = std::min<std::uint64_t>(n, 1024);
    try {
      nodes.reserve(n);
      node_ids.reserve(n);
      rows.reserve(n * row_floats);
      if (stores_norms) norms.reserve(n);
      if (quantized) {
        codes.reserve(n * code_stride);
        code_sq.reserve(n);
      }
      links0.reserve(n * link_stride);
      stale.reserve(n);
    } catch (const std::bad_alloc&) {
      // Growth on demand still works.
    }
  }

  std::uint64_t bound(int level) const {
    if (level > 0) return config.m;
    return config.m > std::numeric_limits<std::uint64_t>::max() / 2 ? config.m : 2 * config.m;
  }

  const float* row(std::uint32_t pos) const { return rows.data() + pos * row_floats; }

  [[gnu::always_inline]] std::span<const Link> links(std::uint32_t pos, int level) const {
    if (level > 0) return upper_links[nodes[pos].upper + static_cast<std::size_t>(level) - 1];
    const Link* block = links0.data() + pos * link_stride;
    const std::uint32_t n = block[0];
    if (n <= inline_links) return {block + 2, n};
    return spilled[block[1] - 1];
  }

  // The live node a link stands for, or NO_POS.
  [[gnu::always_inline]] std::uint32_t resolve(Link link) const {
    if (link < DANGLING) [[likely]] {
      if (!any_stale || !stale[link]) [[likely]] return link;
      return id_to_index.find(nodes[link].id);
    }
    return id_to_index.find(dangling[link - DANGLING]);
  }
  // The id a link names (what the file holds).
  std::uint64_t id_of(Link link) const { return link < DANGLING ? nodes[link].id : dangling[link - DANGLING]; }
  // Node `pos` stops being its id's current node.
  void make_stale(std::uint32_t pos) {
    stale[pos] = 1;
    any_stale = true;
  }

  // With `locks` (a parallel insert; the caller holds the node's lock) a
  // new spilled list is handed out under their spill lock, from room
  // reserved before the threads started.
  void set_links(std::uint32_t pos, int level, std::span<const Link> ids, NodeLocks* locks = nullptr) {
    if (level > 0) {
      upper_links[nodes[pos].upper + static_cast<std::size_t>(level) - 1].assign(ids.begin(), ids.end());
      return;
    }
    Link* block = links0.data() + pos * link_stride;
    Link spill = block[1];
    if (ids.size() <= inline_links) {
      std::copy(ids.begin(), ids.end(), block + 2);
    } else {
      if (spill == 0) {
        std::unique_lock<std::mutex> guard;
        if (locks != nullptr) guard = std::unique_lock(locks->spill);
        spilled.emplace_back();
        spill = static_cast<Link>(spilled.size());
      }
      spilled[spill - 1].assign(ids.begin(), ids.end());
    }
    block[0] = static_cast<Link>(ids.size());
    block[1] = spill;
  }

  // Appends a node with empty lists; the caller fills the vector via
  // store_vector.
  std::uint32_t append_node(std::uint64_t id, std::int32_t level) {
    const auto pos = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back({id, upper_links.size(), level, false});
    node_ids.push_back(id);
    upper_links.resize(upper_links.size() + static_cast<std::size_t>(level));
    if (pos >= mapped_count) rows.resize(rows.size() + row_floats, 0.0f);
    if (stores_norms) norms.push_back(0.0f);
    if (quantized) {
      codes.resize(codes.size() + code_stride, 0);
      code_sq.push_back(0.0f);
    }
    links0.resize(links0.size() + link_stride, 0);
    stale.push_back(0);
    return pos;
  }

  // The in-memory float row of node `pos` (a quantized index keeps the
  // floats of mapped nodes in its file only).
  float* memory_row(std::uint32_t pos) { return rows.data() + (pos - mapped_count) * row_floats; }

  void store_vector(std::uint32_t pos, const float* v) {
    float* r = memory_row(pos);
    if (r != v && config.dimension > 0) std::memcpy(r, v, sizeof(float) * config.dimension);
    if (stores_norms) norms[pos] = std::sqrt(kernels::dot(r, r, config.dimension));
    if (!quantized) return;
    if (quantizer.fit(r)) {
      encode_all();
    } else {
      encode(pos, r);
    }
  }

  void encode(std::uint32_t pos, const float* v) {
    code_sq[pos] = quantizer.encode(v, codes.data() + std::size_t{pos} * code_stride);
  }
  // After the fitted range moved: every node's codes again.
  void encode_all() {
    for (std::uint32_t p = 0; p < nodes.size(); ++p) encode(p, float_row(p));
  }

  Query query_of(const float* v) const {
    return {v, stores_norms ? std::sqrt(kernels::dot(v, v, config.dimension)) : 0.0f};
  }
  template <Space S>
  Query node_query(std::uint32_t pos) const {
    return {vector_of<S>(pos), stores_norms ? norms[pos] : 0.0f};
  }

  // The floats of node `pos` in a quantized index: from the file's mapping
  // for the nodes loaded from it, else from memory.
  const float* float_row(std::uint32_t pos) const {
    if (pos < mapped_count) return mapped_floats + std::size_t{pos} * config.dimension;
    return rows.data() + (pos - mapped_count) * row_floats;
  }
  template <Space S>
  [[gnu::always_inline]] const float* vector_of(std::uint32_t pos) const {
    if constexpr (S.storage == Storage::Rows) return row(pos);
    else return float_row(pos);
  }
  const std::uint8_t* code_row(std::uint32_t pos) const { return codes.data() + std::size_t{pos} * code_stride; }

  // The stored norm of the row at `pos`, for metrics that use norms.
  template <Space S>
  [[gnu::always_inline]] float stored_norm(std::uint32_t pos) const {
    if constexpr (detail::USES_NORMS<S.metric>) return norms[pos];
    else return 0.0f;
  }
  // The distance of metric M from q . x (x the vector node `pos`'s codes
  // stand for, as q.code holds it in integer form).
  template <DistanceMetric M>
  [[gnu::always_inline]] float from_code_dot(const Query& q, std::int64_t dot_codes, std::uint32_t pos) const {
    const float dot = q.code->base + q.code->unit * static_cast<float>(dot_codes);
    if constexpr (M == DistanceMetric::DotProduct) {
      return -dot;
    } else if constexpr (detail::USES_NORMS<M>) {
      return 1.0f - kernels::cosine_from(dot, q.norm, std::sqrt(code_sq[pos]));
    } else {
      const float sq = std::max(q.code->sq - 2.0f * dot + code_sq[pos], 0.0f);
      if constexpr (M == DistanceMetric::L2) return std::sqrt(sq);
      else return sq;
    }
  }
  // compute_distance(q, vector at pos, metric), bit for bit; in code space,
  // the distance to what the codes stand for.
  template <Space S>
  [[gnu::always_inline]] float distance(const Query& q, std::uint32_t pos) const {
    if constexpr (S.storage == Storage::Codes) {
      return from_code_dot<S.metric>(q, kernels::dot_codes(q.code->weights.data(), code_row(pos), code_width), pos);
    } else {
      const float* r = vector_of<S>(pos);
      return kernels::from_sum<S.metric>(kernels::pair_sum<S.metric>(q.v, r, config.dimension), q.norm,
                                         stored_norm<S>(pos));
    }
  }
  // distance<S>(q, pos) for kernels::ROWS rows at once: the rows' sums are
  // independent, so the batched kernels overlap them (same bits).
  template <Space S>
  [[gnu::always_inline]] void row_distances(const Query& q, const Candidate* cs, float* out) const {
    if constexpr (S.storage == Storage::Codes) {
      const std::uint8_t* rs[kernels::ROWS];
      for (int r = 0; r < kernels::ROWS; ++r) rs[r] = code_row(cs[r].pos);
      std::int64_t sums[kernels::ROWS];
      kernels::dot_codes_rows(q.code->weights.data(), rs, code_width, sums);
      for (int r = 0; r < kernels::ROWS; ++r) out[r] = from_code_dot<S.metric>(q, sums[r], cs[r].pos);
    } else {
      const float* rs[kernels::ROWS];
      for (int r = 0; r < kernels::ROWS; ++r) rs[r] = vector_of<S>(cs[r].pos);
      kernels::pair_sum_rows<S.metric>(q.v, rs, config.dimension, out);
      for (int r = 0; r < kernels::ROWS; ++r)
        out[r] = kernels::from_sum<S.metric>(out[r], q.norm, stored_norm<S>(cs[r].pos));
    }
  }
  // row_distances of cs[i..], fewer than ROWS of them: the missing rows
  // repeat the last one, so one batched call costs what one row alone would.
  template <Space S>
  [[gnu::always_inline]] void tail_distances(const Query& q, std::span<const Candidate> cs, std::size_t i,
                                             float* out) const {
    Candidate tail[kernels::ROWS];
    for (std::size_t r = 0; r < kernels::ROWS; ++r) tail[r] = cs[std::min(i + r, cs.size() - 1)];
    row_distances<S>(q, tail, out);
  }
  // Fills c.dist for every candidate, kernels::ROWS rows at a time.
  template <Space S>
  [[gnu::always_inline]] void distances(const Query& q, std::span<Candidate> cs) const {
    std::size_t i = 0;
    float out[kernels::ROWS];
    for (; i + kernels::ROWS <= cs.size(); i += kernels::ROWS) {
      row_distances<S>(q, cs.data() + i, out);
      for (int r = 0; r < kernels::ROWS; ++r) cs[i + r].dist = out[r];
    }
    if (i == cs.size()) return;
    tail_distances<S>(q, cs, i, out);
    for (std::size_t r = 0; i + r < cs.size(); ++r) cs[i + r].dist = out[r];
  }

  template <Space S>
  [[gnu::always_inline]] void prefetch_row(std::uint32_t pos) const {
    if constexpr (S.storage == Storage::Codes) {
      const char* c = reinterpret_cast<const char*>(code_row(pos));
      _mm_prefetch(c, _MM_HINT_T0);
      _mm_prefetch(c + 64, _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(code_sq.data() + pos), _MM_HINT_T0);
      return;
    }
    const float* r = vector_of<S>(pos);
    _mm_prefetch(reinterpret_cast<const char*>(r), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(r) + 64, _MM_HINT_T0);
    if constexpr (detail::USES_NORMS<S.metric>) _mm_prefetch(reinterpret_cast<const char*>(norms.data() + pos), _MM_HINT_T0);
  }

  // How a reader reaches neighbour lists and the top of the graph: straight
  // (the lock keeps writers out), or, while a parallel insert links nodes,
  // as copies taken under its locks.
  struct Direct {
    [[gnu::always_inline]] std::span<const Link> list(const Impl& x, std::uint32_t pos, int level, Scratch&) const {
      return x.links(pos, level);
    }
    std::pair<std::uint64_t, std::int32_t> top(const Impl& x) const { return {x.entry_point, x.max_level}; }
  };
  struct Locked {
    NodeLocks& locks;
    std::span<const Link> list(const Impl& x, std::uint32_t pos, int level, Scratch& s) const {
      std::lock_guard guard(locks.of(pos));
      const auto ids = x.links(pos, level);
      s.list.assign(ids.begin(), ids.end());
      return s.list;
    }
    std::pair<std::uint64_t, std::int32_t> top(const Impl& x) const {
      std::lock_guard guard(locks.top);
      return {x.entry_point, x.max_level};
    }
  };

  // Runs f.template operator()<S>() with S the space of exact distances:
  // what inserts link by and re-ranking scores with.
  template <class F>
  decltype(auto) with_exact_space(F&& f) const {
    return detail::with_metric(config.metric, [&]<DistanceMetric M>() -> decltype(auto) {
      if (quantized) return f.template operator()<Space{M, Storage::Split}>();
      return f.template operator()<Space{M, Storage::Rows}>();
    });
  }

  // Runs f(access) with the access that fits the moment (the caller holds
  // the lock, shared or exclusive).
  template <class F>
  decltype(auto) with_access(F&& f) const {
    if (linking != nullptr) return f(Locked{*linking});
    return f(Direct{});
  }

  // The greedy best-first search of one level. Leaves the live hits, nearest
  // first (ties by id), in s.layer. Every node within reach is traversed,
  // but only those `admit` accepts enter the result list.
  template <Space S, class Admit = AdmitAll, class Access = Direct>
  void search_layer(const Query& q, std::uint64_t entry, std::size_t ef, int level, Scratch& s,
                    const Admit& admit = {}, const Access& access = {}) const {
    s.begin(nodes.size());
    auto& candidates = s.candidates;
    auto& results = s.results;
    const PosLess less{node_ids.data()};
    const PosGreater greater{less};
    candidates.clear();
    results.clear();
    const std::uint32_t entry_pos = id_to_index.find(entry);
    const float d0 = entry_pos == NO_POS ? ABSENT_DISTANCE : distance<S>(q, entry_pos);
    if (entry_pos != NO_POS) s.visit(entry_pos);
    candidates.push_back({d0, entry_pos, entry});
    if (entry_pos == NO_POS || admit(entry)) results.push_back({d0, entry_pos, entry});

    while (!candidates.empty()) {
      std::pop_heap(candidates.begin(), candidates.end(), greater);
      const Candidate c = candidates.back();
      candidates.pop_back();
      if (results.size() >= ef && dist_less(results.front().dist, c.dist)) break;
      if (c.pos == NO_POS || (level > 0 && nodes[c.pos].level < level)) continue;
      if (!candidates.empty() && candidates.front().pos != NO_POS)
        _mm_prefetch(reinterpret_cast<const char*>(links0.data() + candidates.front().pos * link_stride), _MM_HINT_T0);

      // Resolve and mark in stored order first, prefetching the vectors;
      // a link to no live node needs no mark (it is skipped either way).
      const auto list = access.list(*this, c.pos, level, s);
      auto& pending = s.pending;
      pending.clear();
      for (const Link link : list) {
        const std::uint32_t pos = resolve(link);
        if (pos == NO_POS || !s.visit(pos)) continue;
        prefetch_row<S>(pos);
        pending.push_back({0.0f, pos, 0});
      }
      distances<S>(q, pending);
      for (Candidate& n : pending) {
        if (results.size() < ef || dist_less(n.dist, results.front().dist)) {
          candidates.push_back(n);
          std::push_heap(candidates.begin(), candidates.end(), greater);
          if constexpr (!std::is_same_v<Admit, AdmitAll>)
            if (!admit(node_ids[n.pos])) continue;
          results.push_back(n);
          std::push_heap(results.begin(), results.end(), less);
          if (results.size() > ef) {
            std::pop_heap(results.begin(), results.end(), less);
            results.pop_back();
          }
        }
      }
    }

    std::sort_heap(results.begin(), results.end(), less);
    s.layer.clear();
    for (const Candidate& r : results)
      if (r.pos != NO_POS) s.layer.push_back({r.dist, r.pos, node_ids[r.pos]});
  }

  // Greedy descent from `ep` on level `top` to level stop + 1; returns the
  // id to start level `stop` from.
  template <Space S, class Access>
  std::uint64_t descend(const Query& q, std::uint64_t ep, std::int32_t top, int stop, Scratch& s,
                        const Access& access) const {
    for (int l = top; l > stop; --l) {
      search_layer<S>(q, ep, 1, l, s, AdmitAll{}, access);
      if (!s.layer.empty()) ep = s.layer.front().id;
    }
    return ep;
  }
  // The same from the graph's entry point.
  template <Space S, class Access = Direct>
  std::uint64_t descend(const Query& q, int stop, Scratch& s, const Access& access = {}) const {
    const auto [ep, top] = access.top(*this);
    return descend<S>(q, ep, top, stop, s, access);
  }

  template <Space S, class Access>
  std::vector<SearchResult> search(const Query& q, std::size_t k, std::size_t ef, Scratch& s,
                                   const Access& access) const {
    const std::uint64_t ep = descend<S>(q, 0, s, access);
    search_layer<S>(q, ep, ef, 0, s, AdmitAll{}, access);
    const std::size_t n = std::min(k, s.layer.size());
    std::vector<SearchResult> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back({s.layer[i].id, s.layer[i].dist});
    return out;
  }

  // A search of a quantized index: the graph walked on the codes, then the
  // best `rerank_depth` hits scored again on their floats, the nearest k of
  // those returned.
  template <DistanceMetric M, class Admit, class Access>
  std::vector<SearchResult> search_codes(Query q, std::size_t k, std::size_t ef, Scratch& s, const Admit& admit,
                                         const Access& access) const {
    constexpr Space CODES{M, Storage::Codes};
    quantizer.prepare(q.v, code_width, s.code_query);
    q.code = &s.code_query;
    search_layer<CODES>(q, descend<CODES>(q, 0, s, access), ef, 0, s, admit, access);
    std::vector<Candidate>& hits = s.layer;
    hits.resize(std::min(hits.size(), rerank_depth(k, ef)));
    rerank<M>(q, hits, s);
    std::sort(hits.begin(), hits.end(), pair_less);
    hits.resize(std::min(hits.size(), k));
    return results_of(hits);
  }

  // The floats of node `pos`: those of a mapped node copied to `buffer`
  // with a read of the file (see MemoryMappedFile::read_at), so searching
  // keeps no more of the file resident than it held; the mapping serves
  // only if that read fails.
  const float* floats_of(std::uint32_t pos, float* buffer) const {
    if (pos >= mapped_count) return float_row(pos);
    const std::size_t bytes = sizeof(float) * config.dimension;
    if (mapping.read_at(floats_offset + std::uint64_t{pos} * bytes, buffer, bytes)) return buffer;
    return float_row(pos);
  }

  // Exact distances of the hits of a quantized search, bit for bit those
  // of distance<Split>.
  template <DistanceMetric M>
  void rerank(const Query& q, std::span<Candidate> hits, Scratch& s) const {
    constexpr Space EXACT{M, Storage::Split};
    s.floats.resize(config.dimension);
    for (Candidate& c : hits) {
      const float* v = floats_of(c.pos, s.floats.data());
      c.dist = kernels::from_sum<M>(kernels::pair_sum<M>(q.v, v, config.dimension), q.norm, stored_norm<EXACT>(c.pos));
    }
  }

  // Keeps the m nearest of `w` (sorted by distance alone, as a plain sort of
  // the ids by distance would leave them) when it holds more than m.
  static void select_neighbors(std::vector<Candidate>& w, std::uint64_t m) {
    if (w.size() <= m) return;
    std::sort(w.begin(), w.end(), [](const Candidate& a, const Candidate& b) { return dist_less(a.dist, b.dist); });
    w.resize(m);
  }

  // The diversity rule, in place: walks `w` (distances to the base node,
  // sorted by (distance, id)) nearest first and keeps a candidate only when
  // it is nearer to the base than to every candidate kept so far, up to
  // `limit`. A candidate that is not live is dropped. Leftover slots stay
  // empty: filling them with dropped candidates made builds about 1.5x the
  // distance computations for some 8 % fewer per query at equal recall.
  template <Space S>
  void select_diverse(std::vector<Candidate>& w, std::uint64_t limit, LinkScratch& ls) const {
    std::vector<Candidate>& kept = ls.kept;
    kept.clear();
    for (const Candidate& c : w) {
      if (kept.size() >= limit) break;
      if (c.pos != NO_POS && !shadowed<S>(c, kept)) kept.push_back(c);
    }
    w.swap(kept);
  }

  // Whether a kept neighbour is strictly nearer to `c` than the base is, or
  // is an exact copy of `c`. A copy adds no way through the graph but takes
  // a slot: without this rule a node among many copies of one vector (the
  // base a copy too, so no copy is nearer than the base) fills its list
  // with them and drops the reverse link that a later node depends on.
  template <Space S>
  [[gnu::always_inline]] bool shadowed(const Candidate& c, const std::vector<Candidate>& kept) const {
    const Query cq = node_query<S>(c.pos);
    float out[kernels::ROWS];
    for (std::size_t i = 0; i < kept.size(); i += kernels::ROWS) {
      if (i + kernels::ROWS <= kept.size()) {
        row_distances<S>(cq, kept.data() + i, out);
      } else {
        tail_distances<S>(cq, kept, i, out);
      }
      for (int r = 0; r < kernels::ROWS; ++r) {
        if (dist_less(out[r], c.dist)) return true;  // a repeated row repeats its answer
        const std::size_t k = std::min(i + static_cast<std::size_t>(r), kept.size() - 1);
        if (!dist_less(c.dist, out[r]) && same_vector<S>(kept[k].pos, c.pos)) return true;
      }
    }
    return false;
  }

  template <Space S>
  bool same_vector(std::uint32_t a, std::uint32_t b) const {
    return std::memcmp(vector_of<S>(a), vector_of<S>(b), sizeof(float) * config.dimension) == 0;
  }

  // Adds the reverse link node_id -> new_id on `level`. With `locks` (a
  // parallel insert) the node's list is changed under its lock.
  template <Space S>
  void connect_nodes(std::uint32_t pos, std::uint32_t new_pos, int level, LinkScratch& ls,
                     NodeLocks* locks = nullptr) {
    if (pos == NO_POS || nodes[pos].level < level) return;
    std::unique_lock<std::mutex> guard;
    if (locks != nullptr) guard = std::unique_lock(locks->of(pos));
    const auto current = links(pos, level);
    // By id, as a list of ids would compare: a link to a node whose id was
    // added again already stands for the new node.
    const std::uint64_t new_id = nodes[new_pos].id;
    if (std::find(current.begin(), current.end(), new_pos) != current.end()) return;
    if ((any_stale || !dangling.empty()) &&
        std::any_of(current.begin(), current.end(), [&](Link l) { return id_of(l) == new_id; }))
      return;
    ls.ids.assign(current.begin(), current.end());
    ls.ids.push_back(new_pos);
    if (ls.ids.size() > bound(level)) shrink_links<S>(pos, level, ls);
    set_links(pos, level, ls.ids, locks);
  }

  // Cuts the overflowing list in ls.ids of the node at `pos` back to its
  // bound: to the nearest, or by the diversity rule.
  template <Space S>
  void shrink_links(std::uint32_t pos, int level, LinkScratch& ls) const {
    const std::uint64_t limit = bound(level);
    if (selection == NeighborSelection::Diverse) {
      reselect_diverse<S>(pos, limit, ls);
      return;
    }
    const Query q = node_query<S>(pos);
    ls.rescored.clear();
    ls.rescored_live.clear();
    for (const Link link : ls.ids) {
      ls.rescored.push_back({ABSENT_DISTANCE, resolve(link), link});
      if (ls.rescored.back().pos != NO_POS) ls.rescored_live.push_back(ls.rescored.back());
    }
    distances<S>(q, ls.rescored_live);
    ls.sorted.clear();
    std::size_t j = 0;
    for (const Candidate& c : ls.rescored)
      ls.sorted.emplace_back(c.pos == NO_POS ? c.dist : ls.rescored_live[j++].dist, static_cast<Link>(c.id));
    std::sort(ls.sorted.begin(), ls.sorted.end(), [](const auto& a, const auto& b) { return dist_less(a.first, b.first); });
    ls.ids.resize(limit);
    for (std::size_t i = 0; i < limit; ++i) ls.ids[i] = ls.sorted[i].second;
  }

  // Re-selects the overflowing list in ls.ids of the node at `pos` by the
  // diversity rule instead of cutting it to the nearest.
  template <Space S>
  void reselect_diverse(std::uint32_t pos, std::uint64_t limit, LinkScratch& ls) const {
    ls.rescored.clear();
    for (const Link link : ls.ids) {
      const std::uint32_t p = resolve(link);
      if (p != NO_POS) ls.rescored.push_back({0.0f, p, nodes[p].id});
    }
    distances<S>(node_query<S>(pos), ls.rescored);
    std::sort(ls.rescored.begin(), ls.rescored.end(), pair_less);
    select_diverse<S>(ls.rescored, limit, ls);
    ls.ids.clear();
    for (const Candidate& c : ls.rescored) ls.ids.push_back(c.pos);
  }

  std::int32_t random_level() {
    const std::uint64_t x = level_rng();
    double u = static_cast<double>(x) * 0x1p-64;
    if (!(u < 1.0)) u = 0.9999999999999999;
    const double level = -std::log(u) * level_mult;
    if (!(level < 2147483647.0)) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(level);
  }

  // The neighbours a new node keeps on one level out of the search list `w`.
  template <Space S>
  void select_for_new_node(std::vector<Candidate>& w, LinkScratch& ls) const {
    if (selection == NeighborSelection::Diverse) {
      // m on level 0 too, though the list may grow to 2 x m by reverse
      // links: starting with 2 x m cost 40 % more build work and gave a
      // graph that needed more distances per query, not fewer.
      select_diverse<S>(w, config.m, ls);
    } else {
      select_neighbors(w, config.m);
    }
  }

  template <Space S>
  void link_new_node(std::uint64_t id, const Query& q, std::int32_t node_level, Scratch& s) {
    std::uint64_t ep = descend<S>(q, node_level, s);
    const std::uint32_t pos = id_to_index.find(id);
    for (int l = std::min(max_level, node_level); l >= 0; --l) {
      search_layer<S>(q, ep, config.ef_construction, l, s);
      std::vector<Candidate>& w = s.layer;
      select_for_new_node<S>(w, own);
      own.ids.clear();
      for (const Candidate& c : w) own.ids.push_back(c.pos);
      set_links(pos, l, own.ids);
      for (const Candidate& c : w) connect_nodes<S>(c.pos, pos, l, own);
      if (!w.empty()) ep = w.front().id;
    }
  }

  // link_new_node for one node of a parallel insert: the node (at `pos`,
  // already appended and stored) is linked while other threads link theirs
  // and search. The caller holds the lock shared and `linking` is set. A
  // node that rises above the top keeps the top lock for its whole insert,
  // so the top moves once it is linked (rare: about log_m(n) nodes).
  template <Space S>
  void link_in_parallel(std::uint32_t pos, Scratch& s, LinkScratch& ls, NodeLocks& locks) {
    const std::uint64_t id = nodes[pos].id;
    const std::int32_t node_level = nodes[pos].level;
    const Locked access{locks};
    std::unique_lock top_guard(locks.top);
    const std::uint64_t entry = entry_point;
    const std::int32_t top = max_level;
    if (node_level <= top) top_guard.unlock();

    const Query q = node_query<S>(pos);
    std::uint64_t ep = descend<S>(q, entry, top, node_level, s, access);
    const int first = std::min(top, node_level);
    if (ls.chosen.size() <= static_cast<std::size_t>(first)) ls.chosen.resize(static_cast<std::size_t>(first) + 1);
    for (int l = first; l >= 0; --l) {
      search_layer<S>(q, ep, config.ef_construction, l, s, AdmitAll{}, access);
      std::vector<Candidate>& w = s.layer;
      select_for_new_node<S>(w, ls);
      {
        // No thread reaches this node before its reverse links below, so
        // no other thread has linked to it yet; any link that did arrive is
        // kept all the same, re-selecting if that overflows the list.
        std::lock_guard guard(locks.of(pos));
        const auto already = links(pos, l);
        ls.ids.clear();
        for (const Candidate& c : w) ls.ids.push_back(c.pos);
        for (const Link other : already)
          if (std::find(ls.ids.begin(), ls.ids.end(), other) == ls.ids.end()) ls.ids.push_back(other);
        if (ls.ids.size() > bound(l)) shrink_links<S>(pos, l, ls);
        set_links(pos, l, ls.ids, &locks);
      }
      std::vector<Link>& chosen = ls.chosen[static_cast<std::size_t>(l)];
      chosen.clear();
      for (const Candidate& c : w) chosen.push_back(c.pos);
      if (!w.empty()) ep = w.front().id;
    }
    // The reverse links make the node reachable, so they come once all its
    // own lists are set: a thread that reached it on an upper level while
    // its level-0 list was still empty would search from a dead end and link
    // its node to it alone.
    for (int l = first; l >= 0; --l)
      for (const Link c : ls.chosen[static_cast<std::size_t>(l)]) connect_nodes<S>(c, pos, l, ls, &locks);
    if (node_level > top) {
      max_level = node_level;
      entry_point = id;
    }
  }

  // add() after its checks, under the exclusive lock.
  void insert(std::uint64_t id, const float* vector) {
    const std::int32_t level =
        static_cast<std::int32_t>(std::min<std::int64_t>(random_level(), std::int64_t{max_level} + 1));
    if (const std::uint32_t replaced = id_to_index.find(id); replaced != NO_POS) make_stale(replaced);
    const std::uint32_t pos = append_node(id, level);
    store_vector(pos, vector);
    id_to_index.set(id, pos, nodes.size());

    ++change_count;
    if (element_count == 0) {
      element_count = 1;
      entry_point = id;
      max_level = level;
      return;
    }
    const Query q = query_of(vector);
    ScratchLease scratch(*this);
    with_exact_space([&]<Space S> { link_new_node<S>(id, q, level, *scratch); });
    if (level > max_level) {
      max_level = level;
      entry_point = id;
    }
    ++element_count;
  }

  // Whether `count` more nodes fit (the checks of add, for a whole batch).
  Result<void> check_room(std::uint64_t count) const {
    if (count > config.max_elements || element_count > config.max_elements - count ||
        count >= DANGLING - nodes.size())
      return fail(ErrorCode::CapacityExceeded, std::string(msg::INDEX_CAPACITY_REACHED));
    return {};
  }
  // The first id of `ids` that is present or repeats an earlier one.
  Result<void> check_new_ids(std::span<const std::uint64_t> ids) const {
    if (config.allow_replace) return {};
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (id_to_index.find(ids[i]) != NO_POS || !seen.insert(ids[i]).second)
        return fail(ErrorCode::InvalidData, msg::failed_at_index(i, msg::VECTOR_ID_EXISTS));
    }
    return {};
  }

  // Appends the nodes of a parallel insert, drawing their levels in order
  // as add would, and stores their vectors; the first becomes the entry
  // point of an empty index. Returns the positions left to link. Under the
  // exclusive lock, before any thread starts.
  std::vector<std::uint32_t> prepare_batch(std::span<const std::uint64_t> ids, std::span<const float> rows) {
    const std::size_t dim = config.dimension;
    // Set_links must never move the spilled lists while other threads read
    // them: room for one per node.
    if (inline_links < bound(0)) spilled.reserve(nodes.size() + ids.size());
    std::vector<std::uint32_t> to_link;
    to_link.reserve(ids.size());
    std::int32_t top = max_level;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::int32_t level =
          static_cast<std::int32_t>(std::min<std::int64_t>(random_level(), std::int64_t{top} + 1));
      const std::uint32_t pos = append_node(ids[i], level);
      store_vector(pos, rows.data() + i * dim);
      id_to_index.set(ids[i], pos, nodes.size());
      if (i == 0 && element_count == 0) {
        entry_point = ids[i];
        max_level = top = level;
      } else {
        to_link.push_back(pos);
        top = std::max(top, level);
      }
    }
    return to_link;
  }

  // The live node of the highest level, earliest inserted among equals.
  void choose_entry_point() {
    if (id_to_index.size() == 0) {
      element_count = 0;
      entry_point = 0;
      max_level = 0;
      return;
    }
    std::uint32_t best = NO_POS;
    for (std::uint32_t p = 0; p < nodes.size(); ++p) {
      if (id_to_index.find(nodes[p].id) != p) continue;
      if (best == NO_POS || nodes[p].level > nodes[best].level) best = p;
    }
    entry_point = nodes[best].id;
    max_level = nodes[best].level;
  }

  // The entry point and top level of the nodes save writes: as kept, unless
  // a replacing add gave the entry point's id to a node of a lower level.
  std::pair<std::uint64_t, std::int32_t> entry_of_current_nodes(std::uint64_t entry, std::int32_t top) const {
    const std::uint32_t pos = id_to_index.find(entry);
    if (pos == NO_POS || nodes[pos].level == top) return {entry, top};
    std::uint32_t best = pos;
    for (std::uint32_t p = 0; p < nodes.size(); ++p) {
      if (id_to_index.find(nodes[p].id) == p && nodes[p].level > nodes[best].level) best = p;
    }
    return {nodes[best].id, nodes[best].level};
  }

  // Cross-checks a loaded file's header against its nodes (all read, with
  // max_level at most the highest node level): every value save writes
  // follows from the nodes, so any other value means damage.
  Result<void> check_loaded_header(const io::BoundedReader& r, std::uint64_t stated_count, std::int32_t stated_level,
                                   std::uint64_t stated_entry) const {
    const auto inconsistent = [](std::string_view detail) {
      return fail(ErrorCode::InvalidFormat, msg::invalid_file_format(detail));
    };
    if (r.remaining() != 0) return inconsistent(msg::BYTES_AFTER_LAST_RECORD);
    if (stated_count != nodes.size())
      return inconsistent(msg::element_count_mismatch(stated_count, nodes.size()));
    if (config.max_elements < nodes.size())
      return inconsistent(msg::capacity_below_count(config.max_elements, nodes.size()));
    std::int32_t top_level = 0;
    for (const Node& n : nodes) top_level = std::max(top_level, n.level);
    if (stated_level != top_level) return inconsistent(msg::bad_max_level(stated_level, top_level));
    const std::uint32_t entry = id_to_index.find(stated_entry);
    const bool entry_ok = nodes.empty() ? stated_entry == 0 : entry != NO_POS && nodes[entry].level == top_level;
    if (!entry_ok) return inconsistent(msg::bad_entry_point(stated_entry));
    return {};
  }

  // Sets the lists load read, in node and level order: each id becomes the
  // position of its node, or a dangling link when no node holds it.
  void link_loaded_lists(std::span<const std::uint64_t> listed,
                         std::span<const std::pair<std::size_t, std::uint32_t>> spans) {
    std::unordered_map<std::uint64_t, Link> dangling_links;
    std::vector<Link>& links = own.ids;
    std::size_t next = 0;
    for (std::uint32_t pos = 0; pos < nodes.size(); ++pos) {
      for (int l = 0; l <= nodes[pos].level; ++l) {
        const auto [start, count] = spans[next++];
        links.clear();
        for (const std::uint64_t id : listed.subspan(start, count)) {
          const std::uint32_t p = id_to_index.find(id);
          if (p != NO_POS) {
            links.push_back(p);
            continue;
          }
          const auto [it, added] = dangling_links.try_emplace(id, DANGLING + static_cast<Link>(dangling.size()));
          if (added) dangling.push_back(id);
          links.push_back(it->second);
        }
        set_links(pos, l, links);
      }
    }
  }

  // Reads the float block of a quantized file (every node's floats in node
  // order), checks each vector and derives its norm and codes; the floats
  // go to memory unless the file is mapped.
  Result<void> read_float_block(io::BoundedReader& r) {
    std::vector<float> scratch(config.dimension);
    for (std::uint32_t pos = 0; pos < nodes.size(); ++pos) {
      float* v = pos < mapped_count ? scratch.data() : memory_row(pos);
      if (!r.read(v, 4 * std::uint64_t{config.dimension}))
        return fail(ErrorCode::InvalidFormat, std::string(msg::INVALID_FILE_FORMAT));
      if (!is_finite_vector(VectorView(v, config.dimension)))
        return fail(ErrorCode::InvalidFormat, msg::invalid_file_format(msg::non_finite_vector_of(nodes[pos].id)));
      if (stores_norms) norms[pos] = std::sqrt(kernels::dot(v, v, config.dimension));
      encode(pos, v);
    }
    return {};
  }

  static Result<HnswIndex> load(std::istream& in, std::uint64_t size, MemoryMappedFile* mapping);

  class ScratchLease {
   public:
    explicit ScratchLease(const Impl& impl) : impl_(impl) {
      std::lock_guard guard(impl_.pool_mutex);
      if (impl_.pool.empty()) {
        scratch_ = std::make_unique<Scratch>();
      } else {
        scratch_ = std::move(impl_.pool.back());
        impl_.pool.pop_back();
      }
    }
    ~ScratchLease() {
      std::lock_guard guard(impl_.pool_mutex);
      impl_.pool.push_back(std::move(scratch_));
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    Scratch& operator*() { return *scratch_; }

   private:
    const Impl& impl_;
    std::unique_ptr<Scratch> scratch_;
  };
};

HnswIndex::HnswIndex(const HnswConfig& config) : impl_(std::make_unique<Impl>(config)) {}
HnswIndex::HnswIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HnswIndex::~HnswIndex() = default;
HnswIndex::HnswIndex(HnswIndex&&) noexcept = default;
HnswIndex& HnswIndex::operator=(HnswIndex&&) noexcept = default;

Result<void> HnswIndex::add(std::uint64_t id, VectorView vector) {
  Impl& x = *impl_;
  if (vector.dim != x.config.dimension)
    return fail(ErrorCode::DimensionMismatch, msg::expected_dimension_got(x.config.dimension, vector.dim));
  if (!is_finite_vector(vector)) return fail(ErrorCode::InvalidArgument, std::string(msg::NON_FINITE_VECTOR));
  std::lock_guard writer(x.write_mutex);
  std::unique_lock guard(x.lock);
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
  for (std::size_t i = 0; i < ids.size(); ++i) ZEL_TRY(add(ids[i], vectors[i]));
  return {};
}

Result<void> HnswIndex::add_rows(std::span<const std::uint64_t> ids, std::span<const float> rows, int threads) {
  Impl& x = *impl_;
  const std::size_t dim = x.config.dimension;
  ZEL_ASSIGN_OR_RETURN(const std::size_t team, detail::thread_count(threads, ids.size()));
  if (rows.size() != ids.size() * dim)
    return fail(ErrorCode::InvalidArgument, std::string(msg::IDS_VECTORS_COUNT_MISMATCH));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!is_finite_vector(VectorView(rows.data() + i * dim, x.config.dimension)))
      return fail(ErrorCode::InvalidData, msg::failed_at_index(i, msg::NON_FINITE_VECTOR));
  }
  std::lock_guard writer(x.write_mutex);
  {
    std::shared_lock guard(x.lock);
    ZEL_TRY(x.check_room(ids.size()));
    ZEL_TRY(x.check_new_ids(ids));
  }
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
  try {
    std::shared_lock guard(x.lock);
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
  finish();
  return {};
}

Result<void> HnswIndex::remove(std::uint64_t id) {
  Impl& x = *impl_;
  std::lock_guard writer(x.write_mutex);
  std::unique_lock guard(x.lock);
  const std::uint32_t pos = x.id_to_index.find(id);
  if (pos == NO_POS) return fail(ErrorCode::NotFound, std::string(msg::VECTOR_ID_NOT_FOUND));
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
  if (new_capacity < x.element_count)
    return fail(ErrorCode::InvalidArgument, std::string(msg::CAPACITY_BELOW_COUNT));
  x.config.max_elements = new_capacity;
  x.reserve(new_capacity);
  return {};
}

void HnswIndex::optimize() {}

IndexStats HnswIndex::stats() const {
  const Impl& x = *impl_;
  std::shared_lock guard(x.lock);
  std::uint64_t link_ids = 0;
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

std::vector<SearchResult> HnswIndex::search(VectorView query, std::size_t k, std::size_t ef) const {
  const Impl& x = *impl_;
  if (query.dim != x.config.dimension || !is_finite_vector(query)) return {};
  std::shared_lock guard(x.lock);
  if (x.element_count == 0 || k == 0) return {};
  const Query q = x.query_of(query.data);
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
  const std::size_t fetch = k > std::numeric_limits<std::size_t>::max() / 3 ? k : 3 * k;
  std::vector<SearchResult> found = search(query, fetch, ef);
  std::vector<SearchResult> out;
  for (const SearchResult& r : found) {
    if (out.size() >= k) break;
    if (filter(r.id)) out.push_back(r);
  }
  return out;
}

std::vector<SearchResult> HnswIndex::search_matching(VectorView query, std::size_t ef,
                                                     const std::function<bool(std::uint64_t)>& match) const {
  const Impl& x = *impl_;
  if (query.dim != x.config.dimension) return {};
  std::shared_lock guard(x.lock);
  if (x.element_count == 0 || ef == 0) return {};
  const Query q = x.query_of(query.data);
  Impl::ScratchLease scratch(x);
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

std::vector<SearchResult> HnswIndex::distances_to(VectorView query, std::span<const std::uint64_t> ids) const {
  const Impl& x = *impl_;
  if (query.dim != x.config.dimension) return {};
  std::shared_lock guard(x.lock);
  const Query q = x.query_of(query.data);
  std::vector<Candidate> live;
  live.reserve(ids.size());
  for (const std::uint64_t id : ids) {
    const std::uint32_t pos = x.id_to_index.find(id);
    if (pos != NO_POS) live.push_back({0.0f, pos, id});
  }
  x.with_exact_space([&]<Space S> { x.template distances<S>(q, live); });
  return results_of(live);
}

void HnswIndex::set_ef_search(std::size_t ef) { impl_->ef_search.store(ef, std::memory_order_relaxed); }

std::size_t HnswIndex::ef_search() const { return impl_->ef_search.load(std::memory_order_relaxed); }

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
  const float* r = x.floats_of(pos, v.data());
  if (r != v.data()) std::copy(r, r + x.config.dimension, v.begin());
  return Vector(std::move(v));
}

float HnswIndex::distance_to_node(VectorView v, std::uint64_t id) const {
  const Impl& x = *impl_;
  std::shared_lock guard(x.lock);
  const std::uint32_t pos = x.id_to_index.find(id);
  if (pos == NO_POS) return ABSENT_DISTANCE;
  return compute_distance(v, VectorView(x.float_row(pos), x.config.dimension), x.config.metric);
}

HnswConfig HnswIndex::config() const {
  const Impl& x = *impl_;
  std::shared_lock guard(x.lock);
  HnswConfig c = x.config;
  c.ef_search = x.ef_search.load(std::memory_order_relaxed);
  c.neighbor_selection = x.selection;
  return c;
}

std::uint64_t HnswIndex::changes() const {
  std::shared_lock guard(impl_->lock);
  return impl_->change_count;
}

Result<HnswIndex> HnswIndex::rebuilt(NeighborSelection selection) const {
  return rebuilt(selection, impl_->config.quantization);
}

Result<HnswIndex> HnswIndex::rebuilt(NeighborSelection selection, Quantization quantization) const {
  const Impl& x = *impl_;
  std::shared_lock guard(x.lock);
  HnswConfig config = x.config;
  config.ef_search = x.ef_search.load(std::memory_order_relaxed);
  config.neighbor_selection = selection;
  config.quantization = quantization;
  config.allow_replace = false;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> live;  // (id, position)
  live.reserve(x.id_to_index.size());
  for (std::uint32_t p = 0; p < x.nodes.size(); ++p)
    if (x.id_to_index.find(x.nodes[p].id) == p) live.emplace_back(x.nodes[p].id, p);
  std::sort(live.begin(), live.end());
  config.max_elements = std::max<std::uint64_t>(config.max_elements, live.size());
  HnswIndex fresh(config);
  for (const auto& [id, pos] : live) ZEL_TRY(fresh.add(id, VectorView(x.float_row(pos), x.config.dimension)));
  return fresh;
}

Result<void> HnswIndex::save(std::string_view path, const SaveOptions& options) const {
  const Impl& x = *impl_;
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
      x.with_access([&](const auto& access) { return std::apply([&x](auto... top) { return x.entry_of_current_nodes(top...); }, access.top(x)); });

  if (options.digest != nullptr) file.start_digest();
  if (options.checksum) file.start_checksum();
  file.write(MAGIC, sizeof MAGIC);
  const std::uint32_t version = x.quantized ? QUANTIZED_FILE_VERSION : FILE_VERSION;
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
    const Impl::Node& n = x.nodes[p];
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
    std::vector<float> buffer(x.config.dimension);
    for (std::uint32_t p = 0; p < x.nodes.size(); ++p)
      if (current(p)) file.write(x.floats_of(p, buffer.data()), sizeof(float) * x.config.dimension);
  }
  if (options.checksum) file.write_checksum();
  ZEL_TRY(file.commit());
  if (options.digest != nullptr) *options.digest = {file.digest().size, file.digest().checksum};
  return {};
}

Result<HnswIndex> HnswIndex::load(std::string_view path) {
  std::ifstream in;
  std::uint64_t file_size = 0;
  if (!io::BoundedReader::open(std::filesystem::path(path), in, file_size))
    return fail(ErrorCode::IoError, std::string(msg::FAILED_TO_OPEN_FOR_READING));
  char head[sizeof MAGIC + sizeof(std::uint32_t)] = {};
  in.read(head, sizeof head);
  const std::string_view start(head, static_cast<std::size_t>(in.gcount()));
  in.clear();
  in.seekg(0);
  // Only a quantized index keeps its file mapped; others are read once.
  if (!detail::MappedIndex::is_quantized_file(start)) return load(in, file_size);
  MemoryMappedFile mapping;
  if (!mapping.open_read(std::filesystem::path(path)))
    return fail(ErrorCode::IoError, std::string(msg::FAILED_TO_OPEN_FOR_READING));
  return detail::MappedIndex::load(std::move(mapping));
}

Result<HnswIndex> detail::MappedIndex::load(MemoryMappedFile mapping) {
  const std::span<const char> bytes(reinterpret_cast<const char*>(mapping.data()), mapping.size());
  std::ispanstream in(bytes);
  return HnswIndex::Impl::load(in, bytes.size(), &mapping);
}

bool detail::MappedIndex::is_quantized_file(std::string_view bytes) {
  std::uint32_t version = 0;
  if (bytes.size() < sizeof MAGIC + sizeof version || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) return false;
  std::memcpy(&version, bytes.data() + sizeof MAGIC, sizeof version);
  return version == QUANTIZED_FILE_VERSION || version == CHECKED_QUANTIZED_FILE_VERSION;
}

Result<HnswIndex> HnswIndex::load(std::istream& in, std::uint64_t size) { return Impl::load(in, size, nullptr); }

Result<HnswIndex> HnswIndex::Impl::load(std::istream& in, std::uint64_t size, MemoryMappedFile* mapping) {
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
      version != QUANTIZED_FILE_VERSION && version != CHECKED_QUANTIZED_FILE_VERSION)
    return fail(ErrorCode::InvalidFormat, msg::unsupported_file_version(version));
  const bool checked = (version & 0x100) != 0;
  const bool quantized = (version & 0xFF) == QUANTIZED_FILE_VERSION;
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
    if (!r.read_pod(kind) || kind != static_cast<std::uint8_t>(Quantization::Int8) || !r.read_pod(fitted) ||
        !r.can_hold(config.dimension, 8))
      return invalid();
    config.quantization = Quantization::Int8;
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
  // Smallest record: id, level, the vector and one list length.
  const std::uint64_t min_record = 8 + 4 + 4 * std::uint64_t{config.dimension} + 4;
  if (max_level < 0 || node_count >= DANGLING || !r.can_hold(node_count, min_record)) return invalid();

  auto impl = std::make_unique<Impl>(config);
  Impl& x = *impl;
  if (quantized) x.quantizer.restore(low, high, fitted);
  // The floats of a mapped quantized file stay in the mapping.
  if (quantized && mapping != nullptr) x.mapped_count = static_cast<std::uint32_t>(node_count);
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
    if (!r.can_hold(node_count, 4 * std::uint64_t{config.dimension})) return invalid();
    ZEL_TRY(x.read_float_block(r));
    if (mapping != nullptr) {
      x.mapped_floats = reinterpret_cast<const float*>(mapping->data() + floats_at);
      x.floats_offset = floats_at;
      // Load read every page; searches page in only those they re-rank with.
      mapping->release(0, mapping->size());
      x.mapping = std::move(*mapping);
    }
  }
  ZEL_TRY(x.check_loaded_header(r, element_count, max_level, entry_point));
  x.link_loaded_lists(listed, list_spans);
  if (checked && !r.checksum_trailer_matches()) return inconsistent(msg::CHECKSUM_MISMATCH);

  x.element_count = element_count;
  x.max_level = max_level;
  x.entry_point = entry_point;
  return HnswIndex(std::move(impl));
}

}  // namespace zel
