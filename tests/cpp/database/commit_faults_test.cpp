// Every step of a commit, as the file-system seam counts them: a writer
// killed at each step, a step failing at each, and a disk that fills up at
// each size. The last commit always stays whole, every record keeps its own
// text, and the next writer completes the work.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "test_util.hpp"
#include "zel/database.hpp"
#include "zel/file_system.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Wide enough that the vectors file reserves more blocks during the change.
constexpr std::uint32_t DIM = 256;

Metadata record(int key) {
  Metadata md;
  md.type = DocumentType::Journal;
  md.source_file = "s" + std::to_string(key);
  return md;
}

// A record's text names its record and says which version wrote it.
std::string text_of(int key, std::string_view version) {
  return "note s" + std::to_string(key) + " " + std::string(version) + " gold";
}

std::vector<float> rows(std::size_t n, int first) {
  std::vector<float> out(n * DIM);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>((first * 31 + static_cast<int>(i)) % 97);
  return out;
}

Result<void> add(VectorDatabase& db, int first, int count, std::string_view version) {
  std::vector<Metadata> records;
  std::vector<std::string> texts;
  for (int k = first; k < first + count; ++k) {
    records.push_back(record(k));
    texts.push_back(text_of(k, version));
  }
  auto ids = db.add_vectors(rows(static_cast<std::size_t>(count), first), DIM, records, texts);
  if (!ids) return fail(std::move(ids).error());
  return {};
}

DatabaseConfig config_for(const fs::path& dir, std::shared_ptr<FileSystem> fs = nullptr) {
  DatabaseConfig c;
  c.path = dir;
  c.dimension = DIM;
  c.metric = DistanceMetric::L2;
  c.file_system = std::move(fs);
  return c;
}

// The commit before the change: s0..s39 with texts "a", the settings "v1".
void make_base(const fs::path& dir) {
  VectorDatabase db(config_for(dir));
  ASSERT_OK(db.init());
  ASSERT_OK(add(db, 0, 40, "a"));
  ASSERT_OK(db.set_user_file("settings", "v1"));
  ASSERT_OK(db.sync());
}

// The change under test: drops s0..s4, gives s5 a new text, adds s40..s339
// (the vectors file reserves more blocks, the texts file is appended to,
// the metadata file rewritten) and new settings; then commits. Stops at the
// first failure and returns it; run again, it does what is left.
Result<void> change(VectorDatabase& db) {
  bool added = false;
  for (const auto& md : db.find_by_type(DocumentType::Journal)) {
    const int key = std::stoi(md.source_file.substr(1));
    if (key < 5) ZEL_TRY(db.remove(md.id));
    if (key == 5) ZEL_TRY(db.set_texts(std::vector{md.id}, std::vector<std::string>{text_of(5, "b")}));
    added = added || key == 40;
  }
  if (!added) ZEL_TRY(add(db, 40, 300, "b"));
  ZEL_TRY(db.set_user_file("settings", "v2"));
  return db.sync();
}

// What a reader finds: "a" (the commit before), "b" (the change whole),
// or a description of what is wrong.
std::string state_of(const fs::path& dir) {
  auto opened = open_database(dir, true);
  if (!opened) return "cannot open: " + opened.error().message;
  const VectorDatabase& db = *opened;
  std::set<int> keys;
  std::string text5;
  for (const auto& md : db.find_by_type(DocumentType::Journal)) {
    const int key = std::stoi(md.source_file.substr(1));
    keys.insert(key);
    const auto text = db.text(md.id);
    if (!text || !text->starts_with("note " + md.source_file + " ")) return "record " + md.source_file + " lost its text";
    if (key == 5) text5 = *text;
  }
  if (db.words_stats().texts != keys.size()) return "texts of records that are gone";
  const auto settings = db.user_file("settings");
  const bool is_a = keys.size() == 40 && *keys.begin() == 0 && text5 == text_of(5, "a") && settings == "v1";
  const bool is_b = keys.size() == 335 && *keys.begin() == 5 && *keys.rbegin() == 339 && text5 == text_of(5, "b") &&
                    settings == "v2";
  if (db.search_words("gold", 1000).size() != keys.size()) return "words out of step with the texts";
  return is_a ? "a" : is_b ? "b" : "mixed: " + std::to_string(keys.size()) + " records, settings " + settings.value_or("none");
}

// Steps the change takes from opening the writer to the end of its commit.
std::uint64_t steps_of_change(const fs::path& base) {
  TempDir copy;
  fs::copy(base, copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  auto counter = std::make_shared<FaultInjector>(FaultInjector::Plan{});
  VectorDatabase db(config_for(copy.path(), counter));
  EXPECT_OK(db.init());
  EXPECT_OK(change(db));
  return counter->steps();
}

class CommitFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    make_base(base_.path());
    steps_ = steps_of_change(base_.path());
    ASSERT_GT(steps_, 10u);
  }
  // A fresh copy of the base commit.
  void copy_base(const fs::path& to) const {
    fs::copy(base_.path(), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  TempDir base_;
  std::uint64_t steps_ = 0;
};

TEST_F(CommitFaults, AWriterKilledAtAnyStepLeavesOneWholeCommitAndTheNextWriterCompletes) {
  std::map<std::string, int> outcomes;
  for (std::uint64_t step = 1; step <= steps_; ++step) {
    TempDir dir;
    copy_base(dir.path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FaultInjector::Plan plan;
      plan.exit_at = step;
      VectorDatabase db(config_for(dir.path(), std::make_shared<FaultInjector>(plan)));
      if (!db.init() || !change(db)) ::_exit(3);
      ::_exit(0);  // the kill came after every step
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "step " << step;
    ASSERT_EQ(WEXITSTATUS(status), 137) << "step " << step << " was not reached";
    const std::string after_kill = state_of(dir.path());
    ASSERT_TRUE(after_kill == "a" || after_kill == "b") << "killed at step " << step << ": " << after_kill;
    ++outcomes[after_kill];
    {
      // The next writer recovers, then does what was left.
      VectorDatabase db(config_for(dir.path()));
      ASSERT_OK(db.init());
      EXPECT_EQ(state_of(dir.path()), after_kill) << "step " << step;
      if (after_kill == "a") ASSERT_OK(change(db));
    }
    ASSERT_EQ(state_of(dir.path()), "b") << "step " << step;
    // Nothing of the killed commit is left behind.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".pending") || name.find(".tmp.") != std::string::npos) << name;
    }
  }
  EXPECT_GT(outcomes["a"], 0);
  EXPECT_GT(outcomes["b"], 0);
}

TEST_F(CommitFaults, AStepThatFailsLeavesEveryRecordWithItsTextAndARetryCompletes) {
  for (std::uint64_t step = 1; step <= steps_; ++step) {
    TempDir dir;
    copy_base(dir.path());
    FaultInjector::Plan plan;
    plan.fail_at = step;
    auto faults = std::make_shared<FaultInjector>(plan);
    {
      VectorDatabase db(config_for(dir.path(), faults));
      if (!db.init()) continue;  // the step belonged to opening: nothing was written
      (void)change(db);
      const std::string now = state_of(dir.path());
      EXPECT_TRUE(now == "a" || now == "b") << "failed at step " << step << ": " << now;
      // The failing step is past: committing again goes through.
      const auto retried = db.sync();
      ASSERT_TRUE(retried) << "step " << step << ": " << retried.error().message;
    }
    const std::string last = state_of(dir.path());
    EXPECT_FALSE(last.starts_with("cannot") || last.find("text") != std::string::npos) << last;
  }
}

TEST_F(CommitFaults, AFullDiskFailsCleanlySaysSoAndTheNextCommitCompletesOnceThereIsRoom) {
  std::uint64_t written = 0;
  {
    TempDir copy;
    copy_base(copy.path());
    FaultInjector::Plan unlimited;
    unlimited.space = std::uint64_t{1} << 40;
    auto counter = std::make_shared<FaultInjector>(unlimited);
    VectorDatabase db(config_for(copy.path(), counter));
    ASSERT_OK(db.init());
    ASSERT_OK(change(db));
    for (const auto& line : counter->journal()) written += std::stoull(line.substr(line.rfind(' ') + 1));
  }
  for (const std::uint64_t room : {std::uint64_t{0}, written / 50, written / 8, written / 3, written / 2,
                                   written * 9 / 10, written - 1}) {
    TempDir dir;
    copy_base(dir.path());
    FaultInjector::Plan plan;
    plan.space = room;
    auto disk = std::make_shared<FaultInjector>(plan);
    VectorDatabase db(config_for(dir.path(), disk));
    ASSERT_OK(db.init());
    const auto changed = change(db);
    ASSERT_FALSE(changed) << room;
    EXPECT_EQ(changed.error().code, ErrorCode::NoSpace) << changed.error().message;
    EXPECT_NE(changed.error().message.find(std::strerror(ENOSPC)), std::string::npos) << changed.error().message;
    EXPECT_NE(changed.error().message.find(dir.path().string()), std::string::npos) << changed.error().message;
    EXPECT_EQ(state_of(dir.path()), "a") << room;
    disk->set_plan(FaultInjector::Plan{});
    const auto retried = change(db);
    ASSERT_TRUE(retried) << room << ": " << retried.error().message;
    ASSERT_OK(db.close());
    EXPECT_EQ(state_of(dir.path()), "b") << room;
  }
}

}  // namespace
}  // namespace zel
