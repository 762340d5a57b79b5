// Part of hnsw_index.cpp, which includes it once: the index is one translation
// unit, so its hot loops' types and their containers have internal linkage
// and the compiler inlines them as it would in one file (split into units
// of their own, an index build ran 6 % more instructions).
//
// Linking a new node into an HNSW graph, one at a time under the index's
// exclusive lock or many in parallel under its shared lock with the per-list
// locks of NodeLocks, and choosing neighbours (the nearest, or by the diversity
// rule).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "index/hnsw_search.hpp"
#include "zel/result.hpp"

namespace zel {
namespace {

// Adds nodes to the graph and links them in (the caller holds the locks
// each member names).
struct Inserter : Searcher {
  using Searcher::Searcher;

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
    materialize();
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
    materialize();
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
};

}  // namespace
}  // namespace zel
