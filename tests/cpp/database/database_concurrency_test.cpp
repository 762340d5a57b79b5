// Readers query, look up and export while one writer adds, removes, updates
// and syncs, and read-only handles refresh under queries. Run under
// ThreadSanitizer by `./dev test`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"
#include "zel/database.hpp"

namespace zel {
namespace {

constexpr std::uint32_t DIM = 16;

Vector random_vector(std::mt19937_64& rng) { return testing::uniform_vector(rng, DIM); }

// Three types, ten date suffixes (10 to 19) and two bias values, so each reader filter matches a
// sizable share of the records.
Metadata random_record(std::mt19937_64& rng) {
  Metadata md;
  md.type = static_cast<DocumentType>(rng() % 3);
  md.date = "2024-01-" + std::to_string(10 + rng() % 10);
  md.bias = (rng() % 2) ? "bullish" : "bearish";
  md.source_file = "f";
  return md;
}

// Returns what is wrong with one query's results, empty when nothing is.
std::string check_results(const std::vector<QueryResult>& results, const QueryOptions& o) {
  if (results.size() > o.k) return "more than k results";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    // Results must come in ascending distance.
    if (i > 0 && results[i - 1].distance > r.distance) return "not nearest first";
    // Exact float comparison: score must be computed as exactly 1 - distance.
    if (r.score != 1.0f - r.distance) return "score is not 1 - distance";
    // Every indexed id has its record at every moment a reader can see.
    if (!r.metadata) return "id " + std::to_string(r.id) + " without metadata";
    const auto& md = *r.metadata;
    if (md.id != r.id) return "metadata of another id";
    if (o.type_filter && md.type != *o.type_filter) return "type filter not applied";
    if (o.date_from && md.date < *o.date_from) return "date_from not applied";
    if (o.date_to && md.date > *o.date_to) return "date_to not applied";
    if (o.bias_filter && md.bias != *o.bias_filter) return "bias filter not applied";
    // With deduplication, each result is compared with every earlier one, so no date may appear
    // twice.
    if (o.deduplicate_by_date) {
      for (std::size_t j = 0; j < i; ++j) {
        if (results[j].metadata->date == md.date) return "date repeated";
      }
    }
  }
  return {};
}

TEST(DatabaseConcurrencyTest, ReadersSeeConsistentResultsWhileOneThreadWrites) {
  testing::TempDir tmp;
  DatabaseConfig config;
  config.path = tmp / "db";
  config.dimension = DIM;
  VectorDatabase db(config);
  ASSERT_OK(db.init());
  std::mt19937_64 setup_rng(1);
  // Only the writer thread touches live while readers run; the main thread reads it again only
  // after the join.
  std::vector<std::uint64_t> live;
  for (int i = 0; i < 200; ++i) {
    ASSERT_OK_AND_ASSIGN(auto id, db.add_vector(random_vector(setup_rng), random_record(setup_rng)));
    live.push_back(id);
  }

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // Each reader writes only its own slot, so no lock is needed; the slots are read after all
  // joins.
  std::vector<std::string> first_problem(3);  // one slot per reader

  std::thread writer([&] {
    std::mt19937_64 rng(2);
    for (int step = 0; step < 200; ++step) {
      // Rolls 0-49 add, 50-79 remove, 80-94 update and 95-99 sync or compact by step parity; when
      // live is empty, the remove and update branches fall through to sync or compact.
      const auto roll = rng() % 100;
      if (roll < 50) {
        auto id = db.add_vector(random_vector(rng), random_record(rng));
        if (id) live.push_back(*id);
        else failures++;
      } else if (roll < 80 && !live.empty()) {
        const std::size_t at = rng() % live.size();
        if (!db.remove(live[at])) failures++;
        // Swap-and-pop removal; the order of live does not matter.
        live[at] = live.back();
        live.pop_back();
      } else if (roll < 95 && !live.empty()) {
        if (!db.update_metadata(live[rng() % live.size()], random_record(rng))) failures++;
      } else if (step % 2 == 0) {
        if (!db.sync()) failures++;
      } else {
        if (!db.compact()) failures++;
      }
    }
    done = true;
  });

  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(100 + t);
      const auto problem = [&](std::string what) {
        failures++;
        if (first_problem[t].empty()) first_problem[t] = std::move(what);
      };
      int rounds = 0;
      // Readers keep querying until the writer is done, but always for at least 20 rounds.
      while (!done || rounds < 20) {
        ++rounds;
        QueryOptions o;
        // k is 1 to 20; about a third of rounds set ef_search to 20 to 119, the rest leave it 0.
        o.k = 1 + rng() % 20;
        o.ef_search = (rng() % 3 == 0) ? 20 + rng() % 100 : 0;
        // Picks one of four modes: a type filter, a date range with suffixes 12 to 16, bias
        // filtering with date deduplication, or no filter.
        switch (rng() % 4) {
          case 0: o.type_filter = static_cast<DocumentType>(rng() % 3); break;
          case 1: o.date_from = "2024-01-12"; o.date_to = "2024-01-16"; break;
          case 2: o.deduplicate_by_date = true; o.bias_filter = "bullish"; break;
          default: break;
        }
        auto results = db.query_vector(random_vector(rng), o);
        if (!results) {
          problem(results.error().message);
        } else if (auto what = check_results(*results, o); !what.empty()) {
          problem(what);
        }

        // Ids 1 to 400 mix live, removed and never-assigned ids, so only a returned record or
        // vector is checked, not its presence.
        const std::uint64_t id = 1 + rng() % 400;
        if (auto md = db.get_metadata(id); md && md->id != id) problem("get_metadata of another id");
        if (auto v = db.get_vector(id); v && v->dim != DIM) problem("vector of another dimension");
        for (const auto& md : db.find_by_date("2024-01-13")) {
          if (md.date != "2024-01-13") problem("find_by_date mismatch");
        }
        (void)db.size();
        (void)db.stats();
        (void)db.count_by_type(DocumentType::Journal);
        // Every tenth round also checks that all_dates is sorted and exports to a file per reader,
        // so readers never write the same file.
        if (rounds % 10 == 0) {
          const auto dates = db.all_dates();
          if (!std::is_sorted(dates.begin(), dates.end())) problem("dates not sorted");
          // Every exported line must parse as JSON even while the writer changes records.
          const auto out = tmp / ("export-" + std::to_string(t) + ".jsonl");
          if (!db.export_training_data(out)) problem("export failed");
          std::ifstream in(out);
          for (std::string line; std::getline(in, line);) {
            if (!nlohmann::json::accept(line)) problem("export line is not JSON");
          }
        }
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  // Reports the first problem each reader met.
  for (const auto& p : first_problem) EXPECT_TRUE(p.empty()) << p;
  EXPECT_EQ(failures.load(), 0);

  ASSERT_OK(db.sync());
  // After a final sync the database holds exactly the writer's live ids, each with its record.
  EXPECT_EQ(db.size(), live.size());
  for (const auto id : live) {
    ASSERT_TRUE(db.get_metadata(id).has_value()) << id;
  }
}

// Graph rebuilds swap the index under readers that run complete-filter
// queries and a writer that keeps adding and removing.
TEST(DatabaseConcurrencyTest, RebuildsWhileOthersQueryAndWrite) {
  testing::TempDir tmp;
  DatabaseConfig config;
  config.path = tmp / "db";
  config.dimension = DIM;
  config.neighbor_selection = NeighborSelection::Diverse;
  VectorDatabase db(config);
  ASSERT_OK(db.init());
  std::mt19937_64 setup_rng(3);
  std::vector<std::uint64_t> live;
  for (int i = 0; i < 300; ++i) {
    ASSERT_OK_AND_ASSIGN(auto id, db.add_vector(random_vector(setup_rng), random_record(setup_rng)));
    live.push_back(id);
  }

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    std::mt19937_64 rng(4);
    for (int step = 0; step < 150; ++step) {
      // Adds when live is empty, so the remove branch never indexes an empty list.
      if (rng() % 2 == 0 || live.empty()) {
        auto id = db.add_vector(random_vector(rng), random_record(rng));
        if (id) live.push_back(*id);
        else failures++;
      } else {
        const std::size_t at = rng() % live.size();
        if (!db.remove(live[at])) failures++;
        live[at] = live.back();
        live.pop_back();
      }
    }
  });
  // done is set after the fourth rebuild, not when the writer ends, so readers overlap every
  // rebuild.
  std::thread rebuilder([&] {
    for (int i = 0; i < 4; ++i)
      if (!db.rebuild_index()) failures++;
    done = true;
  });
  std::vector<std::string> first_problem(2);
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(200 + t);
      // At least 20 rounds, and more until the rebuilds end.
      for (int rounds = 0; !done || rounds < 20; ++rounds) {
        QueryOptions o;
        o.complete_filters = true;
        o.k = 1 + rng() % 20;
        if (rng() % 2) o.type_filter = static_cast<DocumentType>(rng() % 3);
        if (rng() % 2) o.deduplicate_by_date = true;
        auto results = db.query_vector(random_vector(rng), o);
        // Holds either the query error or the first failed check, empty when the round passed.
        std::string what = results ? check_results(*results, o) : results.error().message;
        // Hundreds of records match each filter: a query always fills k.
        if (what.empty() && results->size() != o.k && !o.deduplicate_by_date) what = "fewer than k results";
        if (!what.empty()) {
          failures++;
          if (first_problem[t].empty()) first_problem[t] = what;
        }
      }
    });
  }
  writer.join();
  rebuilder.join();
  for (auto& r : readers) r.join();
  for (const auto& p : first_problem) EXPECT_TRUE(p.empty()) << p;
  EXPECT_EQ(failures.load(), 0);
  // The count survives the concurrent rebuilds and one more rebuild, and each live id keeps its
  // vector.
  EXPECT_EQ(db.size(), live.size());
  ASSERT_OK(db.rebuild_index());
  EXPECT_EQ(db.size(), live.size());
  for (const auto id : live) ASSERT_TRUE(db.get_vector(id).has_value()) << id;
}

TEST(DatabaseConcurrencyTest, QueriesRunOnOneCommitWhileRefreshesSwapCommits) {
  testing::TempDir tmp;
  DatabaseConfig config;
  config.path = tmp / "db";
  config.dimension = DIM;
  VectorDatabase writer(config);
  ASSERT_OK(writer.init());
  std::mt19937_64 setup_rng(5);
  // 50 records synced before the read-only handle opens, so it starts on a committed state.
  for (int i = 0; i < 50; ++i) ASSERT_OK(writer.add_vector(random_vector(setup_rng), random_record(setup_rng)));
  ASSERT_OK(writer.sync());
  OpenOptions options;
  options.read_only = true;
  // Each query on this handle may first move it to the writer's latest commit, which the
  // refreshing thread also does concurrently.
  options.refresh_before_query = true;
  ASSERT_OK_AND_ASSIGN(auto reader, open_database(config.path, options));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, moves{0};
  std::thread writing([&] {
    std::mt19937_64 rng(6);
    // 25 syncs of 8 adds each, so the writer ends with 50 + 200 = 250 records.
    for (int commit = 0; commit < 25; ++commit) {
      for (int i = 0; i < 8; ++i)
        if (!writer.add_vector(random_vector(rng), random_record(rng))) failures++;
      if (!writer.sync()) failures++;
    }
    done = true;
  });
  std::thread refreshing([&] {
    while (!done) {
      // The values returned by refresh are summed into moves; the test later needs that sum to be
      // above 0.
      auto moved = reader.refresh();
      if (!moved) failures++;
      else moves += *moved;
    }
  });
  std::vector<std::string> first_problem(2);
  std::vector<std::thread> queries;
  for (int t = 0; t < 2; ++t) {
    queries.emplace_back([&, t] {
      std::mt19937_64 rng(300 + t);
      for (int rounds = 0; !done || rounds < 20; ++rounds) {
        QueryOptions o;
        o.k = 1 + rng() % 20;
        if (rng() % 2) o.type_filter = static_cast<DocumentType>(rng() % 3);
        std::string what;
        // Thread 0 runs single queries and thread 1 runs batches of 3 rows, both on the refreshing
        // handle.
        if (t == 0) {
          auto results = reader.query_vector(random_vector(rng), o);
          what = results ? check_results(*results, o) : results.error().message;
        } else {
          std::vector<float> rows;
          for (int r = 0; r < 3; ++r) {
            const Vector v = random_vector(rng);
            rows.insert(rows.end(), v.data.begin(), v.data.end());
          }
          auto results = reader.query_batch(rows, DIM, o, 2);
          what = results ? "" : results.error().message;
          // Stops at the first row that fails a check.
          for (std::size_t r = 0; results && r < results->size() && what.empty(); ++r)
            what = check_results((*results)[r], o);
        }
        if (!what.empty()) {
          failures++;
          if (first_problem[t].empty()) first_problem[t] = what;
        }
      }
    });
  }
  writing.join();
  refreshing.join();
  for (auto& q : queries) q.join();
  for (const auto& p : first_problem) EXPECT_TRUE(p.empty()) << p;
  EXPECT_EQ(failures.load(), 0);
  // At least one refresh must have reported a move while writes were going on.
  EXPECT_GT(moves.load(), 0);
  // Runs after all writes are synced, so this query refreshes to the last commit before sizes are
  // compared.
  ASSERT_OK(reader.query_vector(random_vector(setup_rng)));
  EXPECT_EQ(reader.size(), writer.size()) << "the last query moved to the last commit";
}

}  // namespace
}  // namespace zel
