// One writer and any readers per directory, read-only opening, commits cut
// short, damaged files and a full file system.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "database/database_config.hpp"
#include "storage/vector_store.hpp"
#include "test_util.hpp"
#include "zel/database.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Width of every test vector; vector_for fills exactly this many floats and the tmpfs and damage
// tests build databases of this dimension.
constexpr std::uint32_t DIM = 8;

// Every file of a directory tree with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    files[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
  }
  return files;
}

// Deterministic vector for a seed: component i is ((seed*7919 + i*104729) mod 1000) / 100, so each
// value lies in [0, 9.99]; for seed 1, component 0 is 919 → 9.19 and component 1 is 112648 mod
// 1000 = 648 → 6.48.
Vector vector_for(std::uint64_t seed) {
  Vector v(DIM);
  for (std::uint32_t i = 0; i < DIM; ++i) v.data[i] = static_cast<float>((seed * 7919 + i * 104729) % 1000) / 100.0f;
  return v;
}

// Deterministic metadata for a seed: type cycles through 11 values, the day part of the date runs
// from 10 to 28, and source_file and gold_price carry the seed itself, which later checks such as
// "notes/100.md" rely on.
Metadata record_for(std::uint64_t seed) {
  Metadata md;
  md.type = static_cast<DocumentType>(seed % 11);
  md.date = "2024-02-" + std::to_string(10 + seed % 19);
  md.source_file = "notes/" + std::to_string(seed) + ".md";
  md.gold_price = 2000.5f + static_cast<float>(seed);
  return md;
}

DatabaseConfig config_for(const fs::path& dir, StorageLayout layout = StorageLayout::VectorsFile) {
  return testing::l2_database(dir, DIM, layout);
}

// A committed database with adds, removes and updates behind it.
void make_database(const fs::path& dir, int items = 30, StorageLayout layout = StorageLayout::VectorsFile) {
  // Adds `items` records, removes one and rewrites another's metadata, then closes so all of it is
  // committed; with the default 30 items the database holds 29 records, the size the tests below
  // expect.
  VectorDatabase db(config_for(dir, layout));
  ASSERT_OK(db.init());
  for (int i = 1; i <= items; ++i) ASSERT_OK(db.add_vector(vector_for(i), record_for(i)));
  ASSERT_OK(db.remove(3));
  Metadata md = record_for(5);
  md.bias = "bullish";
  ASSERT_OK(db.update_metadata(5, md));
  ASSERT_OK(db.close());
}

// What a database answers, as one comparable text: size, every record with
// its vector, one query.
std::string contents(VectorDatabase& db, std::uint64_t highest_id) {
  std::ostringstream out;
  out << db.size() << "\n";
  for (std::uint64_t id = 0; id <= highest_id + 1; ++id) {
    const auto md = db.get_metadata(id);
    const auto v = db.get_vector(id);
    if (!md && !v) continue;
    out << id << " " << (md ? metadata_to_json(*md) : "-") << " ";
    if (v) {
      for (const float x : v->data) out << x << ",";
    }
    out << "\n";
  }
  // The fixed query (vector of seed 7, five nearest) adds the index's answer to the text, so two
  // databases with equal records but a differing index still compare unequal.
  QueryOptions o;
  o.k = 5;
  if (auto hits = db.query_vector(vector_for(7), o)) {
    for (const auto& h : *hits) out << h.id << ":" << h.distance << " ";
  }
  return out.str();
}

// ---- One writer -------------------------------------------------------------

TEST(DatabaseLockTest, OneWriterAndAnyReadersInOneProcess) {
  TempDir tmp;
  const fs::path dir = tmp / "db";
  make_database(dir);

  // In one process a second writable open fails with IoError and the in-process message, both
  // through open_database and through init() on a fresh object.
  ASSERT_OK_AND_ASSIGN(auto writer, open_database(dir));
  ASSERT_ERROR(open_database(dir), ErrorCode::IoError, msg::DATABASE_OPEN_IN_THIS_PROCESS);
  VectorDatabase second(config_for(dir));
  ASSERT_ERROR(second.init(), ErrorCode::IoError, msg::DATABASE_OPEN_IN_THIS_PROCESS);
  EXPECT_FALSE(second.is_ready());
  // Readers open beside the writer and keep the commit they opened.
  ASSERT_OK_AND_ASSIGN(auto reader, open_database(dir, true));
  ASSERT_OK_AND_ASSIGN(const auto id, writer.add_vector(vector_for(100), record_for(100)));
  // refresh() reports whether a newer commit was picked up; an uncommitted add does not count.
  ASSERT_OK_AND_ASSIGN(bool moved, reader.refresh());
  EXPECT_FALSE(moved) << "an add is no commit";
  ASSERT_OK(writer.sync());
  // After the writer's sync the reader still shows its old commit (29 records) until it refreshes.
  EXPECT_EQ(reader.size(), 29u);
  EXPECT_FALSE(reader.get_metadata(id).has_value());
  ASSERT_OK_AND_ASSIGN(moved, reader.refresh());
  EXPECT_TRUE(moved);
  EXPECT_EQ(reader.size(), 30u);
  EXPECT_EQ(reader.get_metadata(id)->source_file, "notes/100.md");
  EXPECT_EQ(reader.get_vector(id)->data, vector_for(100).data);
  ASSERT_OK_AND_ASSIGN(moved, reader.refresh());
  EXPECT_FALSE(moved);
  ASSERT_OK_AND_ASSIGN(moved, writer.refresh());
  EXPECT_FALSE(moved) << "a writer holds the newest commit";

  // Moving the database moves its lock; closing releases it.
  VectorDatabase moved_writer = std::move(writer);
  ASSERT_ERROR(open_database(dir), ErrorCode::IoError, msg::DATABASE_OPEN_IN_THIS_PROCESS);
  ASSERT_OK(moved_writer.close());
  EXPECT_FALSE(moved_writer.is_ready());
  ASSERT_OK(moved_writer.close());  // closing twice does nothing
  ASSERT_ERROR(moved_writer.add_vector(vector_for(1), record_for(1)), ErrorCode::IoError,
               msg::DATABASE_NOT_INITIALIZED);
  ASSERT_ERROR(moved_writer.refresh(), ErrorCode::IoError, msg::DATABASE_NOT_INITIALIZED);

  // A second writer may wait for the lock: it gets it once the first closes,
  // or the same error once the wait is over.
  OpenOptions waiting;
  // lock_timeout_ms makes the open retry for that long instead of failing at once.
  waiting.lock_timeout_ms = 5000;
  ASSERT_OK_AND_ASSIGN(auto first, open_database(dir));
  // The thread closes the first writer after 100 ms, well inside the 5000 ms wait, so the waiting
  // open is expected to succeed; the thread is joined before `next` is checked.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_OK(first.close());
  });
  auto next = open_database(dir, waiting);
  closer.join();
  ASSERT_OK(next);
  // With `next` still holding the lock, a 50 ms wait must fail, and only after at least 50 ms have
  // passed.
  waiting.lock_timeout_ms = 50;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_ERROR(open_database(dir, waiting), ErrorCode::IoError, msg::DATABASE_OPEN_IN_THIS_PROCESS);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// Runs `body` in a child process that reports one line through a pipe and
// then waits for the parent to close `release` before it exits.
struct Child {
  pid_t pid = -1;
  int report = -1;
  int release = -1;

  // Must be called before any other Child method; the parent keeps only the read end of `up` and
  // the write end of `down`.
  static Child start(const std::function<std::string()>& body) {
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      // body() runs only in the child, after fork; its result becomes the single line line()
      // reads.
      std::string line = body() + "\n";
      if (::write(up[1], line.data(), line.size()) < 0) _exit(3);
      char byte;
      (void)::read(down[0], &byte, 1);
      // _exit skips static destructors, so anything open_result keeps is released only by the
      // process ending, never by a close.
      _exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    c.report = up[0];
    c.release = down[1];
    return c;
  }
  // Reads byte by byte up to the newline or end of file; a child that dies before writing yields
  // an empty string.
  std::string line() const {
    std::string out;
    char ch;
    while (::read(report, &ch, 1) == 1 && ch != '\n') out.push_back(ch);
    return out;
  }
  // Lets the child exit (closing its database as a process exit does) or
  // kills it.
  void finish(bool kill) {
    // With kill set the child dies by SIGKILL without running any cleanup; otherwise closing
    // `release` lets its blocked read return and it exits by itself.
    if (kill) ::kill(pid, SIGKILL);
    ::close(release);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(report);
  }
};

// Returns the error message on failure, or "open " plus the record count, the exact texts the
// cross-process test compares.
std::string open_result(const fs::path& dir, bool read_only) {
  auto db = open_database(dir, read_only);
  if (!db) return db.error().message;
  // Kept open until the process exits.
  static std::optional<VectorDatabase> held;
  held.emplace(std::move(*db));
  return "open " + std::to_string(held->size());
}

TEST(DatabaseLockTest, OneWriterAndAnyReadersAcrossProcesses) {
  TempDir tmp;
  const fs::path dir = tmp / "db";
  make_database(dir);

  Child writer = Child::start([&] { return open_result(dir, false); });
  ASSERT_EQ(writer.line(), "open 29");
  // Across processes the refusal differs from the in-process case: ErrorCode::Locked with
  // DATABASE_LOCKED.
  ASSERT_ERROR(open_database(dir), ErrorCode::Locked, msg::DATABASE_LOCKED);
  ASSERT_OK_AND_ASSIGN(auto reader, open_database(dir, true));
  EXPECT_EQ(reader.size(), 29u);
  // A killed writer leaves no lock behind.
  writer.finish(true);
  ASSERT_OK_AND_ASSIGN(auto mine, open_database(dir));
  ASSERT_OK(mine.add_vector(vector_for(200), record_for(200)));
  ASSERT_OK(mine.sync());
  Child other_reader = Child::start([&] { return open_result(dir, true); });
  EXPECT_EQ(other_reader.line(), "open 30") << "a reader in another process sees the last commit";
  Child second_writer = Child::start([&] { return open_result(dir, false); });
  // A second writer in another process reports the locked message through its line.
  EXPECT_EQ(second_writer.line(), msg::DATABASE_LOCKED);
  second_writer.finish(false);
  other_reader.finish(false);
  ASSERT_OK(mine.close());
  // The reader opened while the killed writer was alive refreshes to the commit made by `mine` and
  // sees 30 records.
  ASSERT_OK_AND_ASSIGN(const bool moved, reader.refresh());
  EXPECT_TRUE(moved);
  EXPECT_EQ(reader.size(), 30u);
}

// ---- Read-only opening --------------------------------------------------------

TEST(ReadOnlyTest, AnswersQueriesWritesNothingAndRefusesEveryWrite) {
  TempDir tmp;
  const fs::path dir = tmp / "db";
  make_database(dir);
  std::string expected;
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
    expected = contents(db, 40);
    // An add after the last commit: its line is in the metadata file.
    ASSERT_OK(db.add_vector(vector_for(77), record_for(77)));
    fs::copy(dir, tmp / "crashed", fs::copy_options::recursive);
  }
  // Byte-for-byte snapshot used to prove the read-only database leaves every file untouched.
  const auto before = snapshot(tmp / "crashed");
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(tmp / "crashed", true));
    EXPECT_EQ(contents(db, 40), expected) << "the uncommitted add is not visible";
    // A refused write must fail with IoError and exactly the read-only message, not any other
    // error.
    const auto read_only = [](const auto& r) {
      return !r.has_value() && r.error().code == ErrorCode::IoError && r.error().message == msg::DATABASE_READ_ONLY;
    };
    EXPECT_TRUE(read_only(db.add_vector(vector_for(1), record_for(1))));
    EXPECT_TRUE(read_only(db.update_metadata(1, record_for(1))));
    EXPECT_TRUE(read_only(db.remove(1)));
    EXPECT_TRUE(read_only(db.remove_by_date(record_for(1).date)));
    EXPECT_TRUE(read_only(db.sync()));
    EXPECT_TRUE(read_only(db.compact()));
    // optimize and export_training_data are allowed read-only; the export goes outside the
    // database directory so the snapshot check still applies.
    db.optimize();
    ASSERT_OK(db.export_training_data(tmp / "export.jsonl"));
    EXPECT_EQ(contents(db, 40), expected);
  }
  // Compared after the scope ends, so the check also covers whatever the database does when it is
  // released.
  EXPECT_EQ(snapshot(tmp / "crashed"), before) << "a read-only database writes nothing, not even on release";

  // Opened writable, the uncommitted add is dropped the same way.
  ASSERT_OK_AND_ASSIGN(auto db, open_database(tmp / "crashed"));
  EXPECT_EQ(contents(db, 40), expected);
}

// Mounts a tmpfs of `size` at `dir` for the life of the object; skips the
// test where mounting is refused.
class TmpfsMount {
 public:
  // Mounting usually needs privileges; a failed mount is only recorded, and callers skip the test
  // when mounted() is false.
  TmpfsMount(const fs::path& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~TmpfsMount() {
    // MNT_DETACH detaches the mount even if files under it are still open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool remount_read_only() {
    // Remounts the same tmpfs read-only in place, keeping the files already written to it.
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST(ReadOnlyTest, OpensOnReadOnlyMedia) {
  TempDir tmp;
  TmpfsMount mount(tmp / "media", "64m");
  if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  const fs::path dir = tmp / "media" / "db";
  make_database(dir);
  std::string expected;
  {
    // Opened writable and released before the remount, so `expected` matches what is on the tmpfs.
    ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
    expected = contents(db, 40);
  }
  ASSERT_TRUE(mount.remount_read_only());
  ASSERT_OK_AND_ASSIGN(auto db, open_database(dir, true));
  EXPECT_EQ(contents(db, 40), expected);
  // The writable open fails with an error instead of failing later.
  ASSERT_OK(db.close());
  // On read-only media the writable open must return an error; only that it fails is checked, not
  // which error.
  EXPECT_FALSE(open_database(dir).has_value());
}

// ---- Commits cut short --------------------------------------------------------

TEST(CommitTest, RecoveryFinishesACommitPastItsManifestAndDiscardsOneBefore) {
  TempDir tmp;
  const fs::path dir = tmp / "db";
  make_database(dir);
  std::string first, second;
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
    first = contents(db, 40);
  }
  // `one` holds the files of the first commit and `two` those of the second; cut_short combines
  // them below.
  const auto one = snapshot(dir);
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
    ASSERT_OK(db.remove(7));
    ASSERT_OK(db.add_vector(vector_for(50), record_for(50)));
    ASSERT_OK(db.close());
    ASSERT_OK_AND_ASSIGN(auto reopened, open_database(dir));
    second = contents(reopened, 40);
  }
  const auto two = snapshot(dir);
  ASSERT_NE(first, second);

  // Lays out a directory as the writer of commit two left it when killed:
  // the new files written beside the old ones, the manifest of `manifest`.
  const auto cut_short = [&](const fs::path& where, const std::map<std::string, std::string>& manifest) {
    // Directory entries in a snapshot are skipped by the loop below, so the models directory is
    // created first.
    fs::create_directories(where / "models");
    for (const auto& [name, bytes] : one) {
      if (bytes != "<dir>") write_file(where / name, bytes);
    }
    write_file(where / "index.hnsw.pending", two.at("index.hnsw"));
    write_file(where / "metadata.jsonl.pending", two.at("metadata.jsonl"));
    write_file(where / "MANIFEST", manifest.at("MANIFEST"));
  };

  // Manifest of commit two: the pending files are the committed state and must be read in place of
  // the old ones.
  cut_short(tmp / "after", two);
  const auto after = snapshot(tmp / "after");
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(tmp / "after", true));
    EXPECT_EQ(contents(db, 40), second) << "a reader reads the pending files";
  }
  // The read-only open left the pending files in place; only a writer completes the renames.
  EXPECT_EQ(snapshot(tmp / "after"), after);
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(tmp / "after"));
    EXPECT_EQ(contents(db, 40), second);
  }
  EXPECT_FALSE(fs::exists(tmp / "after" / "index.hnsw.pending")) << "the writer finished the renames";
  EXPECT_EQ(read_file(tmp / "after" / "index.hnsw"), two.at("index.hnsw"));

  // Manifest of commit one: the pending files belong to an unfinished commit and must be ignored.
  cut_short(tmp / "before", one);
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(tmp / "before", true));
    EXPECT_EQ(contents(db, 40), first);
  }
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(tmp / "before"));
    EXPECT_EQ(contents(db, 40), first);
  }
  EXPECT_FALSE(fs::exists(tmp / "before" / "metadata.jsonl.pending")) << "stale pending files are removed";
}

TEST(CommitTest, OnlyTheFilesOfACommitAreRenamedIntoPlace) {
  TempDir tmp;
  const fs::path dir = tmp / "db";
  make_database(dir);
  const std::string config = read_file(dir / "config.json");
  ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
  // Left by an attempt that never reached its manifest.
  write_file(dir / "config.json.pending", "{\"dimension\": 3}");
  ASSERT_OK(db.add_vector(vector_for(80), record_for(80)));
  ASSERT_OK(db.close());
  EXPECT_EQ(read_file(dir / "config.json"), config);
  ASSERT_OK_AND_ASSIGN(auto reopened, open_database(dir));
  // 29 committed records plus the one added here.
  EXPECT_EQ(reopened.size(), 30u);
  EXPECT_FALSE(fs::exists(dir / "config.json.pending"));
}

TEST(CommitTest, DirectoriesWithoutManifestStillOpenAndGainOneAtTheirFirstSync) {
  TempDir tmp;
  const fs::path dir = tmp / "db";
  make_database(dir);
  std::string expected;
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
    expected = contents(db, 40);
  }
  // As an older release left it: no manifest, no lock file, a record whose
  // vector never reached the index and a line cut short.
  fs::remove(dir / "MANIFEST");
  fs::remove(dir / "LOCK");
  std::string metadata = read_file(dir / "metadata.jsonl");
  // Record 99 gets metadata but no vector in the index, and the text after it is a line cut off
  // mid-field; both are expected to be dropped on open.
  metadata += metadata_to_json([] {
    Metadata md = record_for(99);
    md.id = 99;
    return md;
  }()) + "\n{\"id\":100,\"da";
  write_file(dir / "metadata.jsonl", metadata);
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(dir, true));
    EXPECT_EQ(contents(db, 40), expected);
    EXPECT_FALSE(db.get_metadata(99).has_value());
  }
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
    EXPECT_EQ(contents(db, 40), expected);
    ASSERT_OK_AND_ASSIGN(const auto id, db.add_vector(vector_for(60), record_for(60)));
    // The new id is 100 although record 99 was dropped, so ids of dropped records are not reused.
    EXPECT_EQ(id, 100u) << "above the id of the dropped record";
  }
  // The database released at the end of the scope above commits, and that commit writes a
  // MANIFEST.
  EXPECT_TRUE(fs::exists(dir / "MANIFEST"));
  ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
  EXPECT_EQ(db.size(), 30u);
  EXPECT_EQ(db.get_metadata(100)->source_file, "notes/60.md");

  // Without a manifest, records and no index at all cannot be reconciled.
  fs::create_directories(tmp / "no_index");
  write_file(tmp / "no_index" / "config.json", read_file(dir / "config.json"));
  write_file(tmp / "no_index" / "metadata.jsonl", read_file(dir / "metadata.jsonl"));
  ASSERT_ERROR(open_database(tmp / "no_index"), ErrorCode::IoError,
               msg::index_file_missing((tmp / "no_index" / "index.hnsw").string()));
}

TEST(CommitTest, CloseReportsAFailedSyncAndTheDestructorLogsIt) {
  TempDir tmp;
  const fs::path dir = tmp / "db";
  make_database(dir);
  ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
  ASSERT_OK(db.add_vector(vector_for(70), record_for(70)));
  // A directory that has gone away: every commit file fails to be created.
  fs::rename(dir, tmp / "moved");
  const auto r = db.close();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::IoError);
  EXPECT_TRUE(db.is_ready()) << "a failed close leaves the database open";
  ::testing::internal::CaptureStderr();
  { VectorDatabase dropped = std::move(db); }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to sync database " + dir.string()), std::string::npos) << log;
  ASSERT_OK_AND_ASSIGN(auto reopened, open_database(tmp / "moved"));
  // The pending add never reached disk, so the moved directory opens at its last commit, 29
  // records.
  EXPECT_EQ(reopened.size(), 29u) << "the last commit is whole";
}

// ---- Damaged files ------------------------------------------------------------

enum class Outcome { Identical, CleanError, NamedError, Changed, Crash, Hang };

// Opens `dir` in a child process (it may crash or hang) and compares what it
// answers with `expected`.
Outcome open_and_compare(const fs::path& dir, const std::string& file, const std::string& expected,
                         std::string& message) {
  int fds[2];
  if (::pipe(fds) != 0) return Outcome::Crash;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(20);
    std::string out;
    auto db = open_database(dir);
    if (!db) {
      // The report is one letter ("N" when the error names `file`, "E" otherwise, "I" or "C" after
      // a successful open) followed by the error message, if any.
      out = (db.error().message.find(file) != std::string::npos ? "N" : "E") + db.error().message;
    } else {
      out = contents(*db, 40) == expected ? "I" : "C";
    }
    (void)!::write(fds[1], out.data(), out.size());
    _exit(0);  // no sync: the damaged copy is left as it is
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  // Reads until end of file, which comes once the child exits, since the parent closed its own
  // write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Any signal other than SIGALRM counts as a crash.
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGALRM ? Outcome::Hang : Outcome::Crash;
  if (out.empty()) return Outcome::Crash;
  message = out.substr(1);
  switch (out[0]) {
    case 'I': return Outcome::Identical;
    case 'N': return Outcome::NamedError;
    // An error with an empty message counts as Changed, not as an error.
    case 'E': return message.empty() ? Outcome::Changed : Outcome::CleanError;
    default: return Outcome::Changed;
  }
}

// The damages tried on one file of `size` bytes.
std::vector<std::pair<std::string, std::function<void(std::string&)>>> damages(std::size_t size,
                                                                              const std::vector<std::size_t>& fields) {
  std::vector<std::pair<std::string, std::function<void(std::string&)>>> out;
  // Cut points: fixed small offsets, each sixteenth of the file and the last byte; points at or
  // past the end are dropped; for a 160-byte file the sixteenths are 10, 20, …, 150 and the last
  // cut is at 159.
  std::vector<std::size_t> cuts = {0, 1, 4, 8, 16, 24, 32, 40, 48, 64, 80, 96};
  for (std::size_t i = 1; i < 16; ++i) cuts.push_back(size * i / 16);
  cuts.push_back(size - 1);
  for (const auto at : cuts) {
    if (at < size) out.emplace_back("truncate " + std::to_string(at), [at](std::string& b) { b.resize(at); });
  }
  std::vector<std::size_t> flips;
  // Every one of the first 64 bytes is flipped, then 48 offsets spread evenly from 64 towards the
  // end; for a 160-byte file these are 64, 66, …, 158; for a file of 64 bytes or fewer they are
  // all 64 and are filtered out below.
  for (std::size_t i = 0; i < 64 && i < size; ++i) flips.push_back(i);
  for (std::size_t i = 0; i < 48; ++i) flips.push_back(64 + (size > 64 ? (size - 64) * i / 48 : 0));
  for (const auto at : flips) {
    // XOR with 0x5a changes several bits of one byte.
    if (at < size) out.emplace_back("flip " + std::to_string(at), [at](std::string& b) { b[at] ^= 0x5a; });
  }
  // Header fields (offset, width) set to their extremes.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::size_t at = fields[i], width = fields[i + 1];
    if (at + width > size) continue;
    for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}}) {
      out.emplace_back("field " + std::to_string(at) + "=" + std::to_string(value), [=](std::string& b) {
        // Copies the first `width` bytes of the 64-bit value as stored in memory.
        std::memcpy(b.data() + at, &value, width);
      });
    }
  }
  return out;
}

// Both storage layouts: with and without "vectors.bin".
class LayoutTest : public ::testing::TestWithParam<StorageLayout> {};
// Every TEST_P of LayoutTest runs once with vectors.bin and once without it.
INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, ::testing::Values(StorageLayout::VectorsFile, StorageLayout::IndexOnly));

TEST_P(LayoutTest, DamagedFilesEachOpenIdenticalOrFailClearly) {
  TempDir tmp;
  const fs::path pristine = tmp / "pristine";
  // The pristine directory is only copied, never opened for writing after this, so each case
  // starts from the same bytes.
  make_database(pristine, 30, GetParam());
  std::string expected;
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(pristine));
    expected = contents(db, 40);
  }
  const auto files = snapshot(pristine);
  // Header fields as (offset, width): the index file's counts, levels and
  // settings; the vectors file's dimension, count, capacity and high-water.
  const std::map<std::string, std::vector<std::size_t>> fields = {
      {"index.hnsw", {4, 4, 8, 4, 12, 8, 20, 1, 21, 8, 29, 8, 37, 8, 45, 8, 53, 8, 61, 4, 65, 8, 73, 8}},
      {"vectors.bin", {4, 4, 8, 4, 16, 8, 24, 8, 40, 8}},
  };
  std::vector<std::string> names = {"config.json", "index.hnsw", "metadata.jsonl", "MANIFEST"};
  if (GetParam() == StorageLayout::VectorsFile) names.push_back("vectors.bin");
  EXPECT_EQ(files.contains("vectors.bin"), GetParam() == StorageLayout::VectorsFile);
  std::map<Outcome, int> total;
  std::printf("%-16s %6s %10s %12s %10s %8s %6s %5s\n", "file", "tried", "identical", "clean error", "(naming)",
              "changed", "crash", "hang");
  int case_number = 0;
  for (const auto& name : names) {
    const std::string& bytes = files.at(name);
    // Header field damage is tried only for files listed in `fields`; every file also gets a
    // "missing" case with no damage function, which deletes the file.
    auto cases = damages(bytes.size(), fields.contains(name) ? fields.at(name) : std::vector<std::size_t>{});
    cases.emplace_back("missing", nullptr);
    std::map<Outcome, int> counts;
    for (const auto& [what, damage] : cases) {
      // Each case gets its own numbered copy, removed after the open; case_number therefore also
      // counts every case tried.
      const fs::path dir = tmp / ("case" + std::to_string(case_number++));
      fs::copy(pristine, dir, fs::copy_options::recursive);
      if (damage) {
        std::string damaged = bytes;
        damage(damaged);
        write_file(dir / name, damaged);
      } else {
        fs::remove(dir / name);
      }
      std::string message;
      // The full path of the damaged file is what an error message must contain to count as
      // NamedError.
      const Outcome outcome = open_and_compare(dir, (dir / name).string(), expected, message);
      ++counts[outcome];
      ++total[outcome];
      // Only opening with other data, crashing or hanging fail the test; opening identical or
      // returning an error both pass.
      EXPECT_NE(outcome, Outcome::Changed) << name << " " << what << ": opens with other data";
      EXPECT_NE(outcome, Outcome::Crash) << name << " " << what;
      EXPECT_NE(outcome, Outcome::Hang) << name << " " << what;
      fs::remove_all(dir);
    }
    // The printed "clean error" column counts both kinds of error, and "(naming)" counts the
    // subset that names the file.
    std::printf("%-16s %6zu %10d %12d %10d %8d %6d %5d\n", name.c_str(), cases.size(), counts[Outcome::Identical],
                counts[Outcome::CleanError] + counts[Outcome::NamedError], counts[Outcome::NamedError],
                counts[Outcome::Changed], counts[Outcome::Crash], counts[Outcome::Hang]);
  }
  std::printf("%-16s %6d %10d %12d %10d %8d %6d %5d\n", "all", case_number, total[Outcome::Identical],
              total[Outcome::CleanError] + total[Outcome::NamedError], total[Outcome::NamedError],
              total[Outcome::Changed], total[Outcome::Crash], total[Outcome::Hang]);
}

// ---- A full file system -------------------------------------------------------

TEST_P(LayoutTest, FullDiskWritesFailCleanlyAndTheLastCommitStaysWhole) {
  TempDir tmp;
  TmpfsMount mount(tmp / "small", "4m");
  if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";

  // A vectors file that cannot grow: the add fails, nothing is stored, and
  // the store keeps working (no SIGBUS from pages without blocks).
  {
    // 512 floats per vector take 2048 bytes, so 256 vectors fill 524288 bytes, the 512 KiB noted
    // below.
    VectorStoreConfig vc;
    vc.path = tmp / "small" / "store";
    vc.dimension = 512;
    vc.initial_capacity = 256;  // 512 KiB
    VectorStore store(vc);
    ASSERT_OK(store.init());
    // Room for less than the doubled file's new half.
    write_file(tmp / "small" / "filler", std::string(fs::space(tmp / "small").available - 256 * 1024, 'x'));
    Vector v(512);
    std::uint64_t added = 0;
    Result<void> r;
    while ((r = store.add(added + 1, v))) ++added;
    EXPECT_EQ(added, 256u) << "the file could not double";
    EXPECT_EQ(r.error().code, ErrorCode::NoSpace) << r.error().message;
    // The failed add stores nothing, and the last stored vector can still be read.
    EXPECT_FALSE(store.contains(added + 1));
    EXPECT_TRUE(store.get(added).has_value());
    fs::remove(tmp / "small" / "filler");
  }
  fs::remove_all(tmp / "small" / "store");

  const fs::path dir = tmp / "small" / "db";
  make_database(dir, 30, GetParam());
  std::string committed;
  {
    ASSERT_OK_AND_ASSIGN(auto db, open_database(dir));
    committed = contents(db, 200);
    // Leave a few KiB free, then write until everything fails.
    const auto free_space = fs::space(tmp / "small").available;
    // Leaves 24 KiB free, so adds and syncs in the loop start failing before all 120 succeed.
    write_file(tmp / "small" / "filler", std::string(free_space - 24 * 1024, 'x'));
    int added = 0, failed_adds = 0, failed_syncs = 0;
    for (int i = 0; i < 120; ++i) {
      if (db.add_vector(vector_for(100 + i), record_for(100 + i))) {
        ++added;
      } else {
        ++failed_adds;
      }
      // A sync after every tenth add (i = 9, 19, …, 119), twelve in all; `committed` moves only
      // when a sync succeeds.
      if (i % 10 == 9) {
        if (auto s = db.sync()) {
          committed = contents(db, 200);
        } else {
          ++failed_syncs;
          // Running out of space may surface as either NoSpace or IoError.
          EXPECT_TRUE(s.error().code == ErrorCode::NoSpace || s.error().code == ErrorCode::IoError)
              << s.error().message;
        }
      }
    }
    EXPECT_GT(failed_adds + failed_syncs, 0) << "the file system never filled up";
    ::testing::internal::CaptureStderr();
  }  // its last sync fails too and is logged
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_OK_AND_ASSIGN(auto db, open_database(dir, true));
  // Whatever failed afterwards, a read-only open must show exactly the last successful commit.
  EXPECT_EQ(contents(db, 200), committed) << "the last successful commit is what opens";
}

}  // namespace
}  // namespace zel
