// Part of hnsw_index.cpp, which includes it once: the index is one translation
// unit, so its hot loops' types and their containers have internal linkage
// and the compiler inlines them as it would in one file (split into units
// of their own, an index build ran 6 % more instructions).
//
// How an HNSW index lays out its graph in memory (the nodes, their
// vectors, codes and neighbour lists) and the small types its searches and
// inserts work with. The layers above it: hnsw_space.hpp (distances),
// hnsw_search.hpp (the best-first walk), hnsw_insert.hpp (linking new
// nodes); hnsw_file.hpp reads and writes it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "core/fair_shared_mutex.hpp"
#include "core/half.hpp"
#include "core/id_table.hpp"
#include "core/kernels.hpp"
#include "core/metric.hpp"
#include "core/nan_order.hpp"
#include "index/scalar_quantizer.hpp"
#include "storage/mmap_file.hpp"
#include "zel/hnsw_index.hpp"
#include "zel/search.hpp"

namespace zel {
namespace {

constexpr std::uint32_t NO_POS = std::numeric_limits<std::uint32_t>::max();
// A neighbour list entry: the position of a node, or, from this value up,
// an id that no stored node holds (a loaded file's list may name a removed
// id), by its index in the index's `dangling` ids. Positions stay below it.
using Link = std::uint32_t;
constexpr Link DANGLING = Link{1} << 31;
constexpr float ABSENT_DISTANCE = MISFIT_DISTANCE;
// Level-0 lists up to this length live inline in the node's link block;
// longer ones (only when 2 x m exceeds it, or from a file) spill to the heap,
// so memory stays proportional to the links actually stored.
constexpr std::uint64_t INLINE_LINKS_LIMIT = 64;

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

// The state of one index: configuration, nodes, vectors (floats, and 8-bit
// codes when quantized), neighbour lists, the id table and the locks. Every
// member is guarded by `lock` unless its comment says otherwise.
struct Graph {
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
  // Quantized and loaded: the first mapped_count nodes' floats are not in
  // `rows`, which holds those of later nodes. Loaded from a path, they are
  // read from the file's mapping (paged in only when a search re-ranks with
  // them): floats, or halves in the Float16 form; in the Omitted form they
  // are their codes decoded. materialize() brings them into `rows`.
  MemoryMappedFile mapping;
  const float* mapped_floats = nullptr;
  const half::Half* mapped_halves = nullptr;
  std::uint64_t floats_offset = 0;  // of the mapped floats or halves in the file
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

  // A float index needs no quantizer range (which would take 16 bytes per
  // dimension, however large a file's header says it is).
  explicit Graph(const HnswConfig& cfg)
      : config(cfg), quantizer(cfg.quantization == Quantization::Int8 ? cfg.dimension : 0), level_rng(cfg.seed) {
    // Below 2, 1 / ln(m) is not finite and the level generator breaks.
    config.m = std::max<std::uint64_t>(config.m, 2);
    stores_norms = detail::uses_norms(config.metric);
    quantized = config.quantization == Quantization::Int8;
    if (!quantized) config.rerank_floats = RerankFloats::Float32;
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
    if (n > MAX_RESERVED_BYTES / per_node) n = std::min<std::uint64_t>({n, 1024, MAX_RESERVED_BYTES / per_node});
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

  // Whether `v` (dimension floats) can be stored as it is: in the Float16
  // form its values must have a finite half.
  bool holds(const float* v) const {
    return config.rerank_floats != RerankFloats::Float16 || half::fits({v, config.dimension});
  }

  void store_vector(std::uint32_t pos, const float* v) {
    float* r = memory_row(pos);
    if (r != v && config.dimension > 0) std::memcpy(r, v, sizeof(float) * config.dimension);
    // Rounded before anything is derived from it, so that a reloaded node
    // (its halves read back) has the codes, norm and links it had.
    if (config.rerank_floats == RerankFloats::Float16) half::round_to_half(r, config.dimension);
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

  // The floats of node `pos` in a quantized index: from the file's mapping
  // for the nodes loaded from it, else from memory. Not for a node loaded
  // in the Float16 or Omitted form before materialize() (see floats_of).
  const float* float_row(std::uint32_t pos) const {
    if (pos < mapped_count) return mapped_floats + std::size_t{pos} * config.dimension;
    return rows.data() + (pos - mapped_count) * row_floats;
  }
  const std::uint8_t* code_row(std::uint32_t pos) const { return codes.data() + std::size_t{pos} * code_stride; }

  // The floats of node `pos`: those of a mapped node copied to `buffer`
  // with a read of the file (see MemoryMappedFile::read_at), so searching
  // keeps no more of the file resident than it held; the mapping serves
  // only if that read fails.
  // In the Float16 form the halves are read into the upper half of
  // `buffer` and widened in place; in the Omitted form the codes decoded.
  const float* floats_of(std::uint32_t pos, float* buffer) const {
    if (pos >= mapped_count) return float_row(pos);
    const std::uint32_t dim = config.dimension;
    switch (config.rerank_floats) {
      case RerankFloats::Float32: {
        const std::size_t bytes = sizeof(float) * dim;
        if (mapping.read_at(floats_offset + std::uint64_t{pos} * bytes, buffer, bytes)) return buffer;
        return float_row(pos);
      }
      case RerankFloats::Float16: {
        const std::size_t bytes = sizeof(half::Half) * dim;
        auto* halves = reinterpret_cast<half::Half*>(buffer) + dim;
        if (!mapping.read_at(floats_offset + std::uint64_t{pos} * bytes, halves, bytes))
          std::memcpy(halves, mapped_halves + std::size_t{pos} * dim, bytes);
        half::from_half(halves, buffer, dim);
        return buffer;
      }
      case RerankFloats::Omitted:
        quantizer.decode(code_row(pos), buffer);
        return buffer;
    }
    return buffer;
  }

  // Brings the floats of loaded nodes that `rows` lacks into it (not
  // needed for mapped floats, which inserts read in place), so inserts can
  // link by them. Exclusive lock.
  void materialize() {
    if (mapped_count == 0 || config.rerank_floats == RerankFloats::Float32) return;
    std::vector<float, AlignedAllocator<float>> all(nodes.size() * row_floats, 0.0f);
    std::vector<float> buffer(config.dimension);
    for (std::uint32_t p = 0; p < nodes.size(); ++p) {
      const float* v = floats_of(p, buffer.data());
      std::copy(v, v + config.dimension, all.data() + std::size_t{p} * row_floats);
    }
    rows.swap(all);
    mapped_count = 0;
    mapped_halves = nullptr;
    mapping = MemoryMappedFile();
  }

  // How a reader reaches neighbour lists and the top of the graph: straight
  // (the lock keeps writers out), or, while a parallel insert links nodes,
  // as copies taken under its locks.
  struct Direct {
    [[gnu::always_inline]] std::span<const Link> list(const Graph& x, std::uint32_t pos, int level, Scratch&) const {
      return x.links(pos, level);
    }
    std::pair<std::uint64_t, std::int32_t> top(const Graph& x) const { return {x.entry_point, x.max_level}; }
  };
  struct Locked {
    NodeLocks& locks;
    std::span<const Link> list(const Graph& x, std::uint32_t pos, int level, Scratch& s) const {
      std::lock_guard guard(locks.of(pos));
      const auto ids = x.links(pos, level);
      s.list.assign(ids.begin(), ids.end());
      return s.list;
    }
    std::pair<std::uint64_t, std::int32_t> top(const Graph& x) const {
      std::lock_guard guard(locks.top);
      return {x.entry_point, x.max_level};
    }
  };

  // Runs f(access) with the access that fits the moment (the caller holds
  // the lock, shared or exclusive).
  template <class F>
  decltype(auto) with_access(F&& f) const {
    if (linking != nullptr) return f(Locked{*linking});
    return f(Direct{});
  }

  // A Scratch taken from the pool for one search or insert, and given back.
  class ScratchLease {
   public:
    explicit ScratchLease(const Graph& impl) : impl_(impl) {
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
    const Graph& impl_;
    std::unique_ptr<Scratch> scratch_;
  };
};

}  // namespace
}  // namespace zel
