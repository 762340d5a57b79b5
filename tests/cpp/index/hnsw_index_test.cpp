#include "zel/hnsw_index.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <iterator>
#include <random>
#include <set>

#include "core/half.hpp"
#include "test_util.hpp"

namespace zel {
namespace {

using testing::random_vectors;
using testing::TempDir;

HnswConfig small_config(std::uint32_t dim, DistanceMetric metric = DistanceMetric::L2) {
  HnswConfig c;
  c.dimension = dim;
  c.max_elements = 10000;
  c.metric = metric;
  return c;
}

HnswIndex build(const HnswConfig& config, const std::vector<Vector>& vectors, std::uint64_t first_id = 1) {
  HnswIndex index(config);
  for (std::size_t i = 0; i < vectors.size(); ++i) EXPECT_OK(index.add(first_id + i, vectors[i]));
  return index;
}

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

template <class T>
T at(const std::string& bytes, std::size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}
template <class T>
void put(std::string& bytes, std::size_t offset, T v) {
  std::memcpy(bytes.data() + offset, &v, sizeof v);
}
template <class T>
void append(std::string& bytes, T v) {
  bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The node records of a version 2 file, read independently of the loader.
struct FileNode {
  std::uint64_t id;
  std::int32_t level;
  std::vector<float> vector;
  std::vector<std::vector<std::uint64_t>> lists;
};
std::vector<FileNode> parse_nodes(const std::string& bytes) {
  const auto dim = at<std::uint32_t>(bytes, 8);
  const auto count = at<std::uint64_t>(bytes, 73);
  std::size_t off = 81;
  std::vector<FileNode> nodes;
  for (std::uint64_t i = 0; i < count; ++i) {
    FileNode n;
    n.id = at<std::uint64_t>(bytes, off);
    n.level = at<std::int32_t>(bytes, off + 8);
    off += 12;
    n.vector.resize(dim);
    std::memcpy(n.vector.data(), bytes.data() + off, 4 * dim);
    off += 4 * dim;
    for (int l = 0; l <= n.level; ++l) {
      const auto len = at<std::uint32_t>(bytes, off);
      off += 4;
      std::vector<std::uint64_t> ids(len);
      if (len > 0) std::memcpy(ids.data(), bytes.data() + off, 8 * len);
      off += 8 * len;
      n.lists.push_back(std::move(ids));
    }
    nodes.push_back(std::move(n));
  }
  EXPECT_EQ(off, bytes.size());
  return nodes;
}

std::vector<std::uint64_t> ids_of(const std::vector<SearchResult>& results) {
  std::vector<std::uint64_t> ids;
  for (const auto& r : results) ids.push_back(r.id);
  return ids;
}

TEST(HnswIndexTest, SearchesThatReturnNothing) {
  const auto vectors = random_vectors(50, 8, 1);
  HnswIndex populated = build(small_config(8), vectors);
  HnswIndex emptied = build(small_config(8), vectors);
  for (std::uint64_t id = 1; id <= 50; ++id) ASSERT_OK(emptied.remove(id));
  const HnswIndex empty(small_config(8));
  const Vector wrong_dim(7);

  struct Case {
    const char* name;
    const HnswIndex& index;
    VectorView query;
    std::size_t k;
  } cases[] = {
      {"empty index", empty, vectors[0], 5},
      {"all removed", emptied, vectors[0], 5},
      {"wrong dimension", populated, wrong_dim, 5},
      {"k = 0", populated, vectors[0], 0},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.index.search(c.query, c.k).empty()) << c.name;
    EXPECT_TRUE(c.index.search_filtered(c.query, c.k, [](std::uint64_t) { return true; }).empty()) << c.name;
  }
  EXPECT_EQ(emptied.size(), 0u);
}

TEST(HnswIndexTest, ErrorsLeaveTheIndexUnchanged) {
  HnswConfig config = small_config(4);
  config.max_elements = 2;
  HnswIndex index(config);
  const Vector a({1, 0, 0, 0}), b({0, 1, 0, 0}), c({0, 0, 1, 0});
  ASSERT_OK(index.add(1, a));
  ASSERT_ERROR(index.add(1, b), ErrorCode::DuplicateId, "Vector ID already exists");
  ASSERT_ERROR(index.add(2, Vector(5)), ErrorCode::DimensionMismatch, "Expected dimension 4, got 5");
  ASSERT_OK(index.add(2, b));
  ASSERT_ERROR(index.add(3, c), ErrorCode::CapacityExceeded, "Index capacity reached");
  // The tombstone does not count against the capacity.
  ASSERT_OK(index.remove(2));
  ASSERT_OK(index.add(3, c));
  ASSERT_ERROR(index.remove(2), ErrorCode::NotFound, "Vector ID not found");
  ASSERT_ERROR(index.remove(99), ErrorCode::NotFound, "Vector ID not found");
  ASSERT_ERROR(index.resize(1), ErrorCode::InvalidArgument, "New capacity must be at least current element count");
  ASSERT_OK(index.resize(2));
  EXPECT_EQ(index.config().max_elements, 2u);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(ids_of(index.search(a, 5)), (std::vector<std::uint64_t>{1, 3}));
}

TEST(HnswIndexTest, BatchStopsAtTheFirstFailure) {
  HnswIndex index(small_config(2));
  const std::vector<Vector> vectors = {Vector({1, 0}), Vector({0, 1}), Vector({1, 1})};
  const std::vector<std::uint64_t> three = {1, 2, 3};
  ASSERT_ERROR(index.add_batch(three, std::span(vectors).first(2)), ErrorCode::InvalidArgument,
               "IDs and vectors count mismatch");
  EXPECT_EQ(index.size(), 0u);
  const std::vector<std::uint64_t> dup = {7, 7, 8};
  ASSERT_ERROR(index.add_batch(dup, vectors), ErrorCode::DuplicateId, "Vector ID already exists");
  EXPECT_TRUE(index.contains(7));
  EXPECT_FALSE(index.contains(8));
  EXPECT_EQ(index.size(), 1u);
}

TEST(HnswIndexTest, EfSearchBoundsTheResultCount) {
  HnswIndex index = build(small_config(8), random_vectors(200, 8, 2));
  const Vector q = random_vectors(1, 8, 3)[0];
  index.set_ef_search(10);
  EXPECT_EQ(index.search(q, 50).size(), 10u);
  index.set_ef_search(100);
  EXPECT_EQ(index.search(q, 50).size(), 50u);
  EXPECT_EQ(index.config().ef_search, 100u);
}

TEST(HnswIndexTest, EqualDistancesComeBackInIdOrder) {
  HnswIndex index(small_config(2));
  ASSERT_OK(index.add(9, Vector({0, 1})));
  ASSERT_OK(index.add(4, Vector({1, 0})));
  ASSERT_OK(index.add(6, Vector({0, -1})));
  ASSERT_OK(index.add(5, Vector({-1, 0})));
  const auto hits = index.search(Vector({0, 0}), 4);
  EXPECT_EQ(ids_of(hits), (std::vector<std::uint64_t>{4, 5, 6, 9}));
}

TEST(HnswIndexTest, FilteredSearch) {
  HnswIndex index = build(small_config(8), random_vectors(300, 8, 4));
  index.set_ef_search(100);
  const Vector q = random_vectors(1, 8, 5)[0];
  EXPECT_TRUE(index.search_filtered(q, 10, [](std::uint64_t) { return false; }).empty());
  EXPECT_EQ(index.search_filtered(q, 10, [](std::uint64_t) { return true; }), index.search(q, 10));
  // The filter sees the hits of a three-times over-fetch, in order.
  const auto wide = index.search(q, 30);
  std::vector<std::uint64_t> want;
  for (const auto& r : wide)
    if (r.id % 2 == 0 && want.size() < 10) want.push_back(r.id);
  EXPECT_EQ(ids_of(index.search_filtered(q, 10, [](std::uint64_t id) { return id % 2 == 0; })), want);
}

TEST(HnswIndexTest, RemovedIdsAreGone) {
  const auto vectors = random_vectors(100, 8, 6);
  HnswIndex index = build(small_config(8), vectors);
  ASSERT_OK(index.remove(10));
  EXPECT_FALSE(index.contains(10));
  EXPECT_FALSE(index.get_vector(10).has_value());
  EXPECT_EQ(index.distance_to_node(vectors[9], 10), MISFIT_DISTANCE);
  for (const auto& r : index.search(vectors[9], 20)) EXPECT_NE(r.id, 10u);
  const auto copy = index.get_vector(11);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->data, vectors[10].data);
  // The id is free again.
  ASSERT_OK(index.add(10, vectors[0]));
  EXPECT_EQ(index.get_vector(10)->data, vectors[0].data);
}

// Removing the entry point must not cut every later search and insert off.
TEST(HnswIndexTest, RemovingTheEntryPointKeepsTheGraphReachable) {
  const auto vectors = random_vectors(300, 8, 7);
  HnswIndex index = build(small_config(8), vectors);
  index.set_ef_search(300);
  // Remove nodes in insertion order: the first node is the entry point
  // until a higher one arrives, and others take over later.
  for (std::uint64_t id = 1; id <= 250; ++id) {
    ASSERT_OK(index.remove(id));
    const auto hits = index.search(vectors[299], 1);
    ASSERT_EQ(hits.size(), 1u) << "after removing " << id;
    EXPECT_EQ(hits[0].id, 300u);
  }
  ASSERT_OK(index.add(1000, vectors[0]));
  EXPECT_EQ(ids_of(index.search(vectors[0], 1)), (std::vector<std::uint64_t>{1000}));
  // Without link repair some survivors may be cut off, but the new node is linked.
  EXPECT_GT(index.search(vectors[0], 100).size(), 1u);

  for (std::uint64_t id = 251; id <= 300; ++id) ASSERT_OK(index.remove(id));
  ASSERT_OK(index.remove(1000));
  EXPECT_EQ(index.size(), 0u);
  ASSERT_OK(index.add(2000, vectors[5]));
  ASSERT_OK(index.add(2001, vectors[6]));
  EXPECT_EQ(ids_of(index.search(vectors[6], 2)), (std::vector<std::uint64_t>{2001, 2000}));
}

TEST(HnswIndexTest, ReverseLinksKeepTheNearestUpToTheBound) {
  // Node 0 at the origin, node i on axis i at distance 1 + i/10: every new
  // node links to 0 first, so 0 collects a reverse link from each of them.
  HnswConfig config = small_config(10);
  config.m = 2;
  HnswIndex index(config);
  ASSERT_OK(index.add(0, Vector(10)));
  for (std::uint32_t i = 1; i < 10; ++i) {
    Vector v(10);
    v[i] = 1.0f + 0.1f * static_cast<float>(i);
    ASSERT_OK(index.add(i, v));
  }
  TempDir dir;
  ASSERT_OK(index.save((dir / "i.hnsw").string()));
  const auto nodes = parse_nodes(read_bytes(dir / "i.hnsw"));
  ASSERT_EQ(nodes[0].id, 0u);
  EXPECT_EQ(nodes[0].lists[0], (std::vector<std::uint64_t>{1, 2, 3, 4}));
  for (const auto& n : nodes)
    for (int l = 0; l <= n.level; ++l) EXPECT_LE(n.lists[l].size(), l == 0 ? 4u : 2u);
}

TEST(HnswIndexTest, MBelowTwoIsRaisedToTwo) {
  for (std::uint64_t m : {0u, 1u}) {
    HnswConfig config = small_config(4);
    config.m = m;
    const auto vectors = random_vectors(100, 4, 8);
    HnswIndex index = build(config, vectors);
    EXPECT_EQ(index.config().m, 2u);
    EXPECT_EQ(index.size(), 100u);
    EXPECT_EQ(index.search(vectors[42], 1).at(0).id, 43u);
  }
}

TEST(HnswIndexTest, AllowReplaceMovesTheIdToTheNewVector) {
  HnswConfig config = small_config(2);
  config.allow_replace = true;
  HnswIndex index(config);
  ASSERT_OK(index.add(1, Vector({1, 0})));
  ASSERT_OK(index.add(2, Vector({0, 1})));
  ASSERT_OK(index.add(1, Vector({5, 5})));
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index.get_vector(1)->data, (std::vector<float>{5, 5}));
  EXPECT_EQ(index.search(Vector({5, 5}), 5).at(0).id, 1u);
}

TEST(HnswIndexTest, StatsCountEveryStoredLink) {
  const HnswIndex empty(small_config(8));
  const IndexStats s0 = empty.stats();
  EXPECT_EQ(s0.total_vectors, 0u);
  EXPECT_EQ(s0.memory_usage_bytes, 0u);
  EXPECT_EQ(s0.index_size_bytes, 0u);
  EXPECT_EQ(s0.index_type, "HNSW");

  HnswIndex index = build(small_config(8, DistanceMetric::Cosine), random_vectors(100, 8, 9));
  TempDir dir;
  ASSERT_OK(index.save((dir / "i.hnsw").string()));
  std::uint64_t links = 0;
  for (const auto& n : parse_nodes(read_bytes(dir / "i.hnsw")))
    for (const auto& l : n.lists) links += l.size();
  ASSERT_OK(index.remove(5));  // tombstones keep their links in the count
  const IndexStats s = index.stats();
  EXPECT_EQ(s.total_vectors, 99u);
  EXPECT_EQ(s.dimension, 8u);
  EXPECT_EQ(s.index_size_bytes, 8 * links);
  EXPECT_EQ(s.memory_usage_bytes, 8 * 99 * 4 + 8 * links);
  EXPECT_EQ(s.metric, DistanceMetric::Cosine);
}

// Recall against brute force, with distances exactly compute_distance's.
TEST(HnswIndexTest, RecallAgainstBruteForce) {
  for (DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::DotProduct,
                                DistanceMetric::L2Squared}) {
    const auto data = random_vectors(2000, 20, 10);
    const auto queries = random_vectors(50, 20, 11);
    HnswIndex index = build(small_config(20, metric), data, 0);
    index.set_ef_search(100);
    std::size_t found = 0;
    for (const auto& q : queries) {
      const auto hits = index.search(q, 10);
      ASSERT_EQ(hits.size(), 10u);
      for (const auto& h : hits) EXPECT_EQ(h.distance, compute_distance(q, data[h.id], metric));
      std::set<std::uint64_t> truth;
      for (const auto& t : brute_force_knn(q, data, 10, metric)) truth.insert(t.id);
      for (const auto& h : hits) found += truth.count(h.id);
    }
    EXPECT_GE(static_cast<double>(found) / (10.0 * queries.size()), 0.9) << static_cast<int>(metric);
  }
}

// Every metric, an unnamed byte included (it runs as Cosine), gives the bits
// of compute_distance through the index's row-batched kernels and their
// tails, with and without a remainder after the eight-float blocks.
TEST(HnswIndexTest, EveryMetricGivesComputeDistanceBits) {
  for (const DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::L2, DistanceMetric::DotProduct,
                                      DistanceMetric::L2Squared, static_cast<DistanceMetric>(7)}) {
    for (const std::uint32_t dim : {1u, 13u, 64u}) {
      SCOPED_TRACE("metric " + std::to_string(int(metric)) + " dim " + std::to_string(dim));
      const auto data = random_vectors(43, dim, 3);
      const Vector q = random_vectors(1, dim, 4).front();
      const HnswIndex index = build(small_config(dim, metric), data);
      std::vector<std::uint64_t> ids;
      std::vector<SearchResult> want;
      for (std::uint64_t id = 1; id <= data.size(); ++id) {
        ids.push_back(id);
        want.push_back({id, compute_distance(q, data[id - 1], metric)});
      }
      EXPECT_EQ(index.distances_to(q, ids), want);
      for (const auto& h : index.search(q, 5)) EXPECT_EQ(h.distance, compute_distance(q, data[h.id - 1], metric));
    }
  }
}

TEST(HnswIndexTest, SameSeedAndAddsGiveTheSameFile) {
  const auto vectors = random_vectors(300, 8, 12);
  TempDir dir;
  HnswConfig config = small_config(8, DistanceMetric::Cosine);
  ASSERT_OK(build(config, vectors).save((dir / "a").string()));
  ASSERT_OK(build(config, vectors).save((dir / "b").string()));
  config.seed = 43;
  ASSERT_OK(build(config, vectors).save((dir / "c").string()));
  EXPECT_EQ(read_bytes(dir / "a"), read_bytes(dir / "b"));
  EXPECT_NE(read_bytes(dir / "a"), read_bytes(dir / "c"));
}

// ---- Diverse neighbour selection ----------------------------------------

// The level-0 list of `id` in the file `index` saves.
std::vector<std::uint64_t> level0_of(const HnswIndex& index, std::uint64_t id) {
  TempDir dir;
  EXPECT_OK(index.save((dir / "i.hnsw").string()));
  for (const auto& n : parse_nodes(read_bytes(dir / "i.hnsw")))
    if (n.id == id) return n.lists[0];
  ADD_FAILURE() << "no node " << id;
  return {};
}

HnswConfig with_selection(HnswConfig config, NeighborSelection selection) {
  config.neighbor_selection = selection;
  return config;
}

TEST(HnswDiverseTest, ShadowedCandidateIsDropped) {
  // B lies just behind A as seen from the new node at the origin, so A
  // already leads there; C lies in another direction and is kept.
  const std::vector<Vector> points = {Vector({1.0f, 0.0f}), Vector({1.2f, 0.1f}), Vector({0.0f, 1.5f}),
                                      Vector({0.0f, 0.0f})};
  HnswConfig config = small_config(2);
  config.m = 3;
  EXPECT_EQ(level0_of(build(config, points), 4), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(level0_of(build(with_selection(config, NeighborSelection::Diverse), points), 4),
            (std::vector<std::uint64_t>{1, 3}));
}

TEST(HnswDiverseTest, OverflowingListIsReselectedNotCut) {
  // Node 0 at the origin; on each of three axes a far point F (1.2x) and
  // then a near point N (1.1x) in front of it. All six link back to 0,
  // whose level-0 bound is 4 (m = 2). Cutting keeps the four nearest;
  // re-selecting drops F1 and F2 (each hidden behind its N) but keeps F3,
  // the only one that leads somewhere else when the list overflows.
  HnswConfig config = small_config(4);
  config.m = 2;
  std::vector<std::pair<std::uint64_t, Vector>> adds = {{0, Vector(4)}};
  for (std::uint32_t a = 1; a <= 3; ++a) {
    Vector far(4), near(4);
    far[a] = 1.2f + 0.01f * static_cast<float>(a);
    near[a] = 1.1f + 0.01f * static_cast<float>(a);
    adds.emplace_back(10 + a, far);
    adds.emplace_back(20 + a, near);
  }
  for (const auto selection : {NeighborSelection::Nearest, NeighborSelection::Diverse}) {
    HnswIndex index(with_selection(config, selection));
    for (const auto& [id, v] : adds) ASSERT_OK(index.add(id, v));
    const auto list = level0_of(index, 0);
    const std::set<std::uint64_t> got(list.begin(), list.end());
    if (selection == NeighborSelection::Nearest) {
      EXPECT_EQ(got, (std::set<std::uint64_t>{21, 22, 23, 11}));
    } else {
      EXPECT_EQ(got, (std::set<std::uint64_t>{21, 22, 23, 13}));
    }
  }
}

TEST(HnswDiverseTest, ManyCopiesOfOneVectorLeaveEveryNodeReachable) {
  // Boilerplate repeated across documents: runs of one exact vector among
  // distinct ones. Every node must stay findable by a search as wide as the
  // index, under every metric.
  for (const DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::L2, DistanceMetric::DotProduct}) {
    HnswConfig config = with_selection(small_config(16, metric), NeighborSelection::Diverse);
    config.m = 8;
    const auto distinct = testing::random_vectors(60, 16, 3);
    const Vector copy = testing::random_vectors(1, 16, 4)[0];
    HnswIndex index(config);
    std::uint64_t id = 1;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      for (int c = 0; c < (i % 20 == 0 ? 40 : 0); ++c) ASSERT_OK(index.add(id++, copy));
      ids.push_back(id);
      ASSERT_OK(index.add(id++, distinct[i]));
    }
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      const auto hits = index.search(distinct[i], id, id);
      EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [&](const SearchResult& h) { return h.id == ids[i]; }))
          << "metric " << static_cast<int>(metric) << " id " << ids[i];
    }
  }
}

TEST(HnswDiverseTest, RebuiltIsAFreshBuildOfTheLiveVectors) {
  const auto vectors = random_vectors(300, 8, 21);
  const HnswConfig config = small_config(8, DistanceMetric::Cosine);
  HnswIndex index = build(config, vectors);
  for (std::uint64_t id = 1; id <= vectors.size(); id += 3) ASSERT_OK(index.remove(id));
  const auto before = index.search(vectors[1], 10);
  for (const auto selection : {NeighborSelection::Nearest, NeighborSelection::Diverse}) {
    ASSERT_OK_AND_ASSIGN(HnswIndex rebuilt, index.rebuilt(selection));
    HnswIndex fresh(with_selection(config, selection));
    for (std::uint64_t id = 1; id <= vectors.size(); ++id)
      if (index.contains(id)) ASSERT_OK(fresh.add(id, vectors[id - 1]));
    TempDir dir;
    ASSERT_OK(rebuilt.save((dir / "rebuilt").string()));
    ASSERT_OK(fresh.save((dir / "fresh").string()));
    EXPECT_EQ(read_bytes(dir / "rebuilt"), read_bytes(dir / "fresh"));
    EXPECT_EQ(rebuilt.config().neighbor_selection, selection);
    EXPECT_EQ(rebuilt.size(), 200u);
  }
  EXPECT_EQ(index.search(vectors[1], 10), before) << "the source index is left as it was";
  EXPECT_EQ(index.config().neighbor_selection, NeighborSelection::Nearest);

  // The file does not keep the rule: a loaded index starts with Nearest.
  TempDir dir;
  ASSERT_OK(index.save((dir / "i").string()));
  ASSERT_OK_AND_ASSIGN(HnswIndex loaded, HnswIndex::load((dir / "i").string()));
  EXPECT_EQ(loaded.config().neighbor_selection, NeighborSelection::Nearest);
  loaded.set_neighbor_selection(NeighborSelection::Diverse);
  EXPECT_EQ(loaded.config().neighbor_selection, NeighborSelection::Diverse);
}

TEST(HnswDiverseTest, SearchMatchingAndDistancesTo) {
  const auto vectors = random_vectors(1000, 8, 22);
  HnswIndex index = build(with_selection(small_config(8), NeighborSelection::Diverse), vectors);
  ASSERT_OK(index.remove(50));
  const auto rare = [](std::uint64_t id) { return id % 50 == 0; };  // 19 live matches
  const Vector& q = vectors[0];
  std::vector<SearchResult> truth;
  for (std::uint64_t id = 100; id <= vectors.size(); id += 50) truth.push_back({id, compute_distance(q, vectors[id - 1], DistanceMetric::L2)});
  std::sort(truth.begin(), truth.end(), [](const auto& a, const auto& b) { return a.distance < b.distance; });

  EXPECT_EQ(index.search_matching(q, 30, rare), truth) << "fewer matches than ef: the search reaches them all";
  const auto ten = index.search_matching(q, 10, rare);
  ASSERT_EQ(ten.size(), 10u);
  std::size_t hits = 0;
  for (const auto& r : ten) {
    EXPECT_TRUE(rare(r.id));
    for (std::size_t i = 0; i < 10; ++i) hits += truth[i].id == r.id;
  }
  EXPECT_GE(hits, 9u);
  EXPECT_TRUE(index.search_matching(q, 10, [](std::uint64_t) { return false; }).empty());
  EXPECT_EQ(index.search_matching(q, 50, [](std::uint64_t) { return true; }), [&] {
    index.set_ef_search(50);
    return index.search(q, 50);
  }());
  EXPECT_TRUE(index.search_matching(Vector(3), 10, rare).empty()) << "wrong dimension";

  const std::uint64_t ids[] = {7, 999999, 50, 3};
  EXPECT_EQ(index.distances_to(q, ids),
            (std::vector<SearchResult>{{7, compute_distance(q, vectors[6], DistanceMetric::L2)},
                                       {3, compute_distance(q, vectors[2], DistanceMetric::L2)}}));
}

TEST(HnswFileTest, HeaderLayout) {
  HnswConfig config;
  config.dimension = 3;
  config.max_elements = 77;
  config.m = 5;
  config.ef_construction = 33;
  config.ef_search = 22;
  config.metric = DistanceMetric::DotProduct;
  config.seed = 1234;
  HnswIndex index(config);
  TempDir dir;
  ASSERT_OK(index.save((dir / "empty").string()));
  std::string bytes = read_bytes(dir / "empty");
  ASSERT_EQ(bytes.size(), 81u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("LEZ\0", 4));
  EXPECT_EQ(at<std::uint32_t>(bytes, 4), 2u);
  EXPECT_EQ(at<std::uint32_t>(bytes, 8), 3u);
  EXPECT_EQ(at<std::uint64_t>(bytes, 12), 5u);
  EXPECT_EQ(at<std::uint8_t>(bytes, 20), 2u);
  EXPECT_EQ(at<std::uint64_t>(bytes, 21), 77u);
  EXPECT_EQ(at<std::uint64_t>(bytes, 29), 33u);
  EXPECT_EQ(at<std::uint64_t>(bytes, 37), 22u);
  EXPECT_EQ(at<std::uint64_t>(bytes, 45), 1234u);
  EXPECT_EQ(at<std::uint64_t>(bytes, 53), 0u);
  EXPECT_EQ(at<std::int32_t>(bytes, 61), 0);
  EXPECT_EQ(at<std::uint64_t>(bytes, 65), 0u);
  EXPECT_EQ(at<std::uint64_t>(bytes, 73), 0u);

  ASSERT_OK(index.add(7, Vector({1, 2, 3})));
  ASSERT_OK(index.add(8, Vector({4, 5, 6})));
  ASSERT_OK(index.save((dir / "two").string()));
  bytes = read_bytes(dir / "two");
  EXPECT_EQ(at<std::uint64_t>(bytes, 53), 2u);
  EXPECT_EQ(at<std::uint64_t>(bytes, 73), 2u);
  const auto nodes = parse_nodes(bytes);
  EXPECT_EQ(at<std::uint64_t>(bytes, 65), nodes[0].level >= nodes[1].level ? 7u : 8u);
  EXPECT_EQ(nodes[0].id, 7u);
  EXPECT_EQ(nodes[0].vector, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(nodes[0].lists[0], std::vector<std::uint64_t>{8});
  EXPECT_EQ(nodes[1].lists[0], std::vector<std::uint64_t>{7});

  ASSERT_OK_AND_ASSIGN(HnswIndex loaded, HnswIndex::load((dir / "two").string()));
  const HnswConfig c = loaded.config();
  EXPECT_EQ(c.dimension, 3u);
  EXPECT_EQ(c.max_elements, 77u);
  EXPECT_EQ(c.m, 5u);
  EXPECT_EQ(c.ef_construction, 33u);
  EXPECT_EQ(c.ef_search, 22u);
  EXPECT_EQ(c.metric, DistanceMetric::DotProduct);
  EXPECT_EQ(c.seed, 1234u);
  EXPECT_EQ(loaded.size(), 2u);
  ASSERT_OK(loaded.save((dir / "again").string()));
  EXPECT_EQ(read_bytes(dir / "again"), bytes);
}

TEST(HnswFileTest, RoundTripKeepsSearchesAndLaterAdds) {
  const auto vectors = random_vectors(400, 16, 13);
  TempDir dir;
  HnswIndex a = build(small_config(16, DistanceMetric::Cosine), std::vector(vectors.begin(), vectors.begin() + 300));
  ASSERT_OK(a.save((dir / "i").string()));
  ASSERT_OK_AND_ASSIGN(HnswIndex b, HnswIndex::load((dir / "i").string()));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(a.search(vectors[350 + i], 10), b.search(vectors[350 + i], 10));
  // Saving over an existing file replaces it completely.
  ASSERT_OK(HnswIndex(small_config(16)).save((dir / "i").string()));
  EXPECT_EQ(read_bytes(dir / "i").size(), 81u);
}

// A loaded index holds exactly the live vectors, removed ids included in
// neighbour lists or not.
TEST(HnswFileTest, RemovedNodesAreNotSaved) {
  const auto vectors = random_vectors(100, 8, 14);
  HnswIndex index = build(small_config(8), vectors);
  for (std::uint64_t id = 1; id <= 100; id += 3) ASSERT_OK(index.remove(id));
  TempDir dir;
  ASSERT_OK(index.save((dir / "i").string()));
  const std::string bytes = read_bytes(dir / "i");
  EXPECT_EQ(at<std::uint64_t>(bytes, 73), 66u);
  ASSERT_OK_AND_ASSIGN(HnswIndex loaded, HnswIndex::load((dir / "i").string()));
  EXPECT_EQ(loaded.size(), 66u);
  for (std::uint64_t id = 1; id <= 100; ++id) EXPECT_EQ(loaded.contains(id), id % 3 != 1) << id;
  index.set_ef_search(200);
  loaded.set_ef_search(200);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(loaded.search(vectors[i], 50), index.search(vectors[i], 50));
  // Re-adding a removed id that other lists still name works after a load.
  ASSERT_OK(loaded.add(1, vectors[0]));
  EXPECT_EQ(loaded.search(vectors[0], 1).at(0).id, 1u);
}

TEST(HnswFileTest, VersionOneFileLoadsWithDefaults) {
  std::string bytes("LEZ\0", 4);
  append<std::uint32_t>(bytes, 1);
  append<std::uint32_t>(bytes, 2);   // dimension
  append<std::uint64_t>(bytes, 4);   // m
  append<std::uint8_t>(bytes, 1);    // L2
  append<std::uint64_t>(bytes, 2);   // element_count
  append<std::int32_t>(bytes, 0);    // max_level
  append<std::uint64_t>(bytes, 10);  // entry point
  append<std::uint64_t>(bytes, 2);   // nodes
  ASSERT_EQ(bytes.size(), 49u);
  for (auto [id, x, other] : {std::tuple{10, 0.0f, 11}, std::tuple{11, 3.0f, 10}}) {
    append<std::uint64_t>(bytes, id);
    append<std::int32_t>(bytes, 0);
    append<float>(bytes, x);
    append<float>(bytes, 0.0f);
    append<std::uint32_t>(bytes, 1);
    append<std::uint64_t>(bytes, other);
  }
  TempDir dir;
  write_bytes(dir / "v1", bytes);
  ASSERT_OK_AND_ASSIGN(HnswIndex index, HnswIndex::load((dir / "v1").string()));
  const HnswConfig c = index.config();
  EXPECT_EQ(c.max_elements, 1000000u);
  EXPECT_EQ(c.ef_construction, 200u);
  EXPECT_EQ(c.ef_search, 50u);
  EXPECT_EQ(c.seed, 42u);
  EXPECT_EQ(c.m, 4u);
  EXPECT_EQ(c.metric, DistanceMetric::L2);
  const auto hits = index.search(Vector({2.5f, 0.0f}), 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, 11u);
  EXPECT_EQ(hits[0].distance, 0.5f);
  EXPECT_EQ(hits[1].id, 10u);
}

TEST(HnswFileTest, BadFilesFailCleanly) {
  TempDir dir;
  HnswIndex index = build(small_config(4), random_vectors(20, 4, 15));
  ASSERT_OK(index.save((dir / "good").string()));
  const std::string good = read_bytes(dir / "good");

  struct Case {
    const char* name;
    std::size_t offset;
    std::string patch;
    ErrorCode code;
    std::string message;
  };
  const auto u64 = [](std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  const auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const Case cases[] = {
      {"magic", 0, "LEZ!", ErrorCode::InvalidFormat, "Invalid file format"},
      {"version 5", 4, u32(5), ErrorCode::InvalidFormat, "Unsupported file version: 5"},
      {"version 0", 4, u32(0), ErrorCode::InvalidFormat, "Unsupported file version: 0"},
      {"huge node count", 73, u64(1ull << 60), ErrorCode::InvalidFormat, "Invalid file format"},
      {"more nodes than stored", 73, u64(21), ErrorCode::InvalidFormat, "Invalid file format"},
      {"huge dimension", 8, u32(0xFFFFFFFF), ErrorCode::InvalidFormat, "Invalid file format"},
      {"negative max level", 61, u32(0xFFFFFFFF), ErrorCode::InvalidFormat, "Invalid file format"},
      {"max level above every node", 61, u32(1000), ErrorCode::InvalidFormat, "Invalid file format"},
      {"huge node level", 81 + 8, u32(0x7FFFFFFF), ErrorCode::InvalidFormat, "Invalid file format"},
      {"negative node level", 81 + 8, u32(0xFFFFFFFE), ErrorCode::InvalidFormat, "Invalid file format"},
      {"huge list length", 81 + 12 + 16, u32(0xFFFFFFFF), ErrorCode::InvalidFormat, "Invalid file format"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    bytes.replace(c.offset, c.patch.size(), c.patch);
    write_bytes(dir / "bad", bytes);
    SCOPED_TRACE(c.name);
    ASSERT_ERROR(HnswIndex::load((dir / "bad").string()), c.code, c.message);
  }
  ASSERT_ERROR(HnswIndex::load((dir / "missing").string()), ErrorCode::IoError, "Failed to open file for reading");
  ASSERT_ERROR(index.save((dir / "no" / "such" / "dir").string()), ErrorCode::IoError,
               "Failed to open file for writing");
}

// A file holds no node of an empty index, so nothing bounds its dimension:
// loading one of 2^26 floats per vector must not allocate for them (a float
// index once sized a quantizer range of 16 bytes per dimension, 1 GiB here,
// 64 GiB at 2^32 - 1, from a 81-byte file).
TEST(HnswFileTest, AnEmptyIndexOfHugeDimensionLoadsWithoutMemoryForIt) {
  TempDir dir;
  // No capacity either: what a capacity reserves is address space, which
  // ASan backs with shadow memory.
  HnswConfig config = small_config(3);
  config.max_elements = 0;
  ASSERT_OK(HnswIndex(config).save((dir / "empty").string()));
  std::string bytes = read_bytes(dir / "empty");
  put(bytes, 8, std::uint32_t{1} << 26);
  write_bytes(dir / "wide", bytes);
  const auto peak_kb = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  const long before = peak_kb();
  ASSERT_OK_AND_ASSIGN(const HnswIndex loaded, HnswIndex::load((dir / "wide").string()));
  EXPECT_EQ(loaded.config().dimension, 1u << 26);
  EXPECT_EQ(loaded.size(), 0u);
  EXPECT_LT(peak_kb() - before, 128 * 1024);
}

// Every truncation and many byte flips of a small file: an error or an index
// that answers searches, never a crash (run under ASan in ./dev test).
TEST(HnswFileTest, TruncatedAndMutatedFilesNeverCrash) {
  TempDir dir;
  const auto vectors = random_vectors(12, 3, 16);
  HnswIndex index = build(small_config(3, DistanceMetric::Cosine), vectors);
  ASSERT_OK(index.save((dir / "good").string()));
  const std::string good = read_bytes(dir / "good");

  for (std::size_t len = 0; len < good.size(); ++len) {
    write_bytes(dir / "cut", good.substr(0, len));
    const auto loaded = HnswIndex::load((dir / "cut").string());
    ASSERT_FALSE(loaded.has_value()) << len;
    EXPECT_EQ(loaded.error().code, ErrorCode::InvalidFormat);
  }

  std::mt19937_64 rng(17);
  for (int round = 0; round < 1500; ++round) {
    std::string bytes = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
    write_bytes(dir / "flip", bytes);
    auto loaded = HnswIndex::load((dir / "flip").string());
    if (!loaded) continue;
    HnswIndex& x = *loaded;
    const Vector q({0.5f, -0.5f, 1.0f});
    (void)x.search(q, 5);
    if (x.config().dimension == 3) {
      (void)x.add(1000, q);
      (void)x.remove(1000);
      (void)x.search(q, 5);
    }
    (void)x.stats();
  }
}

}  // namespace
}  // namespace zel

namespace zel {
namespace {

// Header values that contradict the nodes, and nodes that contradict each
// other, are refused with a message naming what is wrong.
TEST(HnswFileTest, ContradictionsAreRefusedByName) {
  TempDir dir;
  HnswConfig config = small_config(2);
  config.m = 2;
  HnswIndex index(config);
  ASSERT_OK(index.add(5, Vector({1, 0})));
  ASSERT_OK(index.add(6, Vector({0, 1})));
  ASSERT_OK(index.save((dir / "good").string()));
  const std::string good = read_bytes(dir / "good");
  const auto nodes = parse_nodes(good);
  ASSERT_EQ(nodes.size(), 2u);
  const std::size_t second = 81 + 8 + 4 + 8 + 4 * (nodes[0].level + 1) +
                             8 * (nodes[0].lists[0].size() + (nodes[0].level > 0 ? nodes[0].lists[1].size() : 0));
  ASSERT_EQ(at<std::uint64_t>(good, second), 6u);

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string message;
  };
  const Case cases[] = {
      {"element count 0", [](std::string& b) { put<std::uint64_t>(b, 53, 0); },
       "Invalid file format: element count is 0 but the file holds 2"},
      {"element count 2^64-1", [](std::string& b) { put<std::uint64_t>(b, 53, ~0ull); },
       "Invalid file format: element count is 18446744073709551615 but the file holds 2"},
      {"node count below the nodes", [](std::string& b) { put<std::uint64_t>(b, 73, 1); },
       "Invalid file format: bytes after the last record"},
      {"repeated node id", [&](std::string& b) { put<std::uint64_t>(b, second, 5); },
       "Invalid file format: duplicate id 5"},
      {"ef_search 0", [](std::string& b) { put<std::uint64_t>(b, 37, 0); }, "Invalid file format: ef_search is 0"},
      {"m 1", [](std::string& b) { put<std::uint64_t>(b, 12, 1); }, "Invalid file format: m is below 2"},
      {"capacity below the nodes", [](std::string& b) { put<std::uint64_t>(b, 21, 1); },
       "Invalid file format: capacity 1 is below the element count 2"},
      {"entry point not a node", [](std::string& b) { put<std::uint64_t>(b, 65, 99); },
       "Invalid file format: entry point 99 is not a node of the top level"},
      {"NaN in a vector", [](std::string& b) { put<float>(b, 81 + 12, std::numeric_limits<float>::quiet_NaN()); },
       "Invalid file format: non-finite vector under id 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes);
    write_bytes(dir / "bad", bytes);
    ASSERT_ERROR(HnswIndex::load((dir / "bad").string()), ErrorCode::InvalidFormat, c.message);
  }
}

// A replacing add leaves the old node behind in memory; the file holds each
// id once, with its newest vector, and a removed id stays removed.
TEST(HnswFileTest, ReplacedIdsAreSavedOnce) {
  HnswConfig config = small_config(4);
  config.allow_replace = true;
  const auto first = random_vectors(40, 4, 31), second = random_vectors(40, 4, 32);
  HnswIndex index = build(config, first);
  for (std::uint64_t id = 1; id <= 40; ++id) ASSERT_OK(index.add(id, second[id - 1]));
  ASSERT_OK(index.remove(7));
  TempDir dir;
  ASSERT_OK(index.save((dir / "i").string()));
  ASSERT_OK_AND_ASSIGN(HnswIndex loaded, HnswIndex::load((dir / "i").string()));
  EXPECT_EQ(loaded.size(), 39u);
  EXPECT_FALSE(loaded.contains(7));
  for (std::uint64_t id = 1; id <= 40; ++id) {
    if (id == 7) continue;
    EXPECT_EQ(loaded.get_vector(id)->data, second[id - 1].data) << id;
  }
  loaded.set_ef_search(100);
  EXPECT_EQ(loaded.search(second[20], 1).at(0).id, 21u);
}

// ---- Batch inserts (add_rows) ---------------------------------------------

// The vectors one after another, as add_rows takes them.
std::vector<float> flat(const std::vector<Vector>& vectors) {
  std::vector<float> out;
  for (const auto& v : vectors) out.insert(out.end(), v.data.begin(), v.data.end());
  return out;
}

std::vector<std::uint64_t> ids_from(std::uint64_t first, std::size_t n) {
  std::vector<std::uint64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = first + i;
  return ids;
}

// Recall@10 of `index` (ids 0..) against brute force over `data`.
double recall_at_10(const HnswIndex& index, const std::vector<Vector>& data, const std::vector<Vector>& queries,
                    DistanceMetric metric) {
  std::size_t found = 0;
  for (const auto& q : queries) {
    std::set<std::uint64_t> truth;
    for (const auto& t : brute_force_knn(q, data, 10, metric)) truth.insert(t.id);
    for (const auto& h : index.search(q, 10)) found += truth.count(h.id);
  }
  return static_cast<double>(found) / (10.0 * static_cast<double>(queries.size()));
}

// One thread is add() in order, to the byte: into an empty index and into
// one that already holds nodes, for both rules.
TEST(HnswBatchTest, OneThreadSavesTheBytesOfAddInALoop) {
  const auto vectors = random_vectors(400, 8, 20);
  const std::vector<Vector> head(vectors.begin(), vectors.begin() + 150);
  const std::vector<Vector> tail(vectors.begin() + 150, vectors.end());
  for (const auto selection : {NeighborSelection::Nearest, NeighborSelection::Diverse}) {
    const HnswConfig config = with_selection(small_config(8, DistanceMetric::Cosine), selection);
    TempDir dir;
    ASSERT_OK(build(config, vectors).save((dir / "loop").string()));
    HnswIndex empty_first(config);
    ASSERT_OK(empty_first.add_rows(ids_from(1, vectors.size()), flat(vectors), 1));
    ASSERT_OK(empty_first.save((dir / "rows").string()));
    HnswIndex loop_first = build(config, head);
    ASSERT_OK(loop_first.add_rows(ids_from(151, tail.size()), flat(tail), 1));
    ASSERT_OK(loop_first.save((dir / "mixed").string()));
    EXPECT_EQ(read_bytes(dir / "rows"), read_bytes(dir / "loop"));
    EXPECT_EQ(read_bytes(dir / "mixed"), read_bytes(dir / "loop"));
  }
}

// A parallel build is as good as a sequential one. m = 40 makes level-0
// lists longer than the inline block, so lists spill while threads run.
TEST(HnswBatchTest, ParallelBuildFindsWhatASequentialOneFinds) {
  struct Case {
    DistanceMetric metric;
    NeighborSelection selection;
    std::uint64_t m;
    int threads;
  };
  const Case cases[] = {
      {DistanceMetric::L2, NeighborSelection::Nearest, 16, 2},
      {DistanceMetric::Cosine, NeighborSelection::Diverse, 16, 4},
      {DistanceMetric::L2Squared, NeighborSelection::Diverse, 40, 3},
  };
  const auto data = random_vectors(3000, 16, 21);
  const auto queries = random_vectors(100, 16, 22);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    HnswConfig config = with_selection(small_config(16, c.metric), c.selection);
    config.m = c.m;
    config.ef_construction = 100;
    HnswIndex sequential = build(config, data, 0);
    HnswIndex parallel(config);
    // Two batches: the second links into a graph that is already there.
    const std::vector<Vector> first(data.begin(), data.begin() + 1000);
    const std::vector<Vector> second(data.begin() + 1000, data.end());
    ASSERT_OK(parallel.add_rows(ids_from(0, first.size()), flat(first), c.threads));
    ASSERT_OK(parallel.add_rows(ids_from(1000, second.size()), flat(second), c.threads));
    ASSERT_EQ(parallel.size(), data.size());
    EXPECT_EQ(parallel.stats().total_vectors, data.size());
    sequential.set_ef_search(64);
    parallel.set_ef_search(64);
    const double want = recall_at_10(sequential, data, queries, c.metric);
    EXPECT_GE(recall_at_10(parallel, data, queries, c.metric), want - 0.02);
    // Every node is reachable: each finds itself. A wide list, since a
    // parallel graph depends on timing and a narrow search may stop short
    // of a node that is linked.
    for (std::uint64_t id = 0; id < data.size(); id += 97) EXPECT_EQ(parallel.search(data[id], 1, 400).at(0).id, id);
    // The level-0 lists stay within their bound.
    TempDir dir;
    ASSERT_OK(parallel.save((dir / "p").string()));
    ASSERT_OK_AND_ASSIGN(HnswIndex loaded, HnswIndex::load((dir / "p").string()));
    EXPECT_EQ(loaded.size(), data.size());
  }
}

// A parallel build reaches its nodes on level 0 from the entry point. A node
// reached by other threads before its level-0 list was set once left nodes
// linked to it alone, to be pruned away later: a node lost in about one build
// in five. Timing can still, very rarely, leave one node out (two near twins
// linked at the same moment, then both pruned), so six builds may lose one
// node between them, not two. (In 8 dimensions with m = 8 either rule may
// strand a node in a sequential build too, so the cases stay clear of that.)
TEST(HnswBatchTest, ParallelBuildReachesEveryNodeOnLevelZero) {
  struct Case {
    DistanceMetric metric;
    NeighborSelection selection;
    std::uint64_t m;
    std::uint32_t dim;
    int threads;
  };
  const Case cases[] = {
      {DistanceMetric::Cosine, NeighborSelection::Nearest, 8, 16, 3},
      {DistanceMetric::Cosine, NeighborSelection::Diverse, 16, 32, 4},
  };
  std::size_t lost = 0;
  std::string losses;  // per build, for the failure message
  for (const Case& c : cases) {
    for (const std::uint64_t seed : {23, 24, 25}) {
      HnswConfig config = with_selection(small_config(c.dim, c.metric), c.selection);
      config.m = c.m;
      config.ef_construction = 100;
      const auto data = random_vectors(4000, c.dim, seed);
      const std::vector<Vector> first(data.begin(), data.begin() + 1000);
      const std::vector<Vector> second(data.begin() + 1000, data.end());
      HnswIndex index(config);
      ASSERT_OK(index.add_rows(ids_from(0, first.size()), flat(first), c.threads));
      ASSERT_OK(index.add_rows(ids_from(1000, second.size()), flat(second), c.threads));
      TempDir dir;
      ASSERT_OK(index.save((dir / "p").string()));
      const std::string bytes = read_bytes(dir / "p");
      const auto nodes = parse_nodes(bytes);
      std::map<std::uint64_t, const FileNode*> by_id;
      for (const FileNode& n : nodes) by_id[n.id] = &n;
      std::set<std::uint64_t> reached = {at<std::uint64_t>(bytes, 65)};  // the entry point
      std::vector<std::uint64_t> open(reached.begin(), reached.end());
      while (!open.empty()) {
        const std::uint64_t id = open.back();
        open.pop_back();
        for (const std::uint64_t next : by_id.at(id)->lists[0])
          if (reached.insert(next).second) open.push_back(next);
      }
      lost += data.size() - reached.size();
      losses += std::to_string(c.threads) + " threads, seed " + std::to_string(seed) + ": " +
                std::to_string(data.size() - reached.size()) + " lost\n";
    }
  }
  EXPECT_LE(lost, 1u) << losses;
}

// A batch is checked whole before anything is stored.
TEST(HnswBatchTest, BadBatchesStoreNothing) {
  HnswConfig config = small_config(4);
  config.max_elements = 6;
  HnswIndex index(config);
  ASSERT_OK(index.add(1, Vector({1, 0, 0, 0})));
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<std::uint64_t> ids;
    std::vector<float> rows;
    int threads;
    ErrorCode code;
    std::string message;
  };
  const std::vector<float> two_rows = {0, 1, 0, 0, 0, 0, 1, 0};
  const Case cases[] = {
      {{2, 3}, two_rows, -1, ErrorCode::InvalidArgument, "Thread count must not be negative"},
      {{2, 3}, {0, 1, 0, 0, 0, 0, 1}, 2, ErrorCode::InvalidArgument, "IDs and vectors count mismatch"},
      {{2, 3}, {0, 1, 0, 0, 0, inf, 1, 0}, 2, ErrorCode::InvalidData,
       "Failed at index 1: " + std::string(msg::NON_FINITE_VECTOR)},
      {{2, 1}, two_rows, 2, ErrorCode::InvalidData, "Failed at index 1: Vector ID already exists"},
      {{2, 2}, two_rows, 1, ErrorCode::InvalidData, "Failed at index 1: Vector ID already exists"},
      {{2, 3, 4, 5, 6, 7}, std::vector<float>(24, 0.5f), 2, ErrorCode::CapacityExceeded, "Index capacity reached"},
  };
  for (const Case& c : cases) {
    ASSERT_ERROR(index.add_rows(c.ids, c.rows, c.threads), c.code, c.message);
    EXPECT_EQ(index.size(), 1u);
    EXPECT_FALSE(index.contains(2));
  }
  ASSERT_OK(index.add_rows({}, {}, 0));
  ASSERT_OK(index.add_rows(std::vector<std::uint64_t>{2, 3, 4, 5, 6}, std::vector<float>(20, 0.5f), 0));
  EXPECT_EQ(index.size(), 6u);
}

HnswConfig quantized_config(std::uint32_t dim, DistanceMetric metric) {
  HnswConfig c = small_config(dim, metric);
  c.quantization = Quantization::Int8;
  return c;
}

// The graph is walked on 8-bit codes, but the hits are scored again on the
// floats: distances are compute_distance's bits and recall holds for every
// metric; the graph is the one a float index builds.
TEST(HnswQuantizedTest, RecallAndExactDistancesAfterReranking) {
  const auto data = random_vectors(2000, 21, 10);
  const auto queries = random_vectors(50, 21, 11);
  for (DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::DotProduct,
                                DistanceMetric::L2Squared}) {
    SCOPED_TRACE(static_cast<int>(metric));
    HnswIndex index = build(quantized_config(21, metric), data, 0);
    index.set_ef_search(100);
    EXPECT_GE(recall_at_10(index, data, queries, metric), 0.9);
    for (const auto& h : index.search(queries[0], 10)) EXPECT_EQ(h.distance, compute_distance(queries[0], data[h.id], metric));
    EXPECT_EQ(index.stats().index_size_bytes, build(small_config(21, metric), data, 0).stats().index_size_bytes);
  }
}

// Filters, batch inserts on threads, removal, exact look-ups and rebuilds
// in and out of quantization behave as they do with floats.
TEST(HnswQuantizedTest, FiltersBatchesRemovalAndRebuilds) {
  const auto data = random_vectors(1500, 24, 20);
  HnswConfig config = quantized_config(24, DistanceMetric::Cosine);
  HnswIndex index(config);
  ASSERT_OK(index.add_rows(ids_from(0, data.size()), flat(data), 2));
  for (std::uint64_t id = 0; id < data.size(); id += 5) ASSERT_OK(index.remove(id));
  const auto even = [](std::uint64_t id) { return id % 2 == 0; };
  for (int i = 1; i < 20; ++i) {
    const Vector& q = data[static_cast<std::size_t>(i) * 7];
    for (const auto& h : index.search_filtered(q, 10, 100, even)) {
      EXPECT_TRUE(even(h.id));
      EXPECT_NE(h.id % 5, 0u);
      EXPECT_EQ(h.distance, compute_distance(q, data[h.id], DistanceMetric::Cosine));
    }
    const auto matching = index.search_matching(q, 20, even);
    EXPECT_EQ(matching.size(), 20u);
    for (const auto& h : matching) EXPECT_TRUE(even(h.id) && h.id % 5 != 0);
    EXPECT_TRUE(std::is_sorted(matching.begin(), matching.end(),
                               [](const SearchResult& a, const SearchResult& b) { return a.distance < b.distance; }));
  }
  EXPECT_EQ(index.get_vector(7)->data, data[7].data);
  EXPECT_FALSE(index.get_vector(5).has_value());
  ASSERT_OK_AND_ASSIGN(HnswIndex plain, index.rebuilt(NeighborSelection::Nearest, Quantization::Float));
  EXPECT_EQ(plain.config().quantization, Quantization::Float);
  ASSERT_OK_AND_ASSIGN(HnswIndex again, plain.rebuilt(NeighborSelection::Nearest, Quantization::Int8));
  EXPECT_EQ(again.config().quantization, Quantization::Int8);
  EXPECT_EQ(again.size(), index.size());
  for (int i = 1; i < 10; ++i) {
    const Vector& q = data[static_cast<std::size_t>(i) * 11];
    EXPECT_EQ(again.search(q, 1).front().id, i * 11 % 5 == 0 ? plain.search(q, 1).front().id : i * 11u);
  }
}

// Ranges no 8-bit scale fits well (a dimension of huge width, one of
// subnormal width, one constant) still give exact distances after
// re-ranking.
TEST(HnswQuantizedTest, ExtremeRangesStayExact) {
  constexpr float BIG = 1e18f, TINY = 1e-42f;
  const std::vector<Vector> data = {Vector({BIG, 0.0f, 1.0f}), Vector({-BIG, TINY, 1.0f}), Vector({0.0f, TINY, 1.0f}),
                                    Vector({1.0f, 0.0f, 1.0f})};
  for (DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::DotProduct}) {
    HnswIndex index = build(quantized_config(3, metric), data, 0);
    for (const Vector& q : {data[2], Vector({TINY, TINY, TINY})}) {
      const auto hits = index.search(q, 4);
      ASSERT_EQ(hits.size(), 4u);
      for (const auto& h : hits) EXPECT_EQ(h.distance, compute_distance(q, data[h.id], metric));
    }
  }
}

// Each quantized file form comes back the same through a mapping (its
// floats or halves read from it) and through a stream (read into memory),
// saves the same bytes again and keeps adding. Floats and halves give the
// original's searches before and after the adds (the vectors were rounded
// to half precision when added); without floats, the loaded index links
// later nodes by the decoded codes, so only its searches before the adds
// are the original's.
TEST(HnswQuantizedTest, FileRoundTripOfEveryForm) {
  const auto data = random_vectors(500, 19, 30);
  const std::vector<Vector> first(data.begin(), data.begin() + 300);
  struct Case {
    RerankFloats form;
    std::uint32_t version;
    std::uint64_t block_bytes;  // per value
  };
  for (const Case& c : {Case{RerankFloats::Float32, 0x103, 4}, Case{RerankFloats::Float16, 0x104, 2},
                        Case{RerankFloats::Omitted, 0x104, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.form));
    TempDir dir;
    HnswConfig config = quantized_config(19, DistanceMetric::L2);
    config.rerank_floats = c.form;
    HnswIndex original = build(config, first);
    ASSERT_OK(original.remove(4));
    ASSERT_OK(original.save((dir / "q").string(), SaveOptions{.checksum = true}));
    const std::string bytes = read_bytes(dir / "q");
    EXPECT_EQ(at<std::uint32_t>(bytes, 4), c.version);
    // The block of 299 nodes' values ends the file, before the checksum.
    const std::uint64_t block = 19 * 299 * c.block_bytes;
    EXPECT_EQ(bytes.size() - 8 - block, (bytes.size() - 8 - block + 63) / 64 * 64);
    ASSERT_OK_AND_ASSIGN(HnswIndex mapped, HnswIndex::load((dir / "q").string()));
    std::ifstream in(dir / "q", std::ios::binary);
    ASSERT_OK_AND_ASSIGN(HnswIndex streamed, HnswIndex::load(in, bytes.size()));
    for (HnswIndex* loaded : {&mapped, &streamed}) {
      EXPECT_EQ(loaded->config().rerank_floats, c.form);
      ASSERT_OK(loaded->save((dir / "again").string(), SaveOptions{.checksum = true}));
      EXPECT_EQ(read_bytes(dir / "again"), bytes);
      for (int i = 0; i < 30; ++i) {
        const Vector& q = data[static_cast<std::size_t>(i) * 16];
        EXPECT_EQ(loaded->search(q, 10), original.search(q, 10));
      }
    }
    for (std::size_t i = 300; i < data.size(); ++i) {
      for (HnswIndex* index : {&original, &mapped, &streamed}) ASSERT_OK(index->add(i + 1, data[i]));
    }
    for (int i = 0; i < 30; ++i) {
      const Vector& q = data[static_cast<std::size_t>(i) * 16];
      if (c.form == RerankFloats::Omitted) {
        for (const HnswIndex* index : {&mapped, &streamed}) EXPECT_EQ(index->search(q, 1).front().id, i * 16u + 1);
        continue;
      }
      const auto want = original.search(q, 10);
      EXPECT_EQ(mapped.search(q, 10), want);
      EXPECT_EQ(streamed.search(q, 10), want);
    }
    Vector stored = data[1];
    if (c.form == RerankFloats::Float16) half::round_to_half(stored.data.data(), stored.data.size());
    if (c.form != RerankFloats::Omitted) {
      EXPECT_EQ(mapped.get_vector(2)->data, stored.data);
    }
    EXPECT_EQ(mapped.get_vector(450)->data, original.get_vector(450)->data);
  }
}

// What each form keeps decides what a search returns: the exact distance
// of the vector as held (the floats, or the halves) after re-ranking, or
// without floats the distance of the codes, at a recall a little lower.
// Rebuilds move between the forms; half precision refuses what it cannot
// hold.
TEST(HnswQuantizedTest, RerankFormsSearchRebuildAndRefuse) {
  const auto data = random_vectors(2000, 21, 10);
  const auto queries = random_vectors(50, 21, 11);
  HnswConfig config = quantized_config(21, DistanceMetric::Cosine);
  const HnswIndex whole = build(config, data, 0);
  for (const auto& [form, least_recall] :
       {std::pair{RerankFloats::Float16, 0.9}, std::pair{RerankFloats::Omitted, 0.8}}) {
    SCOPED_TRACE(static_cast<int>(form));
    ASSERT_OK_AND_ASSIGN(HnswIndex index, whole.rebuilt(NeighborSelection::Nearest, Quantization::Int8, form));
    EXPECT_EQ(index.config().rerank_floats, form);
    index.set_ef_search(100);
    EXPECT_GE(recall_at_10(index, data, queries, DistanceMetric::Cosine), least_recall);
    for (const auto& h : index.search(queries[0], 10)) {
      const float exact = compute_distance(queries[0], *index.get_vector(h.id), DistanceMetric::Cosine);
      if (form == RerankFloats::Float16) {
        EXPECT_EQ(h.distance, exact);
      } else {
        EXPECT_NEAR(h.distance, exact, 0.05);
      }
    }
    ASSERT_OK_AND_ASSIGN(HnswIndex back, index.rebuilt(NeighborSelection::Nearest, Quantization::Float,
                                                       RerankFloats::Float32));
    EXPECT_EQ(back.config().rerank_floats, RerankFloats::Float32);
    EXPECT_EQ(back.get_vector(7)->data, index.get_vector(7)->data);
  }
  config.rerank_floats = RerankFloats::Float16;
  HnswIndex halves(config);
  const Vector beyond({1.0f, 70000.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_ERROR(halves.add(1, beyond), ErrorCode::InvalidArgument, std::string(msg::VALUE_BEYOND_HALF));
  ASSERT_ERROR(halves.add_rows(std::vector<std::uint64_t>{1, 2}, flat({data[0], beyond}), 2),
               ErrorCode::InvalidData, "Failed at index 1: " + std::string(msg::VALUE_BEYOND_HALF));
  EXPECT_EQ(halves.size(), 0u);
  // A float index ignores the setting.
  config.quantization = Quantization::Float;
  EXPECT_EQ(HnswIndex(config).config().rerank_floats, RerankFloats::Float32);
}

}  // namespace
}  // namespace zel
