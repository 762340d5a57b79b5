// Part of hnsw_index.cpp, which includes it once: the index is one translation
// unit, so its hot loops' types and their containers have internal linkage
// and the compiler inlines them as it would in one file (split into units
// of their own, an index build ran 6 % more instructions).
//
// The best-first search of an HNSW index, level by level, plain or admitting
// only the nodes a predicate accepts, and the re-ranking of a quantized search
// on its floats.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "index/hnsw_space.hpp"
#include "zel/search.hpp"

namespace zel {
namespace {

// How many hits of a quantized search are scored again on their floats:
// 2 x k of the ef in the search list, at least 20 (k itself when more).
// At 200 000 x 384, k = 10, re-scoring 20 gave the recall of re-scoring
// all ef (24 to 48) to the fourth decimal and 10 % more queries per second;
// re-scoring 10 lost 0.02 of recall. Each re-scored hit is a read of 1.5 kB.
std::size_t rerank_depth(std::size_t k, std::size_t ef) {
  const std::size_t wanted = k > std::numeric_limits<std::size_t>::max() / 2 ? k : std::max<std::size_t>(2 * k, 20);
  return std::max(k, std::min(ef, wanted));
}

std::vector<SearchResult> results_of(std::span<const Candidate> cs) {
  std::vector<SearchResult> out;
  out.reserve(cs.size());
  for (const Candidate& c : cs) out.push_back({c.id, c.dist});
  return out;
}

// The admission test of an unfiltered search.
struct AdmitAll {
  [[gnu::always_inline]] bool operator()(std::uint64_t) const { return true; }
};

// The walk of the graph by queries, and by inserts looking for neighbours.
struct Searcher : Spaces {
  using Spaces::Spaces;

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
  // those returned; without floats (RerankFloats::Omitted), the nearest k
  // by the codes.
  template <DistanceMetric M, class Admit, class Access>
  std::vector<SearchResult> search_codes(Query q, std::size_t k, std::size_t ef, Scratch& s, const Admit& admit,
                                         const Access& access) const {
    constexpr Space CODES{M, Storage::Codes};
    quantizer.prepare(q.v, code_width, s.code_query);
    q.code = &s.code_query;
    search_layer<CODES>(q, descend<CODES>(q, 0, s, access), ef, 0, s, admit, access);
    std::vector<Candidate>& hits = s.layer;
    if (config.rerank_floats != RerankFloats::Omitted) {
      hits.resize(std::min(hits.size(), rerank_depth(k, ef)));
      rerank<M>(q, hits, s);
      std::sort(hits.begin(), hits.end(), pair_less);
    }
    hits.resize(std::min(hits.size(), k));
    return results_of(hits);
  }

  // Exact distances of the hits of a quantized search, bit for bit those
  // of distance<Split>.
  template <DistanceMetric M>
  void rerank(const Query& q, std::span<Candidate> hits, Scratch& s) const {
    constexpr Space EXACT{M, Storage::Split};
    s.floats.resize(config.dimension);  // room for floats_of's halves too
    for (Candidate& c : hits) {
      const float* v = floats_of(c.pos, s.floats.data());
      c.dist = kernels::from_sum<M>(kernels::pair_sum<M>(q.v, v, config.dimension), q.norm, stored_norm<EXACT>(c.pos));
    }
  }
};

}  // namespace
}  // namespace zel
