// The metadata store's field indexes, seen through MetadataStore::select:
// they must follow every add, update, removal and load.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "storage/metadata_store.hpp"
#include "test_util.hpp"

namespace zel {
namespace {

using testing::TempDir;

// 1 << 40 is 1,099,511,627,776. Every selection below must report this record exactly as it
// reports the ids 1 to 4.
constexpr std::uint64_t FAR_ID = std::uint64_t{1} << 40;  // far from the dense ids

// Sets only the fields the filters read; every other Metadata field keeps its default.
Metadata rec(std::uint64_t id, DocumentType type, std::string date, std::string asset, std::string bias) {
  Metadata md;
  md.id = id;
  md.type = type;
  md.date = std::move(date);
  md.asset = std::move(asset);
  md.bias = std::move(bias);
  return md;
}

// A set makes the comparison independent of order, but it would also hide a repeated id, so the
// sizes are compared first.
std::set<std::uint64_t> matching(const MetadataStore& store, const RecordFilter& f) {
  const auto ids = store.select(f).matching_ids();
  const std::set<std::uint64_t> set(ids.begin(), ids.end());
  EXPECT_EQ(set.size(), ids.size()) << "an id listed twice";
  return set;
}

TEST(RecordIndexTest, SelectionsFollowEveryChange) {
  TempDir tmp;
  MetadataStore store(tmp / "m.jsonl");
  ASSERT_OK(store.init());
  const auto J = DocumentType::Journal, W = DocumentType::WeeklyRundown;
  ASSERT_OK(store.add(rec(1, J, "2024-01-01", "gold", "up")));
  ASSERT_OK(store.add(rec(2, J, "2024-01-02", "gold", "down")));
  ASSERT_OK(store.add(rec(3, W, "2024-01-02", "silver", "up")));
  ASSERT_OK(store.add(rec(4, J, "2024-02-01", "silver", "up")));
  // Its date, 2023-12-31, is earlier than every other record's, so it matches only ranges with no
  // lower bound.
  ASSERT_OK(store.add(rec(FAR_ID, W, "2023-12-31", "gold", "up")));

  using Ids = std::set<std::uint64_t>;
  // Takes the store as a parameter, so the same expectations run on the edited store and on a copy
  // loaded from the file. They assume the state after the edits below: 2 gone, 3 on 2024-01-02, 4
  // on silver.
  const auto check = [&](const MetadataStore& s, const char* when) {
    SCOPED_TRACE(when);
    RecordFilter by_type;
    by_type.type = J;
    const RecordSelection sel = s.select(by_type);
    EXPECT_EQ(matching(s, by_type), (Ids{1, 4}));
    // Only records 1 and 4 are journals after record 2 is removed, so the candidates come to
    // exactly 2.
    EXPECT_EQ(sel.candidate_count(), 2u);
    EXPECT_TRUE(sel.matches(1));
    EXPECT_FALSE(sel.matches(3));
    EXPECT_FALSE(sel.matches(99)) << "no record";

    RecordFilter range;
    range.date_from = "2024-01-02";
    range.date_to = "2024-02-01";
    // Both bounds are inclusive: 3 (2024-01-02) and 4 (2024-02-01) sit on the edges.
    EXPECT_EQ(matching(s, range), (Ids{3, 4}));
    range.date_from.reset();
    // With no lower bound, every date up to 2024-02-01 matches, including FAR_ID's 2023.
    EXPECT_EQ(matching(s, range), (Ids{1, 3, 4, FAR_ID}));
    range.date_from = "2024-03-01";
    range.date_to.reset();
    EXPECT_EQ(matching(s, range), Ids{});
    range.date_to = "2024-01-01";  // from after to
    // A range whose start comes after its end selects nothing rather than failing.
    EXPECT_EQ(matching(s, range), Ids{});

    RecordFilter both;
    both.asset = "gold";
    both.bias = "up";
    // Both fields must match: 1 and FAR_ID are gold and up, while 4 is silver again and 2 is gone.
    EXPECT_EQ(matching(s, both), (Ids{1, FAR_ID}));
    both.bias = "sideways";  // a value no record holds
    EXPECT_EQ(matching(s, both), Ids{});
    // A value absent from the index leaves no candidates at all.
    EXPECT_EQ(s.select(both).candidate_count(), 0u);
    EXPECT_EQ(matching(s, RecordFilter{}), (Ids{1, 3, 4, FAR_ID}));

    const RecordSelection all = s.select(RecordFilter{});
    EXPECT_EQ(all.date_code(3), all.date_code(3));
    // Records 1 and 3 have different dates, so their codes must differ.
    EXPECT_NE(all.date_code(1), all.date_code(3));
    // Record 2 was removed, so it has no date code.
    EXPECT_EQ(all.date_code(2), RecordSelection::NO_DATE);
  };

  // Record 2 removed, record 3 moved to another date and back to its own,
  // record 4 from gold to silver: each list must follow.
  ASSERT_OK(store.remove(2));
  ASSERT_OK(store.update(rec(3, W, "2024-05-05", "silver", "up")));
  ASSERT_OK(store.update(rec(3, W, "2024-01-02", "silver", "up")));
  // Moving record 4 to gold and back means the gold list must drop it again, or the gold-and-up
  // filter would also return 4.
  ASSERT_OK(store.update(rec(4, J, "2024-02-01", "gold", "up")));
  ASSERT_OK(store.update(rec(4, J, "2024-02-01", "silver", "up")));
  check(store, "after the changes");

  // sync writes the edits to the file before the second store reads it and rebuilds its indexes.
  ASSERT_OK(store.sync());
  MetadataStore reloaded(tmp / "m.jsonl");
  ASSERT_OK(reloaded.init());
  check(reloaded, "after a reload");
}

TEST(RecordIndexTest, EstimatesAssumeIndependentFields) {
  TempDir tmp;
  MetadataStore store(tmp / "m.jsonl");
  for (std::uint64_t id = 1; id <= 100; ++id) {
    // Odd ids are journals. Ids with id % 4 of 0 or 1 are gold, so journal and gold means id % 4
    // == 1: 1, 5, ..., 97, which is 25 ids.
    ASSERT_OK(store.update(rec(id, id % 2 ? DocumentType::Journal : DocumentType::Chart, "2024-01-01",
                               id % 4 < 2 ? "gold" : "silver", "")));
  }
  RecordFilter f;
  f.type = DocumentType::Journal;
  f.asset = "gold";
  const RecordSelection sel = store.select(f);
  // 100 records × 50/100 journals × 50/100 gold gives 25, the product of each field's fraction.
  EXPECT_DOUBLE_EQ(sel.estimated_matches(), 25.0);
  // 50 is the size of a single field's list, not the 25 left after both fields are checked.
  EXPECT_EQ(sel.candidate_count(), 50u);
  EXPECT_EQ(sel.matching_ids().size(), 25u);
}

TEST(RecordIndexTest, AssetsMatchExactlyOrBySymbolIgnoringCase) {
  TempDir tmp;
  MetadataStore store(tmp / "m.jsonl");
  const auto C = DocumentType::Chart;
  // Record id k holds assets[k - 1], so the six ids are 1 to 6.
  const char* assets[] = {"XAUUSD_4H_2024-04-12", "XAUUSD", "xauusd_1D_2024-05-01", "XAUUSDX_4H", "GC_4H", ""};
  for (std::uint64_t id = 1; id <= std::size(assets); ++id) ASSERT_OK(store.add(rec(id, C, "2024-04-12", assets[id - 1], "")));
  using Ids = std::set<std::uint64_t>;
  // From the cases: Exact compares the whole asset, case included; Symbol ignores case and matches
  // either the whole asset or the part before its first underscore.
  const struct {
    const char* asset;
    AssetMatch how;
    Ids want;
  } cases[] = {
      {"XAUUSD", AssetMatch::Exact, {2}},
      {"xauusd", AssetMatch::Exact, {}},
      {"XAUUSD", AssetMatch::Symbol, {1, 2, 3}},
      {"xauusd", AssetMatch::Symbol, {1, 2, 3}},
      {"xauusd_4h_2024-04-12", AssetMatch::Symbol, {1}},  // the whole asset, case ignored
      {"XAU", AssetMatch::Symbol, {}},                    // no prefixes
      {"4H", AssetMatch::Symbol, {}},                     // the symbol leads
      {"", AssetMatch::Symbol, {6}},
  };
  for (const auto& c : cases) {
    RecordFilter f;
    f.asset = c.asset;
    f.asset_match = c.how;
    // Fixing the type as well checks the asset filter combined with a second field.
    f.type = C;
    EXPECT_EQ(matching(store, f), c.want) << c.asset;
    const RecordSelection sel = store.select(f);
    // matches() must agree with matching_ids() for every stored id, including the ones not wanted.
    for (std::uint64_t id = 1; id <= std::size(assets); ++id) EXPECT_EQ(sel.matches(id), c.want.contains(id)) << c.asset;
  }
}

}  // namespace
}  // namespace zel
