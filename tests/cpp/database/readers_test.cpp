// Readers beside a writer: a reader opening or refreshing while commits go
// on sees one whole commit; a reader needs no write access; an unchanged
// database writes nothing.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "database/database_config.hpp"
#include "test_util.hpp"
#include "zel/database.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;

// A forked writer process commits numbered batches without end while the parent keeps opening and
// refreshing readers. Each time, check_commit rebuilds every record's batch and item from its
// source_file. Because commits have a fixed shape, a partly applied commit shows up as a wrong
// count, a stale bias, a missing vector or a batch that should be gone. Two more tests use a
// read-only bind mount to show a reader needs no write access. They also compare file bytes and
// modification times around each kind of use to show that only real changes write.
constexpr std::uint32_t DIM = 8;
constexpr std::uint64_t BATCH = 20;

DatabaseConfig config_for(const fs::path& dir) { return testing::l2_database(dir, DIM); }

// Item `i` of batch `b`: its vector and its record both say which it is.
Vector vector_of(std::uint64_t b, std::uint64_t i) {
  Vector v(DIM);
  // Components 0 and 1 hold b and i, so no two items share a vector.
  v.data[0] = static_cast<float>(b);
  v.data[1] = static_cast<float>(i);
  for (std::uint32_t d = 2; d < DIM; ++d) v.data[d] = static_cast<float>((b * 31 + i * 7 + d) % 13);
  return v;
}

Metadata record_of(std::uint64_t b, std::uint64_t i) {
  Metadata md;
  md.type = DocumentType::Journal;
  md.date = "2024-03-01";
  // check_commit parses this "b/i" string to tell which item a record is.
  md.source_file = std::to_string(b) + "/" + std::to_string(i);
  return md;
}

// Commit b (from 1 on) adds batch b, marks batch b - 1 with bias "b<b>" and
// removes batch b - 3: a whole commit holds batches m - 2 .. m, all marked
// but the newest.
[[noreturn]] void run_batch_writer(const fs::path& dir, int report) {
  // Each failure ends the child with its own exit code via _exit, which skips the atexit handlers
  // and test teardown copied by fork.
  auto opened = open_database(dir);
  if (!opened) _exit(3);
  VectorDatabase& db = *opened;
  std::map<std::uint64_t, std::vector<std::uint64_t>> ids;
  // Runs until the parent kills it.
  for (std::uint64_t b = 1;; ++b) {
    for (std::uint64_t i = 0; i < BATCH; ++i) {
      auto id = db.add_vector(vector_of(b, i), record_of(b, i));
      if (!id) _exit(4);
      ids[b].push_back(*id);
    }
    // For b = 1, ids[0] is an empty entry made by operator[]. For small b, the unsigned b - 3
    // wraps to a huge key whose entry is likewise empty and is erased below.
    for (const auto id : ids[b - 1]) {
      Metadata md = *db.get_metadata(id);
      md.bias = "b" + std::to_string(b);
      if (!db.update_metadata(id, md)) _exit(5);
    }
    for (const auto id : ids[b - 3]) {
      if (!db.remove(id)) _exit(6);
    }
    ids.erase(b - 3);
    // The byte goes out only after sync succeeds, so each byte the parent reads means one more
    // commit is on disk.
    if (!db.sync()) _exit(7);
    if (::write(report, "c", 1) != 1) _exit(8);
  }
}

// What is wrong with the commit `db` holds, or "" when it is one whole
// commit; `newest` gets its newest batch (0 for none).
std::string check_commit(VectorDatabase& db, std::uint64_t& newest) {
  std::ostringstream problems;
  std::map<std::uint64_t, std::vector<Metadata>> batches;
  // Every record written here is Journal, so this visits every live record.
  for (const auto& md : db.find_by_type(DocumentType::Journal)) {
    const auto slash = md.source_file.find('/');
    const std::uint64_t b = std::stoull(md.source_file.substr(0, slash));
    const std::uint64_t i = std::stoull(md.source_file.substr(slash + 1));
    const auto v = db.get_vector(md.id);
    if (!v || v->data != vector_of(b, i).data) problems << "id " << md.id << " lacks its vector; ";
    batches[b].push_back(md);
  }
  newest = batches.empty() ? 0 : batches.rbegin()->first;
  for (const auto& [b, records] : batches) {
    if (records.size() != BATCH) problems << "batch " << b << " has " << records.size() << " records; ";
    // Only batches newest - 2 .. newest may remain. With newest 7, batch 4 is reported because 4 +
    // 2 < 7, and the addition avoids unsigned underflow.
    if (b + 2 < newest) problems << "batch " << b << " outlived its removal; ";
    // The newest batch has no bias yet. Each older batch was marked by the commit after it, so
    // batch 5 must read "b6".
    const std::string bias = b == newest ? "" : "b" + std::to_string(b + 1);
    for (const auto& md : records) {
      if (md.bias != bias) problems << "batch " << b << " bias '" << md.bias << "'; ";
    }
  }
  // A vector without a Journal record, or a batch short of items, makes these totals differ.
  if (db.size() != BATCH * batches.size()) problems << db.size() << " vectors; ";
  if (newest > 0) {
    QueryOptions o;
    o.k = 1;
    // Searching for item 3 of the newest batch with k = 1 checks that the graph already holds that
    // batch and returns its record with metadata.
    const auto hit = db.query_vector(vector_of(newest, 3), o);
    if (!hit || hit->size() != 1 || !(*hit)[0].metadata ||
        (*hit)[0].metadata->source_file != record_of(newest, 3).source_file)
      problems << "the newest batch's item is not its own nearest; ";
  }
  return problems.str();
}

TEST(ReadersTest, OpeningOrRefreshingDuringCommitsGivesOneWholeCommit) {
  TempDir tmp;
  const fs::path dir = tmp / "db";
  { ASSERT_OK(VectorDatabase(config_for(dir)).init()); }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(fds[0]);
    // run_batch_writer never returns, so the child never reaches the parent's code below.
    run_batch_writer(dir, fds[1]);
  }
  ::close(fds[1]);
  char byte;
  // Blocks until the first commit is on disk.
  ASSERT_EQ(::read(fds[0], &byte, 1), 1) << "the writer never committed";

  // refreshed stays open for the whole loop, while a fresh reader is opened and dropped each
  // round.
  ASSERT_OK_AND_ASSIGN(auto refreshed, open_database(dir, true));
  int opens = 0, moves = 0;
  std::uint64_t last_open = 0, last_refresh = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    std::uint64_t newest = 0;
    {
      ASSERT_OK_AND_ASSIGN(auto db, open_database(dir, true));
      ASSERT_EQ(check_commit(db, newest), "") << "opened at batch " << newest;
      // A later open must never see an older commit than an earlier open did.
      EXPECT_GE(newest, last_open);
      last_open = newest;
      ++opens;
    }
    ASSERT_OK_AND_ASSIGN(const bool moved, refreshed.refresh());
    ASSERT_EQ(check_commit(refreshed, newest), "") << "refreshed to batch " << newest;
    EXPECT_GE(newest, last_refresh) << "a refresh never goes back";
    // refresh reports whether it moved to a newer commit.
    moves += moved;
    last_refresh = newest;
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ::close(fds[0]);
  std::printf("%d opens and %d refreshes that moved, up to batch %llu\n", opens, moves,
              static_cast<unsigned long long>(last_open));
  // More than two moving refreshes show that commits really changed while the reader was open.
  EXPECT_GT(moves, 2) << "the commits never moved under the reader";

  // The killed writer's directory opens, for a reader and a new writer alike.
  std::uint64_t newest = 0;
  // SIGKILL may have stopped the writer anywhere, including inside a commit, so this checks what
  // it left behind.
  ASSERT_OK(refreshed.refresh());
  EXPECT_EQ(check_commit(refreshed, newest), "");
  ASSERT_OK_AND_ASSIGN(auto recovered, open_database(dir));
  EXPECT_EQ(check_commit(recovered, newest), "");
}

// Binds `from` read-only at `at` for the life of the object.
class ReadOnlyBind {
 public:
  // A bind mount cannot be made read-only in the same call, so it is bound first and then
  // remounted with MS_RDONLY. If the remount fails, the bind is detached and mounted() reports
  // false.
  ReadOnlyBind(const fs::path& from, const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mounted_ && ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::umount2(at.c_str(), MNT_DETACH);
      mounted_ = false;
    }
  }
  ~ReadOnlyBind() {
    // MNT_DETACH unmounts lazily, even if something under the mount is still in use.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(ReadersTest, AReaderNeedsNoWriteAccess) {
  TempDir tmp;
  const fs::path dir = tmp / "db";
  VectorDatabase writer(config_for(dir));
  ASSERT_OK(writer.init());
  ASSERT_OK(writer.add_vector(vector_of(1, 0), record_of(1, 0)));
  ASSERT_OK(writer.sync());
  ReadOnlyBind view(dir, tmp / "view");
  // Bind mounts usually need privileges, so the test is skipped rather than failed when they are
  // refused.
  if (!view.mounted()) GTEST_SKIP() << "a read-only bind mount is not permitted here";
  EXPECT_FALSE(open_database(tmp / "view").has_value()) << "a writer needs write access";

  OpenOptions options;
  options.read_only = true;
  options.refresh_before_query = true;
  ASSERT_OK_AND_ASSIGN(auto reader, open_database(tmp / "view", options));
  EXPECT_EQ(reader.size(), 1u);
  ASSERT_OK_AND_ASSIGN(const auto id, writer.add_vector(vector_of(2, 0), record_of(2, 0)));
  ASSERT_OK(writer.sync());
  // size() does not refresh, so the reader still reports the first commit.
  EXPECT_EQ(reader.size(), 1u) << "look-ups keep the commit in force";
  QueryOptions o;
  o.k = 1;
  ASSERT_OK_AND_ASSIGN(const auto hits, reader.query_vector(vector_of(2, 0), o));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, id) << "the query moved to the newest commit first";
  EXPECT_EQ(reader.size(), 2u);
}

// Every file of a directory with its bytes and modification time.
std::map<std::string, std::string> files_and_times(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The result of stat is not checked; st starts zeroed.
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    // Each entry maps a file name to its contents plus "@sec.nsec" of its modification time, so
    // rewriting identical bytes still counts as a change. Directories contribute only their time.
    out[e.path().filename().string()] = (e.is_regular_file() ? read_file(e.path()) : "<dir>") + "@" +
                                        std::to_string(st.st_mtim.tv_sec) + "." +
                                        std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

TEST(ReadersTest, AnUnchangedDatabaseWritesNothing) {
  TempDir tmp;
  const fs::path dir = tmp / "db";
  {
    VectorDatabase db(config_for(dir));
    ASSERT_OK(db.init());
    for (std::uint64_t i = 0; i < 30; ++i) ASSERT_OK(db.add_vector(vector_of(1, i), record_of(1, i)));
    // Leaves id 4 removed, so the later case that removes it again is refused.
    ASSERT_OK(db.remove(4));
  }
  using Use = std::function<void(VectorDatabase&)>;
  // Each case holds a name, what to do with a freshly opened writer, and whether the directory
  // must change afterward.
  const std::vector<std::tuple<std::string, Use, bool>> cases = {
      {"open and close", [](VectorDatabase& db) { ASSERT_OK(db.close()); }, false},
      {"open and destroy", [](VectorDatabase&) {}, false},
      {"sync twice, queries, a refused add",
       [](VectorDatabase& db) {
         ASSERT_OK(db.sync());
         ASSERT_OK(db.query_vector(vector_of(1, 2)));
         EXPECT_FALSE(db.get_metadata(2000).has_value());
         // Each refused or empty call here must leave no trace: id 2000 does not exist, the vector
         // is one component too long, and id 4 is already removed.
         EXPECT_FALSE(db.add_vector(Vector(DIM + 1), record_of(1, 1)).has_value());
         EXPECT_FALSE(db.remove(4).has_value());
         ASSERT_OK(db.sync());
       },
       false},
      {"update", [](VectorDatabase& db) { ASSERT_OK(db.update_metadata(2, record_of(9, 9))); }, true},
      {"remove", [](VectorDatabase& db) { ASSERT_OK(db.remove(2)); }, true},
      {"compact", [](VectorDatabase& db) { ASSERT_OK(db.compact()); }, true},
  };
  for (const auto& [what, use, writes] : cases) {
    // Time stamps must be able to differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto before = files_and_times(dir);
    {
      // The writer is destroyed at the closing brace before the comparison, so anything written on
      // close or destruction counts.
      ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
      use(db);
    }
    // Cases run in order on the same directory, so each one is compared with the state the
    // previous case left.
    EXPECT_EQ(files_and_times(dir) != before, writes) << what;
  }
}

}  // namespace
}  // namespace zel
