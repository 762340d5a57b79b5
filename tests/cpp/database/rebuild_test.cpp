// The neighbour selection of a database ("config.json" and later inserts)
// and rebuild_index: same graph as a fresh build, and a failed rebuild
// leaves the database and its settings as they were.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "test_util.hpp"
#include "zel/database.hpp"
#include "zel/hnsw_index.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;

// Every vector in this file has eight components, so the database's index and any HnswIndex built
// here by hand agree on dimension.
constexpr std::uint32_t DIM = 8;

// The same seed gives the same vectors. The tests rely on this to compare a database with an index
// built by hand from identical inputs.
std::vector<Vector> random_vectors(std::size_t n, std::uint64_t seed) { return testing::random_vectors(n, DIM, seed); }

// Only path and dimension are set; every other field keeps its DatabaseConfig default. That is why
// neighbour selection starts as Nearest, which the failed-rebuild test checks.
DatabaseConfig config_at(const fs::path& dir) {
  DatabaseConfig c;
  c.path = dir;
  c.dimension = DIM;
  return c;
}

// Flattens the (id, distance) pairs of every query's hits, in order, into one list, so two runs
// compare with a single equality. Each query uses query_vector's default options.
std::vector<std::pair<std::uint64_t, float>> answers(VectorDatabase& db, const std::vector<Vector>& queries) {
  std::vector<std::pair<std::uint64_t, float>> out;
  for (const auto& q : queries) {
    auto r = db.query_vector(q);
    EXPECT_TRUE(r.has_value());
    for (const auto& hit : *r) out.emplace_back(hit.id, hit.distance);
  }
  return out;
}

// The config writer must omit neighbor_selection at its default, so existing files stay
// byte-identical. The reader must map an absent member or a known name to the enum, and throw json
// type_error for anything else.
TEST(NeighborSelectionConfigTest, WrittenOnlyWhenNotTheDefaultAndReadBack) {
  DatabaseConfig c;
  const std::string plain = format_database_config(c);
  EXPECT_EQ(plain.find("neighbor_selection"), std::string::npos) << "default files keep their bytes";
  c.neighbor_selection = NeighborSelection::Diverse;
  // The expected text shows members sorted by key, two-space indentation and no trailing newline;
  // dimension and hnsw_m are what a bare DatabaseConfig holds.
  EXPECT_EQ(format_database_config(c),
            "{\n  \"dimension\": 512,\n  \"hnsw_m\": 16,\n  \"metric\": 0,\n  \"neighbor_selection\": \"diverse\",\n"
            "  \"version\": 1\n}");

  // The last case feeds the writer's own output back to the reader, proving the round trip.
  const std::pair<std::string, NeighborSelection> good[] = {
      {"{}", NeighborSelection::Nearest},
      {R"({"neighbor_selection": "nearest"})", NeighborSelection::Nearest},
      {R"({"neighbor_selection": "diverse"})", NeighborSelection::Diverse},
      {format_database_config(c), NeighborSelection::Diverse},
  };
  for (const auto& [text, want] : good) {
    std::istringstream in(text);
    EXPECT_EQ(read_database_config(in, "/db").neighbor_selection, want) << text;
  }
  // An unknown name and a number are both rejected with json type_error rather than falling back
  // to a default.
  for (const char* text : {R"({"neighbor_selection": "fancy"})", R"({"neighbor_selection": 1})"}) {
    std::istringstream in(text);
    EXPECT_THROW((void)read_database_config(in, "/db"), nlohmann::json::type_error) << text;
  }
}

// A config file with an unknown selection must make open_database throw before it writes anything.
// The file keeps the exact bytes written, and no "models" directory appears.
TEST(NeighborSelectionConfigTest, UnknownSelectionFailsTheOpenAndRewritesNothing) {
  TempDir tmp;
  fs::create_directories(tmp / "db");
  const std::string text = R"({"dimension": 8, "neighbor_selection": "fancy"})";
  std::ofstream(tmp / "db" / "config.json") << text;
  EXPECT_THROW((void)open_database(tmp / "db"), nlohmann::json::type_error);
  EXPECT_EQ(read_file(tmp / "db" / "config.json"), text);
  EXPECT_FALSE(fs::exists(tmp / "db" / "models"));
}

// Adds 400 vectors, removes every third id, syncs, then rebuilds with the Diverse rule. The test
// compares the synced index file byte for byte with a fresh HnswIndex that was given the survivors
// in id order. Reopening must keep the rule for later inserts.
TEST(RebuildIndexTest, MovesToDiverseWithTheGraphOfAFreshBuild) {
  TempDir tmp;
  const auto vectors = random_vectors(400, 1);
  const auto queries = random_vectors(10, 2);
  DatabaseConfig config = config_at(tmp / "db");
  {
    VectorDatabase db(config);
    ASSERT_OK(db.init());
    for (const auto& v : vectors) ASSERT_OK(db.add_vector(v, Metadata{}));
    // Ids start at 1; stepping by 3 from 1 to 400 removes 134 ids (1, 4, ..., 400), leaving the
    // 266 checked after the rebuild.
    for (std::uint64_t id = 1; id <= vectors.size(); id += 3) ASSERT_OK(db.remove(id));
    ASSERT_OK(db.sync());
    // Before the rebuild, config.json is exactly the formatted default, so the later comparison
    // shows that the rebuild rewrote it.
    EXPECT_EQ(read_file(tmp / "db" / "config.json"), format_database_config(config));

    // The designated initializer sets only neighbor_selection; every other rebuild option keeps
    // its default.
    ASSERT_OK(db.rebuild_index({.neighbor_selection = NeighborSelection::Diverse}));
    EXPECT_EQ(db.size(), 266u);
    // as_const selects the const config() accessor; writing through the mutable one is deprecated,
    // as the edited-configuration test shows.
    EXPECT_EQ(std::as_const(db).config().neighbor_selection, NeighborSelection::Diverse);

    // The survivors inserted afresh in id order, with the same settings.
    config.neighbor_selection = NeighborSelection::Diverse;
    // hnsw_config_for turns the database config into index settings, so the fresh index shares M,
    // metric and the Diverse rule with the rebuilt one.
    HnswIndex fresh(hnsw_config_for(config));
    for (std::uint64_t id = 1; id <= vectors.size(); ++id)
      if ((id - 1) % 3 != 0) ASSERT_OK(fresh.add(id, vectors[id - 1]));
    ASSERT_OK(fresh.save((tmp / "fresh.hnsw").string()));
    // Byte equality holds only if the rebuild inserted the survivors in ascending id order under
    // the same settings; another order or rule would give a different graph.
    EXPECT_TRUE(read_file(tmp / "db" / "index.hnsw") == read_file(tmp / "fresh.hnsw")) << "rebuilt and synced";
    EXPECT_EQ(read_file(tmp / "db" / "config.json"), format_database_config(config));
    for (const auto& q : queries) {
      ASSERT_OK_AND_ASSIGN(auto hits, db.query_vector(q));
      // Sizes are asserted equal before ids are compared position by position. So the database's
      // default query must return the same ranked list as a search of the fresh index for 10.
      const auto want = fresh.search(q, 10);
      ASSERT_EQ(hits.size(), want.size());
      for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].id, want[i].id);
    }
  }

  // Reopened, the database keeps inserting by the diverse rule.
  const auto more = random_vectors(30, 3);
  // add_vector assigns the ids, so they are recorded for the hand-built continuation to insert
  // under the same ids.
  std::vector<std::uint64_t> ids;
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(tmp / "db"));
    EXPECT_EQ(std::as_const(db).config().neighbor_selection, NeighborSelection::Diverse);
    for (const auto& v : more) {
      ASSERT_OK_AND_ASSIGN(auto id, db.add_vector(v, Metadata{}));
      ids.push_back(id);
    }
  }
  // The rule is set again after load, before adding, so this continuation inserts by Diverse like
  // the reopened database.
  ASSERT_OK_AND_ASSIGN(HnswIndex expected, HnswIndex::load((tmp / "fresh.hnsw").string()));
  expected.set_neighbor_selection(NeighborSelection::Diverse);
  for (std::size_t i = 0; i < more.size(); ++i) ASSERT_OK(expected.add(ids[i], more[i]));
  ASSERT_OK(expected.save((tmp / "expected.hnsw").string()));
  // Byte equality shows the reopened database read Diverse from config.json and applied it to each
  // of the 30 inserts.
  EXPECT_TRUE(read_file(tmp / "db" / "index.hnsw") == read_file(tmp / "expected.hnsw"));
}

// Removes half the records, snapshots query answers and four files, then blocks the rebuild's
// commit. Answers, settings, size and every file must come out unchanged, and a read-only open
// must refuse a rebuild.
TEST(RebuildIndexTest, FailedRebuildLeavesTheOldIndexServing) {
  TempDir tmp;
  const auto vectors = random_vectors(200, 4);
  const auto queries = random_vectors(10, 5);
  VectorDatabase db(config_at(tmp / "db"));
  ASSERT_OK(db.init());
  for (const auto& v : vectors) ASSERT_OK(db.add_vector(v, Metadata{}));
  // The even ids 2 through 100 are 50 removals, leaving the 150 checked after the failure.
  for (std::uint64_t id = 2; id <= 100; id += 2) ASSERT_OK(db.remove(id));
  ASSERT_OK(db.sync());
  const auto before = answers(db, queries);
  std::map<std::string, std::string> files;
  // Byte snapshots of each committed file; after the failed rebuild each must read back identical.
  for (const char* name : {"index.hnsw", "config.json", "metadata.jsonl", "vectors.bin"})
    files[name] = read_file(tmp / "db" / name);

  // The new index file cannot be written: a directory with content holds
  // the name it is written under, so the commit after the swap fails.
  fs::create_directories(tmp / "db" / "index.hnsw.pending" / "blocker");
  // The failure must come back as an error value with code IoError, not as an exception.
  const auto r = db.rebuild_index({.neighbor_selection = NeighborSelection::Diverse});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::IoError);
  // Queries after the failure must return exactly the ids and distances they returned before it.
  EXPECT_EQ(answers(db, queries), before) << "the old graph serves on";
  EXPECT_EQ(std::as_const(db).config().neighbor_selection, NeighborSelection::Nearest) << "and the old settings";
  EXPECT_EQ(db.size(), 150u);
  for (const auto& [name, bytes] : files) EXPECT_TRUE(read_file(tmp / "db" / name) == bytes) << name;

  // Once the blocker is gone, a sync must still write the old config and old graph. This shows
  // that the failed rebuild left no pending change behind.
  fs::remove_all(tmp / "db" / "index.hnsw.pending");
  ASSERT_OK(db.sync());
  EXPECT_TRUE(read_file(tmp / "db" / "config.json") == files["config.json"]) << "the old rule stays on disk";
  EXPECT_TRUE(read_file(tmp / "db" / "index.hnsw") == files["index.hnsw"]) << "still the old graph";

  // A database opened read-only refuses before any work.
  ASSERT_OK(db.close());
  // The second argument true opens the database read-only.
  ASSERT_OK_AND_ASSIGN(VectorDatabase reader, open_database(tmp / "db", true));
  // Even a rebuild with no options must fail on a read-only database with IoError and the
  // read-only message.
  ASSERT_ERROR(reader.rebuild_index(), ErrorCode::IoError, msg::DATABASE_READ_ONLY);
}

// The older form, editing the configuration and then rebuilding with no
// options, still moves a database.
TEST(RebuildIndexTest, EditedConfigurationStillAsksForTheRebuild) {
  TempDir tmp;
  VectorDatabase db(config_at(tmp / "db"));
  ASSERT_OK(db.init());
  for (const auto& v : random_vectors(50, 6)) ASSERT_OK(db.add_vector(v, Metadata{}));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  db.config().neighbor_selection = NeighborSelection::Diverse;
  db.config().quantization = Quantization::Int8;
#pragma GCC diagnostic pop
  // With empty options, the settings to rebuild with come from the edited configuration.
  ASSERT_OK(db.rebuild_index());
  const std::string text = read_file(tmp / "db" / "config.json");
  EXPECT_NE(text.find("\"neighbor_selection\": \"diverse\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"quantization\": \"int8\""), std::string::npos) << text;
  EXPECT_EQ(db.size(), 50u);
}

// Every stored vector, by id, and the answers to a few queries with k and
// ef at least the size: what a database holds, whatever its layout.
std::string holdings(VectorDatabase& db, std::uint64_t highest_id, const std::vector<Vector>& queries) {
  // Walks ids 1..highest_id, printing the floats of each id get_vector returns, and skips ids it
  // finds nothing for.
  std::ostringstream out;
  for (std::uint64_t id = 1; id <= highest_id; ++id) {
    if (const auto v = db.get_vector(id)) {
      out << id << ":";
      for (const float x : v->data) out << x << ",";
      out << "\n";
    }
  }
  // k and ef_search of 200 exceed every database size in these tests, so each query covers every
  // vector and its answers do not depend on the graph's shape.
  QueryOptions o;
  o.k = 200;
  o.ef_search = 200;
  for (const auto& q : queries) {
    const auto hits = db.query_vector(q, o);
    for (const auto& hit : hits.value()) out << hit.id << " " << hit.distance << ";";
  }
  return out.str();
}

// The blocks a directory's files take on disk.
std::uint64_t disk_blocks(const fs::path& dir) {
  // Sums st_blocks times 512, POSIX stat's block unit, over regular files under dir. This counts
  // allocated space, not apparent size, so space reserved up front shows.
  std::uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0) bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return bytes;
}

// Moves a database from the vectors-file layout to index-only and back. holdings must match across
// each move, vectors.bin must disappear and reappear, and config.json must name index_only only
// while in that layout.
TEST(StorageLayoutTest, MovesBothWaysKeepingEveryVector) {
  TempDir tmp;
  const fs::path dir = tmp / "db";
  const auto vectors = random_vectors(120, 3);
  const auto queries = random_vectors(5, 4);
  {
    VectorDatabase db(config_at(dir));
    ASSERT_OK(db.init());
    // The bound is 1 MiB of allocated blocks for a freshly initialised, empty database.
    EXPECT_LE(disk_blocks(dir), 1u << 20) << "a new database reserves blocks as it fills, not 10 000 slots";
    for (std::size_t i = 0; i < 100; ++i) ASSERT_OK(db.add_vector(vectors[i], Metadata{}));
    // Removing id 7 leaves a gap, so every layout must keep skipping a missing id.
    ASSERT_OK(db.remove(7));
    ASSERT_OK(db.close());
  }
  std::string expected;
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
    // A highest id of 200 covers every id, since ids here never pass 120.
    expected = holdings(db, 200, queries);
    // To the index alone: "vectors.bin" goes once the move is committed.
    ASSERT_OK(db.rebuild_index({.storage_layout = StorageLayout::IndexOnly}));
    EXPECT_FALSE(fs::exists(dir / "vectors.bin"));
    EXPECT_NE(read_file(dir / "config.json").find("\"storage_layout\": \"index_only\""), std::string::npos);
  }
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
    EXPECT_EQ(std::as_const(db).config().storage_layout, StorageLayout::IndexOnly);
    EXPECT_EQ(holdings(db, 200, queries), expected) << "round trip in the index-only layout";
    // Adding, removing and compacting while index-only must still never recreate vectors.bin.
    for (std::size_t i = 100; i < 120; ++i) ASSERT_OK(db.add_vector(vectors[i], Metadata{}));
    ASSERT_OK(db.remove(12));
    ASSERT_OK(db.compact());
    ASSERT_OK(db.close());
    EXPECT_FALSE(fs::exists(dir / "vectors.bin"));
  }
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
    // expected is retaken because the adds and the removal changed what the database holds.
    expected = holdings(db, 200, queries);
    // And back: "vectors.bin" is written afresh, one slot per live vector.
    ASSERT_OK(db.rebuild_index({.storage_layout = StorageLayout::VectorsFile}));
    const std::string file = read_file(dir / "vectors.bin");
    // Each live vector's raw bytes, sizeof(float) * DIM of them, must appear somewhere in the
    // rewritten vectors.bin.
    for (std::uint64_t id = 1; id <= 120; ++id) {
      const auto v = db.get_vector(id);
      if (!v) continue;
      const std::string bytes(reinterpret_cast<const char*>(v->data.data()), sizeof(float) * DIM);
      EXPECT_NE(file.find(bytes), std::string::npos) << "vector " << id << " is in vectors.bin";
    }
    // Back in the default layout, the storage_layout member is not written at all.
    EXPECT_EQ(read_file(dir / "config.json").find("storage_layout"), std::string::npos);
  }
  ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
  EXPECT_EQ(holdings(db, 200, queries), expected);
  // The database must still accept adds after the round trip.
  ASSERT_OK(db.add_vector(vectors[0], Metadata{}));
}

// A configuration without the field is a float database; "int8" is written
// only when chosen, so default files keep their bytes.
TEST(QuantizationConfigTest, AbsentMeansFloatAndInt8IsReadBack) {
  // Quantization must read as Float when absent and stay unwritten at that default. Int8 must pass
  // through hnsw_config_for and the text format, and an unknown name must throw.
  DatabaseConfig c;
  EXPECT_EQ(format_database_config(c).find("quantization"), std::string::npos);
  EXPECT_EQ(hnsw_config_for(c).quantization, Quantization::Float);
  c.quantization = Quantization::Int8;
  EXPECT_EQ(hnsw_config_for(c).quantization, Quantization::Int8);
  const std::pair<std::string, Quantization> good[] = {
      {"{}", Quantization::Float},
      {R"({"quantization": "float"})", Quantization::Float},
      {format_database_config(c), Quantization::Int8},
  };
  for (const auto& [text, want] : good) {
    std::istringstream in(text);
    EXPECT_EQ(read_database_config(in, "/db").quantization, want) << text;
  }
  std::istringstream bad(R"({"quantization": "int4"})");
  EXPECT_THROW((void)read_database_config(bad, "/db"), nlohmann::json::type_error);
  // The floats an 8-bit index keeps: whole unless said otherwise.
  EXPECT_EQ(format_database_config(c).find("rerank_floats"), std::string::npos);
  // Each non-default form must appear under its own spelling, "none" for Omitted, pass into the
  // index settings and read back unchanged.
  const std::pair<RerankFloats, const char*> forms[] = {{RerankFloats::Float16, "\"rerank_floats\": \"float16\""},
                                                        {RerankFloats::Omitted, "\"rerank_floats\": \"none\""}};
  for (const auto& [form, member] : forms) {
    c.rerank_floats = form;
    const std::string text = format_database_config(c);
    EXPECT_NE(text.find(member), std::string::npos) << text;
    EXPECT_EQ(hnsw_config_for(c).rerank_floats, form);
    std::istringstream in(text);
    EXPECT_EQ(read_database_config(in, "/db").rerank_floats, form);
  }
  std::istringstream none("{}");
  // The unwritten default for rerank_floats is Float32.
  EXPECT_EQ(read_database_config(none, "/db").rerank_floats, RerankFloats::Float32);
  // An unknown rerank_floats name throws even when int8 quantization is set.
  std::istringstream unknown(R"({"quantization": "int8", "rerank_floats": "float8"})");
  EXPECT_THROW((void)read_database_config(unknown, "/db"), nlohmann::json::type_error);
}

// rebuild_index moves a database into quantized search and out again, in
// either layout: every vector, and every answer of an exhaustive query,
// stays the same; a quantized database reopens quantized and keeps adding.
TEST(QuantizedDatabaseTest, MovesInAndOutKeepingEveryVector) {
  // The whole move runs in both layouts; SCOPED_TRACE tags each failure with the layout's enum
  // value.
  for (const StorageLayout layout : {StorageLayout::VectorsFile, StorageLayout::IndexOnly}) {
    SCOPED_TRACE(static_cast<int>(layout));
    TempDir tmp;
    const fs::path dir = tmp / "db";
    const auto vectors = random_vectors(140, 5);
    const auto queries = random_vectors(5, 6);
    DatabaseConfig config = config_at(dir);
    config.storage_layout = layout;
    {
      VectorDatabase db(config);
      ASSERT_OK(db.init());
      for (std::size_t i = 0; i < 100; ++i) ASSERT_OK(db.add_vector(vectors[i], Metadata{}));
      ASSERT_OK(db.remove(7));
      ASSERT_OK(db.close());
    }
    std::string expected;
    {
      ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
      // Taken before the move into Int8; the exhaustive holdings must match after it, both right
      // away and after reopening.
      expected = holdings(db, 200, queries);
      ASSERT_OK(db.rebuild_index({.quantization = Quantization::Int8}));
      EXPECT_NE(read_file(dir / "config.json").find("\"quantization\": \"int8\""), std::string::npos);
      EXPECT_EQ(holdings(db, 200, queries), expected);
    }
    {
      ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
      EXPECT_EQ(std::as_const(db).config().quantization, Quantization::Int8);
      // Byte 4 of index.hnsw is compared with the file-version values the messages name: 3 while
      // quantized, 2 after moving back to floats.
      EXPECT_EQ(read_file(dir / "index.hnsw")[4], 3) << "the quantized file version";
      EXPECT_EQ(holdings(db, 200, queries), expected) << "reopened quantized";
      for (std::size_t i = 100; i < 140; ++i) ASSERT_OK(db.add_vector(vectors[i], Metadata{}));
      ASSERT_OK(db.close());
    }
    {
      ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
      // Retaken after the 40 extra adds, which the move back to Float must preserve.
      expected = holdings(db, 200, queries);
      ASSERT_OK(db.rebuild_index({.quantization = Quantization::Float}));
      // At Float the quantization member disappears from config.json again.
      EXPECT_EQ(read_file(dir / "config.json").find("quantization"), std::string::npos);
      EXPECT_EQ(holdings(db, 200, queries), expected);
    }
    ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
    EXPECT_EQ(std::as_const(db).config().quantization, Quantization::Float);
    EXPECT_EQ(read_file(dir / "index.hnsw")[4], 2);
    EXPECT_EQ(holdings(db, 200, queries), expected) << "back to floats";
  }
}

// The forms that keep the floats at half precision or not at all: a
// database made in one reopens in it (its index file version 4) with the
// answers it gave, keeps adding, and rebuilds to whole floats and back.
// With half precision the vectors and exhaustive answers stay exactly those
// of the rounded floats throughout. Settings that cannot honour a form are
// refused by init and rebuild_index alike.
TEST(QuantizedDatabaseTest, HalfAndBareFormsRoundTrip) {
  // Both forms share the vectors and queries. Each gets a fresh index-only Int8 database, the
  // settings under which the forms are accepted; the refusals are checked at the end.
  const auto vectors = random_vectors(140, 5);
  const auto queries = random_vectors(5, 6);
  for (const auto& [form, member] : {std::pair{RerankFloats::Float16, "\"rerank_floats\": \"float16\""},
                                     std::pair{RerankFloats::Omitted, "\"rerank_floats\": \"none\""}}) {
    SCOPED_TRACE(member);
    TempDir tmp;
    const fs::path dir = tmp / "db";
    DatabaseConfig config = config_at(dir);
    config.storage_layout = StorageLayout::IndexOnly;
    config.quantization = Quantization::Int8;
    config.rerank_floats = form;
    // Half precision keeps every vector, so the exhaustive answers too;
    // without floats a loaded node's vector is its codes decoded.
    const auto look = [&, form](VectorDatabase& db) {
      if (form == RerankFloats::Float16) return holdings(db, 200, queries);
      std::ostringstream out;
      for (const auto& [id, distance] : answers(db, queries)) out << id << " " << distance << ";";
      return out.str();
    };
    std::string expected;
    {
      VectorDatabase db(config);
      ASSERT_OK(db.init());
      for (std::size_t i = 0; i < 100; ++i) ASSERT_OK(db.add_vector(vectors[i], Metadata{}));
      ASSERT_OK(db.remove(7));
      expected = look(db);
      ASSERT_OK(db.close());
    }
    {
      ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
      EXPECT_EQ(std::as_const(db).config().rerank_floats, form);
      EXPECT_NE(read_file(dir / "config.json").find(member), std::string::npos);
      // Either form writes byte 4 as 4, the version the message names.
      EXPECT_EQ(read_file(dir / "index.hnsw")[4], 4) << "the file version of the form";
      EXPECT_EQ(look(db), expected) << "reopened";
      for (std::size_t i = 100; i < 140; ++i) ASSERT_OK(db.add_vector(vectors[i], Metadata{}));
      ASSERT_OK(db.close());
    }
    {
      ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
      expected = look(db);
      // Moving to Float32 drops rerank_floats from config.json and sets the file version to 3. All
      // 139 records remain: 140 added, id 7 removed.
      ASSERT_OK(db.rebuild_index({.rerank_floats = RerankFloats::Float32}));
      EXPECT_EQ(read_file(dir / "config.json").find("rerank_floats"), std::string::npos);
      EXPECT_EQ(read_file(dir / "index.hnsw")[4], 3);
      EXPECT_EQ(db.size(), 139u);
      if (form == RerankFloats::Float16) EXPECT_EQ(look(db), expected) << "whole floats";
      // Moving back into the original form writes its member again and keeps all 139 records.
      ASSERT_OK(db.rebuild_index({.rerank_floats = form}));
      EXPECT_NE(read_file(dir / "config.json").find(member), std::string::npos);
      EXPECT_EQ(db.size(), 139u);
    }
  }
  TempDir tmp;
  DatabaseConfig config = config_at(tmp / "db");
  config.quantization = Quantization::Int8;
  config.rerank_floats = RerankFloats::Float16;
  VectorDatabase refused(config);  // the vectors file would keep the floats whole
  // init refuses the Float16 form in the default vectors-file layout with InvalidArgument and the
  // settings message.
  ASSERT_ERROR(refused.init(), ErrorCode::InvalidArgument, std::string(msg::RERANK_FLOATS_SETTINGS));
  VectorDatabase plain(config_at(tmp / "db"));
  ASSERT_OK(plain.init());
  // A rebuild asking for Omitted in index-only layout without Int8 is refused too, and the refusal
  // leaves rerank_floats at Float32.
  ASSERT_ERROR(plain.rebuild_index({.storage_layout = StorageLayout::IndexOnly, .rerank_floats = RerankFloats::Omitted}),
               ErrorCode::InvalidArgument, std::string(msg::RERANK_FLOATS_SETTINGS));
  EXPECT_EQ(std::as_const(plain).config().rerank_floats, RerankFloats::Float32);
}

}  // namespace
}  // namespace zel
