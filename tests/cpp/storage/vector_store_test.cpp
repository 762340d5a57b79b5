/*
 * Tests VectorStore, which keeps fixed-dimension float vectors in slots behind a 64-byte header in
 * db/vectors.bin. vec_for gives each id its own byte pattern, so holds and ids_in_file can tell
 * which vector a slot or the raw file contains. at and put read and edit header fields by byte
 * offset. The cases cover the header layout and growth, error codes, last-in-first-out reuse of
 * freed slots, the order compaction moves vectors in, corrupt files that init rejects without
 * changing them, reopening with and without restore_ids, and move assignment.
 */
#include "storage/vector_store.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "test_util.hpp"

namespace zel {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Each slot therefore takes 4 floats × 4 bytes = 16 bytes.
constexpr std::uint32_t DIM = 4;

Vector vec_for(std::uint64_t id) {
  Vector v(DIM);
  // For example, id 3 gives {30, 31, 32, 33}.
  for (std::uint32_t i = 0; i < DIM; ++i) v[i] = static_cast<float>(id) * 10.0f + static_cast<float>(i);
  return v;
}

bool holds(const VectorStore& s, std::uint64_t id) {
  auto got = s.get(id);
  // Compares the raw bytes of the stored vector with the expected ones, DIM × 4 bytes.
  return got && std::memcmp(got->data, vec_for(id).data.data(), DIM * 4) == 0;
}

VectorStoreConfig config(const TempDir& dir, std::uint64_t capacity = 8, std::uint32_t dim = DIM) {
  // The store's files go under <temp>/db; the capacity defaults to 8 slots.
  return {dir.path() / "db", dim, capacity};
}

template <class T>
T at(const std::string& bytes, std::size_t off) {
  T v;
  // memcpy reads a field at any offset with no alignment requirement.
  std::memcpy(&v, bytes.data() + off, sizeof v);
  return v;
}
template <class T>
void put(std::string& bytes, std::size_t off, T v) {
  std::memcpy(bytes.data() + off, &v, sizeof v);
}

// Every vector whose bytes appear in some slot of the file.
std::set<std::uint64_t> ids_in_file(const std::filesystem::path& p, std::uint64_t max_id) {
  // Checks every slot after the 64-byte header for each id from 1 to max_id. Because only bytes
  // are compared, a removed vector whose slot was never reused is still found.
  const std::string bytes = read_file(p);
  std::set<std::uint64_t> found;
  for (std::uint64_t id = 1; id <= max_id; ++id) {
    const Vector v = vec_for(id);
    for (std::size_t off = 64; off + DIM * 4 <= bytes.size(); off += DIM * 4)
      if (std::memcmp(bytes.data() + off, v.data.data(), DIM * 4) == 0) found.insert(id);
  }
  return found;
}

TEST(VectorStore, NewFileHeaderAndGrowth) {
  TempDir dir;
  VectorStore s(config(dir, 4));
  ASSERT_OK(s.init());
  const auto file = dir.path() / "db" / "vectors.bin";
  std::string h = read_file(file);
  // A new file is its header plus capacity × 16 bytes: 64 + 4 × 16 = 128.
  ASSERT_EQ(h.size(), 64u + 4 * DIM * 4);
  EXPECT_EQ(h.substr(0, 4), std::string("ZEL\0", 4));
  EXPECT_EQ(at<std::uint32_t>(h, 4), 1u);
  EXPECT_EQ(at<std::uint32_t>(h, 8), DIM);
  EXPECT_EQ(at<std::uint64_t>(h, 16), 0u);
  EXPECT_EQ(at<std::uint64_t>(h, 24), 4u);
  EXPECT_EQ(at<std::uint64_t>(h, 32), ~std::uint64_t{0});

  for (std::uint64_t id = 1; id <= 5; ++id) ASSERT_OK(s.add(id, vec_for(id)));
  // The fifth add does not fit in 4 slots, and the capacity doubles to 8.
  EXPECT_EQ(s.capacity(), 8u);
  for (std::uint64_t id = 1; id <= 5; ++id) EXPECT_TRUE(holds(s, id)) << id;
  ASSERT_OK(s.sync());
  h = read_file(file);
  EXPECT_EQ(at<std::uint64_t>(h, 16), 5u);
  EXPECT_EQ(at<std::uint64_t>(h, 24), 8u);
  EXPECT_GE(h.size(), 64u + 8 * DIM * 4);
  // After growth the file size is a multiple of 4096, and at least 64 + 8 × 16 = 192 bytes.
  EXPECT_EQ(h.size() % 4096, 0u);
  // Here 8 slots × 16 bytes = 128, plus 16 per live id × 5 = 80, giving 208.
  EXPECT_EQ(s.memory_usage(), 8 * DIM * 4 + 16 * 5);
}

TEST(VectorStore, Errors) {
  TempDir dir;
  VectorStore s(config(dir));
  // Without init there is no file to take a slot from, so add fails with IoError.
  ASSERT_ERROR(s.add(1, vec_for(1)), ErrorCode::IoError, "Failed to allocate vector slot");  // before init
  ASSERT_OK(s.init());
  ASSERT_OK(s.add(1, vec_for(1)));
  ASSERT_ERROR(s.add(2, Vector(3)), ErrorCode::DimensionMismatch, "Expected dimension 4 but got 3");
  ASSERT_ERROR(s.add(1, vec_for(1)), ErrorCode::DuplicateId, "Vector ID already exists");
  ASSERT_ERROR(s.remove(9), ErrorCode::NotFound, "Vector ID not found");
  // None of the failed calls changed the count.
  EXPECT_EQ(s.size(), 1u);
}

TEST(VectorStore, RemoveReusesSlotsLastInFirstOut) {
  TempDir dir;
  VectorStore s(config(dir));
  ASSERT_OK(s.init());
  for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_OK(s.add(id, vec_for(id)));
  // Records the slot addresses before the removals, so reuse can be checked by pointer.
  const float* slot1 = s.get(1)->data;
  const float* slot2 = s.get(2)->data;
  ASSERT_OK(s.remove(2));
  ASSERT_OK(s.remove(1));
  EXPECT_FALSE(s.contains(1));
  ASSERT_OK(s.add(10, vec_for(10)));
  // Freed slots come back newest first: 1 was freed last, so 10 takes its slot, then 11 takes 2's.
  ASSERT_OK(s.add(11, vec_for(11)));
  EXPECT_EQ(s.get(10)->data, slot1);
  EXPECT_EQ(s.get(11)->data, slot2);
  EXPECT_TRUE(holds(s, 3) && holds(s, 10) && holds(s, 11));
}

TEST(VectorStore, CompactMovesHighestIntoLowestFree) {
  TempDir dir;
  VectorStore s(config(dir));
  ASSERT_OK(s.init());
  for (std::uint64_t id = 1; id <= 5; ++id) ASSERT_OK(s.add(id, vec_for(id)));  // id k in slot k-1
  ASSERT_OK(s.remove(2));
  ASSERT_OK(s.remove(4));
  // Free slots are 1 and 3. Slot 3 takes id 5 from slot 4; then slot 1 takes the highest live
  // vector below it, which is id 5 again, now in slot 3.
  ASSERT_OK(s.compact());
  auto slot_of = [&](std::uint64_t id) {
    // The slot index is the vector's byte distance from slot 0 divided by 16.
    return static_cast<std::uint64_t>(reinterpret_cast<const std::byte*>(s.get(id)->data) - s.get_slot_ptr(0)) /
           (DIM * 4);
  };
  EXPECT_EQ(slot_of(1), 0u);
  EXPECT_EQ(slot_of(5), 1u);  // slot 4 -> 3 -> 1
  EXPECT_EQ(slot_of(3), 2u);
  for (std::uint64_t id : {1, 3, 5}) EXPECT_TRUE(holds(s, id));
  ASSERT_OK(s.add(6, vec_for(6)));
  // After compaction the free slots sit at the top, so the next add lands just past the live ones,
  // with no growth.
  EXPECT_EQ(slot_of(6), 3u);
  EXPECT_EQ(s.capacity(), 8u);
}

// Many removals spread through a large store: compact moves, free slot by
// free slot from the top, the highest live vector below it (the rule the
// small case above shows), every vector stays whole and the live slots end
// up contiguous from 0.
TEST(VectorStore, CompactOfManyFreeSlotsKeepsEveryVector) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    TempDir dir;
    VectorStore s(config(dir, 512));
    ASSERT_OK(s.init());
    constexpr std::uint64_t N = 400;
    for (std::uint64_t id = 1; id <= N; ++id) ASSERT_OK(s.add(id, vec_for(id)));  // id k in slot k-1
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> ids(N);
    for (std::uint64_t i = 0; i < N; ++i) ids[i] = i + 1;
    // A different shuffle per seed removes a different 150 of the 400 ids.
    std::shuffle(ids.begin(), ids.end(), rng);
    const std::vector<std::uint64_t> removed(ids.begin(), ids.begin() + 150);
    for (const std::uint64_t id : removed) ASSERT_OK(s.remove(id));

    // The expected slots, by the rule spelled out plainly.
    std::map<std::uint64_t, std::uint64_t> want;  // id -> slot
    for (std::uint64_t id = 1; id <= N; ++id) want[id] = id - 1;
    for (const std::uint64_t id : removed) want.erase(id);
    std::vector<std::uint64_t> free_slots;
    for (const std::uint64_t id : removed) free_slots.push_back(id - 1);
    // Goes through the free slots from the highest down, as compact does.
    std::sort(free_slots.rbegin(), free_slots.rend());
    for (const std::uint64_t c : free_slots) {
      // The live vector in the highest slot moves into c only when it lies above c. Once every
      // live slot is below c, nothing moves.
      auto highest = std::max_element(want.begin(), want.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
      if (c < highest->second) highest->second = c;
    }

    ASSERT_OK(s.compact());
    std::set<std::uint64_t> slots;
    for (const auto& [id, slot] : want) {
      ASSERT_TRUE(holds(s, id)) << id;
      const auto got = static_cast<std::uint64_t>(reinterpret_cast<const std::byte*>(s.get(id)->data) -
                                                  s.get_slot_ptr(0)) / (DIM * 4);
      EXPECT_EQ(got, slot) << id;
      slots.insert(got);
    }
    // 250 distinct slots, the highest being 249, means the live vectors fill slots 0 to 249 with
    // no gaps.
    EXPECT_EQ(slots.size(), N - removed.size());
    EXPECT_EQ(*slots.rbegin(), N - removed.size() - 1);
    EXPECT_EQ(s.high_water(), N - removed.size());
  }
}

TEST(VectorStore, BadFilesFailInitCleanly) {
  // Bytes of a valid file with one vector, dimension 4, capacity 2.
  TempDir seed;
  {
    // The scope closes the store before its file is read back as the valid sample.
    VectorStore s(config(seed, 2));
    ASSERT_OK(s.init());
    ASSERT_OK(s.add(1, vec_for(1)));
  }
  const std::string good = read_file(seed.path() / "db" / "vectors.bin");
  struct Case {
    std::string name;
    std::string bytes;
    ErrorCode code;
    std::string message;
  };
  // Returns a copy of the valid bytes with one edit applied.
  auto with = [&](auto edit) {
    std::string b = good;
    edit(b);
    return b;
  };
  // The two capacity cases claim more slots than the file holds. The second would overflow when
  // multiplied by 16 bytes, and it must still come out as too small. The truncated case keeps one
  // slot of the two.
  const std::vector<Case> cases = {
      {"empty", "", ErrorCode::IoError, "Vectors file too small"},
      {"ten bytes", good.substr(0, 10), ErrorCode::IoError, "Vectors file too small"},
      {"header only", good.substr(0, 63), ErrorCode::IoError, "Vectors file too small"},
      {"magic", with([](std::string& b) { b[0] = 'X'; }), ErrorCode::IoError, "Invalid vectors file magic"},
      {"version", with([](std::string& b) { put<std::uint32_t>(b, 4, 2); }), ErrorCode::IoError,
       "Unsupported vectors file version"},
      {"dimension", with([](std::string& b) { put<std::uint32_t>(b, 8, 8); }), ErrorCode::DimensionMismatch,
       "Dimension mismatch: file has 8 but config has 4"},
      {"dimension zero", with([](std::string& b) { put<std::uint32_t>(b, 8, 0); }), ErrorCode::DimensionMismatch,
       "Dimension mismatch: file has 0 but config has 4"},
      {"capacity past end", with([](std::string& b) { put<std::uint64_t>(b, 24, 1000); }), ErrorCode::IoError,
       "Vectors file too small"},
      {"capacity overflows", with([](std::string& b) { put<std::uint64_t>(b, 24, ~std::uint64_t{0} / 2); }),
       ErrorCode::IoError, "Vectors file too small"},
      {"truncated slots", good.substr(0, 64 + DIM * 4), ErrorCode::IoError, "Vectors file too small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "db");
    write_file(dir.path() / "db" / "vectors.bin", c.bytes);
    VectorStore s(config(dir, 2));
    ASSERT_ERROR(s.init(), c.code, c.message);
    // After a failed init the store refuses adds, the same as one never initialised.
    ASSERT_ERROR(s.add(1, vec_for(1)), ErrorCode::IoError, "Failed to allocate vector slot");
    // init must leave a rejected file byte for byte as it found it.
    EXPECT_EQ(read_file(dir.path() / "db" / "vectors.bin"), c.bytes);
  }
  TempDir dir;
  // A zero dimension in the config is rejected even before any file is read.
  VectorStore zero_dim({dir.path(), 0, 4});
  ASSERT_ERROR(zero_dim.init(), ErrorCode::DimensionMismatch, "Dimension mismatch");
}

// Reopening without telling the store its ids: adds go above every slot ever
// used, so nothing earlier is overwritten, and the file grows only by what is
// added.
TEST(VectorStore, ReopenedStoreNeverOverwritesEarlierVectors) {
  TempDir dir;
  const auto file = dir.path() / "db" / "vectors.bin";
  std::uint64_t next = 1;
  std::set<std::uint64_t> live;
  for (int cycle = 0; cycle < 12; ++cycle) {
    VectorStore s(config(dir, 4));
    ASSERT_OK(s.init());
    // Without restore_ids a reopened store knows no ids, so it counts none and its memory use is
    // only the slots.
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.memory_usage(), s.capacity() * DIM * 4);
    for (int k = 0; k < 3; ++k, ++next) {
      ASSERT_OK(s.add(next, vec_for(next)));
      live.insert(next);
    }
    // A removal of an id added in this session frees its slot for reuse.
    ASSERT_OK(s.remove(next - 1));
    live.erase(next - 1);
    ASSERT_OK(s.add(next, vec_for(next)));
    live.insert(next++);
    // next - 1 is the id that reused the freed slot, and next - 3 is the second id of the cycle.
    for (auto id : {next - 1, next - 3}) EXPECT_TRUE(holds(s, id));
  }
  const auto found = ids_in_file(file, next);
  for (auto id : live) EXPECT_TRUE(found.contains(id)) << id;
  const std::string h = read_file(file);
  // Each cycle leaves 3 of its 4 ids live, so 12 cycles leave 36.
  EXPECT_EQ(at<std::uint64_t>(h, 16), live.size());
  EXPECT_EQ(at<std::uint64_t>(h, 40), live.size());  // high-water mark
  // The capacity doubles from 4 through 8, 16 and 32 to 64 to hold 36 slots.
  EXPECT_EQ(at<std::uint64_t>(h, 24), 64u);          // 36 slots used of 4 -> 64
}

// Files written before the high-water mark was kept (reserved bytes zero)
// fall back to the live count.
TEST(VectorStore, ZeroReservedBytesUseTheLiveCount) {
  TempDir dir;
  const auto file = dir.path() / "db" / "vectors.bin";
  {
    VectorStore s(config(dir));
    ASSERT_OK(s.init());
    for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_OK(s.add(id, vec_for(id)));
  }
  std::string bytes = read_file(file);
  // Offset 40 holds the high-water mark; it is zeroed here.
  put<std::uint64_t>(bytes, 40, 0);
  write_file(file, bytes);
  {
    VectorStore s(config(dir));
    ASSERT_OK(s.init());
    // With the mark zero, it is taken from the live count of 3 at offset 16.
    EXPECT_EQ(s.high_water(), 3u);
    ASSERT_OK(s.add(4, vec_for(4)));
  }
  // Id 4 went into a fresh slot, so 1 to 3 are still in the file.
  EXPECT_EQ(ids_in_file(file, 4), (std::set<std::uint64_t>{1, 2, 3, 4}));
}

// With the ids restored after each reopen, churn (adds and removes across many
// reopen cycles) never grows the file past what the live vectors need.
TEST(VectorStore, RestoredIdsKeepTheFileBounded) {
  TempDir dir;
  std::mt19937_64 rng(7);
  std::set<std::uint64_t> live;
  std::uint64_t next = 1;
  for (int cycle = 0; cycle < 40; ++cycle) {
    VectorStore s(config(dir, 16));
    ASSERT_OK(s.init());
    const std::vector<std::uint64_t> ids(live.begin(), live.end());
    // restore_ids is given the live ids and a callback that returns each id's vector.
    ASSERT_OK(s.restore_ids(ids, [](std::uint64_t id) { return std::optional<Vector>(vec_for(id)); }));
    ASSERT_EQ(s.size(), live.size());
    for (auto id : live) ASSERT_TRUE(holds(s, id)) << "cycle " << cycle << " id " << id;
    // Remove a few, add a few: about 12 live at any time.
    while (live.size() > 8) {
      auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
      ASSERT_OK(s.remove(*it));
      live.erase(it);
    }
    while (live.size() < 12) {
      ASSERT_OK(s.add(next, vec_for(next)));
      live.insert(next++);
    }
    // With the ids restored, freed slots are reused across reopens, so 12 live vectors never push
    // the capacity past 16.
    EXPECT_EQ(s.capacity(), 16u) << "cycle " << cycle;
  }
  // Identical vectors under two ids each keep their own slot.
  {
    VectorStore s(config(dir, 16));
    ASSERT_OK(s.init());
    const std::vector<std::uint64_t> ids(live.begin(), live.end());
    ASSERT_OK(s.restore_ids(ids, [](std::uint64_t id) { return std::optional<Vector>(vec_for(id)); }));
    // Ids 1000 and 1001 hold the same bytes as the lowest live id.
    ASSERT_OK(s.add(1000, vec_for(*live.begin())));
    ASSERT_OK(s.add(1001, vec_for(*live.begin())));
  }
  VectorStore s(config(dir, 16));
  ASSERT_OK(s.init());
  std::vector<std::uint64_t> ids(live.begin(), live.end());
  ids.push_back(1000);
  ids.push_back(1001);
  ids.push_back(5000);  // unknown to the file: written to a fresh slot
  ASSERT_OK(s.restore_ids(ids, [&](std::uint64_t id) {
    // Ids 1000 and 1001 get the shared vector back; 5000 gets its own.
    return std::optional<Vector>(vec_for(id >= 1000 && id < 2000 ? *live.begin() : id));
  }));
  // Matching bytes must not make restore map both ids onto one slot.
  EXPECT_NE(s.get(1000)->data, s.get(1001)->data);
  EXPECT_TRUE(holds(s, 5000));
  for (auto id : live) EXPECT_TRUE(holds(s, id));
}

TEST(VectorStore, MoveAssignmentKeepsTheMovedStoreUsable) {
  TempDir a_dir, b_dir;
  VectorStore a(config(a_dir));
  VectorStore b(config(b_dir));
  ASSERT_OK(a.init());
  ASSERT_OK(b.init());
  ASSERT_OK(a.add(1, vec_for(1)));
  // b takes over a's store and drops its own.
  b = std::move(a);
  EXPECT_TRUE(holds(b, 1));
  ASSERT_OK(b.add(2, vec_for(2)));
  // The moved-from store no longer returns the vector.
  EXPECT_FALSE(a.get(1).has_value());
}

}  // namespace
}  // namespace zel
