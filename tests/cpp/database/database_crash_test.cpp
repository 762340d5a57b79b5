// A writer process is killed with SIGKILL at random moments while it adds,
// removes, updates and syncs; after every kill the database must open, keep
// each id unique and hold everything present at its last completed sync.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "test_util.hpp"
#include "zel/database.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t DIM = 8;

// Each stored vector is derived from a seed kept in its record, so a reader
// can tell whether an id still pairs the right vector with the right record.
Vector vector_for(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Vector v(DIM);
  for (auto& x : v.data) x = u(rng);
  return v;
}

Metadata record_for(std::uint64_t seed, std::string bias = "") {
  Metadata md;
  md.type = DocumentType::Journal;
  md.source_file = std::to_string(seed);
  md.date = "2024-01-" + std::to_string(10 + seed % 20);
  md.bias = std::move(bias);
  return md;
}

void write_line(int fd, const std::string& line) {
  // One write per line; a line cut by the kill has no line feed and is ignored.
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(9);
}

// The writer: runs until it is killed. Before each remove it logs "R id";
// after each successful sync it logs "S" and the live ids.
[[noreturn]] void run_writer(const fs::path& dir, const fs::path& log, std::uint64_t seed) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) _exit(2);
  auto opened = open_database(dir);
  if (!opened) _exit(3);
  VectorDatabase& db = *opened;
  std::vector<std::uint64_t> live;
  for (const auto& md : db.find_by_type(DocumentType::Journal)) {
    if (db.get_vector(md.id)) live.push_back(md.id);
  }
  std::mt19937_64 rng(seed);
  for (;;) {
    const auto roll = rng() % 100;
    const bool can_add = roll < (live.size() < 300 ? 55u : 30u);
    if (can_add) {
      const std::uint64_t s = rng();
      auto id = db.add_vector(vector_for(s), record_for(s));
      if (!id) _exit(4);
      live.push_back(*id);
    } else if (roll < 75 && !live.empty()) {
      const std::size_t at = rng() % live.size();
      const std::uint64_t id = live[at];
      std::string line = "R ";
      line.append(std::to_string(id)).push_back('\n');
      write_line(fd, line);
      if (!db.remove(id)) _exit(5);
      live[at] = live.back();
      live.pop_back();
    } else if (roll < 85 && !live.empty()) {
      const std::uint64_t id = live[rng() % live.size()];
      const auto md = db.get_metadata(id);
      if (!md) _exit(6);
      std::string bias = "b";
      bias.append(std::to_string(rng() % 9));
      if (!db.update_metadata(id, record_for(std::stoull(md->source_file), bias))) _exit(7);
    } else {
      if (!db.sync()) _exit(8);
      std::string line = "S";
      for (const auto id : live) line.append(" ").append(std::to_string(id));
      line.push_back('\n');
      write_line(fd, line);
    }
  }
}

// Applies one cycle's log to what must survive: the live ids of its last
// completed sync (or the previous expectation), less every id it started to
// remove afterwards.
void apply_log(const fs::path& log, std::set<std::uint64_t>& expected) {
  std::ifstream in(log);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  content.erase(content.rfind('\n') == std::string::npos ? 0 : content.rfind('\n') + 1);
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "S") expected.clear();
    for (std::uint64_t id; words >> id;) {
      if (kind == "S") expected.insert(id);
      if (kind == "R") expected.erase(id);
    }
  }
}

// Opens the database and checks it; returns what is wrong, empty when all is
// well. Runs in a child that exits without syncing, so the next writer
// starts from exactly what the killed one left.
std::string check_database(const fs::path& dir, const std::set<std::uint64_t>& expected) {
  auto opened = open_database(dir);
  if (!opened) return "open failed: " + opened.error().message;
  VectorDatabase& db = *opened;
  std::ostringstream problems;
  std::uint64_t indexed_with_record = 0;
  std::uint64_t highest = 0;
  for (const auto& md : db.find_by_type(DocumentType::Journal)) {
    highest = std::max(highest, md.id);
    const auto v = db.get_vector(md.id);
    if (!v) continue;
    ++indexed_with_record;
    if (v->data != vector_for(std::stoull(md.source_file)).data) problems << "id " << md.id << " pairs another vector; ";
  }
  if (indexed_with_record != db.size()) {
    problems << db.size() << " indexed ids but " << indexed_with_record << " with records; ";
  }
  for (const auto id : expected) {
    if (!db.get_vector(id) || !db.get_metadata(id)) problems << "synced id " << id << " lost; ";
    highest = std::max(highest, id);
  }
  auto fresh = db.add_vector(vector_for(1), record_for(1));
  if (!fresh) {
    problems << "fresh add failed: " << fresh.error().message << "; ";
  } else if (*fresh <= highest) {
    problems << "fresh id " << *fresh << " not above " << highest << "; ";
  }
  return problems.str();
}

// Both storage layouts: with and without "vectors.bin".
class DatabaseCrashTest : public ::testing::TestWithParam<StorageLayout> {};
INSTANTIATE_TEST_SUITE_P(Layouts, DatabaseCrashTest,
                         ::testing::Values(StorageLayout::VectorsFile, StorageLayout::IndexOnly));

TEST_P(DatabaseCrashTest, KilledWriterLeavesAnOpenableConsistentDatabase) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "db";
  {
    DatabaseConfig c;
    c.path = dir;
    c.dimension = DIM;
    c.metric = DistanceMetric::L2;
    c.storage_layout = GetParam();
    VectorDatabase db(c);
    ASSERT_OK(db.init());
  }
  std::mt19937_64 rng(20240101);
  std::set<std::uint64_t> expected;
  // A sync costs several fsyncs (tens of milliseconds), so the kills are
  // spread over a window that covers opening, adds and whole syncs.
  constexpr int KILLS = 30;
  for (int cycle = 0; cycle < KILLS; ++cycle) {
    const fs::path log = tmp / ("log-" + std::to_string(cycle));
    const std::uint64_t writer_seed = rng();
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) run_writer(dir, log, writer_seed);
    ::usleep(static_cast<useconds_t>(5000 + rng() % 150000));
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself with " << WEXITSTATUS(status) << " in cycle "
                                     << cycle;
    apply_log(log, expected);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t checker = ::fork();
    ASSERT_GE(checker, 0);
    if (checker == 0) {
      ::close(pipe_fds[0]);
      const std::string problems = check_database(dir, expected);
      write_line(pipe_fds[1], problems);
      _exit(problems.empty() ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    ASSERT_EQ(::waitpid(checker, &status, 0), checker);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cycle " << cycle << ": " << report;

    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos)
          << "stale " << entry.path() << " after cycle " << cycle;
    }
  }
  EXPECT_FALSE(expected.empty()) << "no sync completed in any cycle: the kills came too early";
}

// ---- Kills inside sync ---------------------------------------------------

// What a database holds: id -> (seed of its vector and record, bias).
using State = std::map<std::uint64_t, std::pair<std::uint64_t, std::string>>;

std::string format_state(const State& state) {
  std::string line = "C";
  for (const auto& [id, v] : state) {
    line.append(" ").append(std::to_string(id)).append(":").append(std::to_string(v.first)).append(":");
    line.append(v.second);
  }
  return line;
}

State parse_state(std::istringstream& words) {
  State state;
  for (std::string item; words >> item;) {
    const auto a = item.find(':');
    const auto b = item.find(':', a + 1);
    state[std::stoull(item.substr(0, a))] = {std::stoull(item.substr(a + 1, b - a - 1)), item.substr(b + 1)};
  }
  return state;
}

// Runs until killed: batches of adds, removes and updates, each followed by
// a sync. Before a sync it logs "C" and the state it commits and writes one
// byte to `notify`; after it, "S". Every id it is handed is logged as "A id".
[[noreturn]] void run_sync_writer(const fs::path& dir, const fs::path& log, int notify, std::uint64_t seed) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) _exit(2);
  auto opened = open_database(dir);
  if (!opened) _exit(3);
  VectorDatabase& db = *opened;
  State state;
  for (const auto& md : db.find_by_type(DocumentType::Journal)) state[md.id] = {std::stoull(md.source_file), md.bias};
  std::mt19937_64 rng(seed);
  for (;;) {
    const int ops = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < ops; ++i) {
      const auto roll = rng() % 100;
      if (roll < (state.size() < 200 ? 60u : 30u)) {
        const std::uint64_t s = rng() % 1000000;
        auto id = db.add_vector(vector_for(s), record_for(s));
        if (!id) _exit(4);
        write_line(fd, "A " + std::to_string(*id) + "\n");
        state[*id] = {s, ""};
      } else if (!state.empty()) {
        auto it = state.begin();
        std::advance(it, static_cast<long>(rng() % state.size()));
        if (roll < 80) {
          if (!db.remove(it->first)) _exit(5);
          state.erase(it);
        } else {
          const std::string bias = "b" + std::to_string(rng() % 9);
          if (!db.update_metadata(it->first, record_for(it->second.first, bias))) _exit(7);
          it->second.second = bias;
        }
      }
    }
    write_line(fd, format_state(state) + "\n");
    if (::write(notify, "s", 1) != 1) _exit(9);
    if (!db.sync()) _exit(8);
    write_line(fd, "S\n");
  }
}

// What the database holds, each record checked against its vector; what is
// wrong goes to `problems`.
State read_state(VectorDatabase& db, std::ostringstream& problems) {
  State state;
  for (const auto& md : db.find_by_type(DocumentType::Journal)) {
    const std::uint64_t seed = std::stoull(md.source_file);
    const auto v = db.get_vector(md.id);
    if (!v) {
      problems << "record " << md.id << " has no vector; ";
    } else if (v->data != vector_for(seed).data) {
      problems << "id " << md.id << " pairs another vector; ";
    }
    state[md.id] = {seed, md.bias};
  }
  if (db.size() != state.size()) problems << db.size() << " vectors but " << state.size() << " records; ";
  return state;
}

// After each kill the database must hold exactly the last completed commit
// or the one in progress (never a mix, never a record without its vector),
// and hand out only ids it never handed out before.
TEST_P(DatabaseCrashTest, KilledInsideSyncLeavesOneWholeCommit) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "db";
  {
    DatabaseConfig c;
    c.path = dir;
    c.dimension = DIM;
    c.metric = DistanceMetric::L2;
    c.storage_layout = GetParam();
    VectorDatabase db(c);
    ASSERT_OK(db.init());
  }
  std::mt19937_64 rng(977);
  State committed;               // what the database held when the round began
  std::uint64_t highest_id = 0;  // of every id ever handed out
  int inside_sync = 0, newer_commit = 0;
  // Two of three rounds kill the writer a random moment after it announced a
  // sync, within a window that follows how long syncs take here (a few
  // fsyncs); the others at a random moment of its run, opening included.
  std::uint64_t window_us = 20000;
  constexpr int ROUNDS = 210;
  for (int round = 0; round < ROUNDS; ++round) {
    const fs::path log = tmp / ("sync-log-" + std::to_string(round));
    int notify[2];
    ASSERT_EQ(::pipe(notify), 0);
    const std::uint64_t writer_seed = rng();
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(notify[0]);
      run_sync_writer(dir, log, notify[1], writer_seed);
    }
    ::close(notify[1]);
    if (round % 3 != 2) {
      // Wait for the 1st to 3rd announced sync, then kill within 20 ms.
      const int syncs = 1 + static_cast<int>(rng() % 3);
      char byte = 0;
      for (int i = 0; i < syncs; ++i) {
        pollfd p{notify[0], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the writer never synced in round " << round;
        ASSERT_EQ(::read(notify[0], &byte, 1), 1) << "the writer died in round " << round;
      }
      ::usleep(static_cast<useconds_t>(rng() % window_us));
    } else {
      ::usleep(static_cast<useconds_t>(rng() % 60000));
    }
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ::close(notify[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself with " << WEXITSTATUS(status) << " in round "
                                     << round;

    // The last completed commit, and the one in progress when the kill came.
    std::optional<State> in_progress;
    {
      std::ifstream in(log);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      content.erase(content.rfind('\n') == std::string::npos ? 0 : content.rfind('\n') + 1);
      std::istringstream lines(content);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "A") {
          std::uint64_t id = 0;
          words >> id;
          highest_id = std::max(highest_id, id);
        } else if (kind == "C") {
          in_progress = parse_state(words);
        } else if (kind == "S") {
          committed = *in_progress;
          in_progress.reset();
        }
      }
    }
    inside_sync += in_progress.has_value();
    if (round % 3 != 2) {
      window_us = in_progress ? std::min<std::uint64_t>(window_us * 5 / 4, 20000)
                              : std::max<std::uint64_t>(window_us / 2, 200);
    }

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t checker = ::fork();
    ASSERT_GE(checker, 0);
    if (checker == 0) {
      ::close(pipe_fds[0]);
      std::ostringstream problems;
      std::string verdict = "old";
      auto opened = open_database(dir);
      if (!opened) {
        problems << "open failed: " << opened.error().message;
      } else {
        const State got = read_state(*opened, problems);
        if (in_progress && got == *in_progress) {
          verdict = "new";
        } else if (got != committed) {
          problems << "holds neither the last commit (" << committed.size() << " ids) nor the one in progress ("
                   << got.size() << " ids held); ";
        }
        auto fresh = opened->add_vector(vector_for(1), record_for(1));
        if (!fresh) {
          problems << "fresh add failed: " << fresh.error().message << "; ";
        } else if (*fresh <= highest_id) {
          problems << "fresh id " << *fresh << " not above " << highest_id << "; ";
        } else {
          verdict += " " + std::to_string(*fresh);
        }
      }
      write_line(pipe_fds[1], problems.str().empty() ? verdict : "problem " + problems.str());
      _exit(0);  // the fresh add is never committed: the next writer drops it
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    ASSERT_EQ(::waitpid(checker, &status, 0), checker);
    ASSERT_TRUE(WIFEXITED(status) && !report.starts_with("problem")) << "round " << round << ": " << report;
    std::istringstream words(report);
    std::string verdict;
    std::uint64_t fresh = 0;
    words >> verdict >> fresh;
    highest_id = std::max(highest_id, fresh);
    if (verdict == "new") {
      committed = *in_progress;
      ++newer_commit;
    }
  }
  std::printf("%d rounds: %d kills inside sync, %d of them after the commit point\n", ROUNDS, inside_sync,
              newer_commit);
  EXPECT_GE(inside_sync, ROUNDS / 4) << "too few kills landed inside sync";
  EXPECT_FALSE(committed.empty());
}

}  // namespace
}  // namespace zel
