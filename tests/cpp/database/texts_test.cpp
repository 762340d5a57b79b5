// Records' texts and the words over them, kept in the database's commit:
// stored and removed with their records, found by their words, read by a
// reader from the same commit as the records, checked on open, and brought
// in from the layout an archive kept them in before.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "database/text_store.hpp"
#include "database_config.hpp"
#include "test_util.hpp"
#include "zel/bm25_engine.hpp"
#include "zel/database.hpp"
#include "zel/file_system.hpp"

namespace zel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Four components per row; rows() and every add in this file use it.
constexpr std::uint32_t DIM = 4;

// Fills n rows with seed + (i % 7), so rows(1) is {1, 2, 3, 4}. The vectors barely differ; the
// texts tell the records apart.
std::vector<float> rows(std::size_t n, float seed = 1.0f) {
  std::vector<float> out(n * DIM);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = seed + static_cast<float>(i % 7);
  return out;
}

// Sorting the hit ids lets tests compare sets regardless of BM25 ranking order.
std::vector<std::uint64_t> ids_of(const std::vector<hybrid::BM25Result>& hits) {
  std::vector<std::uint64_t> out;
  for (const auto& h : hits) out.push_back(h.id);
  std::sort(out.begin(), out.end());
  return out;
}

// Used both to create a database and to reopen an existing one for writing. An injected FileSystem
// replaces the default, which the slow-commit test uses.
VectorDatabase open_writer(const fs::path& dir, std::shared_ptr<FileSystem> fs = nullptr) {
  DatabaseConfig config = testing::l2_database(dir, DIM);
  config.file_system = std::move(fs);
  VectorDatabase db(config);
  EXPECT_OK(db.init());
  return db;
}

// The has_value check comes before the dereference so a failed open reports its message.
VectorDatabase open_reader(const fs::path& dir) {
  auto opened = open_database(dir, true);
  EXPECT_TRUE(opened.has_value()) << opened.error().message;
  return std::move(*opened);
}

TEST(DatabaseTexts, StoredWithTheirRecordsFoundByWordsAndReadBackFromTheCommit) {
  TempDir dir;
  std::vector<std::uint64_t> ids;
  {
    VectorDatabase db = open_writer(dir.path());
    const std::vector<std::string> texts = {"gold rallied on soft payrolls", "silver lagged gold",
                                            "   ", "the of and"};
    // "   " and "the of and" hold no word the index keeps. That gives 4 texts but 2 indexed, and
    // "the of" finds nothing.
    ASSERT_OK_AND_ASSIGN(ids, db.add_vectors(rows(4), DIM, {}, texts));
    EXPECT_EQ(ids_of(db.search_words("gold", 10)), (std::vector{ids[0], ids[1]}));
    // Texts without a word to index are kept, and found by no search.
    EXPECT_EQ(db.text(ids[2]), "   ");
    EXPECT_EQ(db.words_stats().texts, 4u);
    EXPECT_EQ(db.words_stats().indexed, 2u);
    EXPECT_TRUE(db.search_words("the of", 10).empty());
    const std::vector<std::uint64_t> among = {ids[1]};
    // The among list limits the search to ids[1], although ids[0] also holds "gold".
    EXPECT_EQ(ids_of(db.search_words("gold", 10, among)), std::vector{ids[1]});
    ASSERT_OK(db.remove(ids[0]));
    EXPECT_FALSE(db.text(ids[0]));
    // Replacing a text reindexes it: after reopening, "gold" finds nothing and "rallied" finds
    // only ids[1].
    ASSERT_OK(db.set_texts(std::vector{ids[1]}, std::vector<std::string>{"silver rallied"}));
    ASSERT_OK(db.sync());
    // A record without a text, beside them.
    ASSERT_OK(db.add_vector(VectorView(rows(1).data(), DIM), Metadata{}));
  }
  // A writer and a reader must both read the same committed texts and words.
  for (const bool read_only : {false, true}) {
    VectorDatabase db = read_only ? open_reader(dir.path()) : open_writer(dir.path());
    EXPECT_FALSE(db.text(ids[0]));
    EXPECT_EQ(db.text(ids[1]), "silver rallied");
    EXPECT_TRUE(db.search_words("gold", 10).empty());
    EXPECT_EQ(ids_of(db.search_words("rallied", 10)), std::vector{ids[1]});
    EXPECT_EQ(db.text(ids[3]), "the of and");
  }
  // A batch whose texts do not match its rows stores nothing.
  VectorDatabase db = open_writer(dir.path());
  const auto before = db.size();
  // Two rows with one text fail with InvalidArgument, and a text for the absent id 999 fails with
  // NotFound; neither changes the size.
  EXPECT_EQ(db.add_vectors(rows(2), DIM, {}, std::vector<std::string>{"one"}).error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(db.set_texts(std::vector<std::uint64_t>{999}, std::vector<std::string>{"x"}).error().code,
            ErrorCode::NotFound);
  EXPECT_EQ(db.size(), before);
}

TEST(DatabaseTexts, TheWordsAnalysisIsKeptWithTheTextsAndChangedOnlyWhenAsked) {
  TempDir dir;
  hybrid::BM25Config unicode;
  unicode.analyzer = hybrid::Analyzer::Unicode;
  {
    VectorDatabase db = open_writer(dir.path());
    // The analyzer is switched before any text is added, and the choice is stored with the texts.
    ASSERT_OK(db.reanalyse_words(unicode));
    ASSERT_OK(db.add_vectors(rows(2), DIM, {}, std::vector<std::string>{"yields at 3.85% in Zürich", "yields at 85"}));
  }
  // Opened with the default settings, it analyses as its texts file says.
  VectorDatabase db = open_writer(dir.path());
  EXPECT_EQ(db.words_stats().config.analyzer, hybrid::Analyzer::Unicode);
  // Under the Unicode analyzer, "3.85%" and the folded "zurich" each match record 1 only.
  EXPECT_EQ(ids_of(db.search_words("3.85%", 5)), std::vector<std::uint64_t>{1});
  EXPECT_EQ(ids_of(db.search_words("zurich", 5)), std::vector<std::uint64_t>{1});
  // Settings that would rank by NaN are refused before anything changes.
  for (const auto& [k1, b] : {std::pair{std::nanf(""), 0.75f}, std::pair{1.2f, 2.0f}, std::pair{-1.0f, 0.5f}}) {
    hybrid::BM25Config bad;
    bad.k1 = k1;
    bad.b = b;
    EXPECT_EQ(db.reanalyse_words(bad).error().code, ErrorCode::InvalidArgument);
  }
  EXPECT_EQ(db.words_stats().config.analyzer, hybrid::Analyzer::Unicode);
  // Default settings bring back Ascii. After the sync, readers see Ascii, and "85" matches both
  // records.
  ASSERT_OK(db.reanalyse_words(hybrid::BM25Config{}));
  ASSERT_OK(db.sync());
  EXPECT_EQ(open_reader(dir.path()).words_stats().config.analyzer, hybrid::Analyzer::Ascii);
  EXPECT_EQ(ids_of(open_reader(dir.path()).search_words("85", 5)), (std::vector<std::uint64_t>{1, 2}));
}

TEST(DatabaseTexts, APlainDatabaseWritesNoTextsFile) {
  TempDir dir;
  {
    VectorDatabase db = open_writer(dir.path());
    ASSERT_OK(db.add_vectors(rows(3), DIM, {}));
  }
  // A database given no texts creates no texts.bin and lists none in MANIFEST.
  EXPECT_FALSE(fs::exists(dir / "texts.bin"));
  EXPECT_EQ(testing::read_file(dir / "MANIFEST").find("texts.bin"), std::string::npos);
}

TEST(DatabaseTexts, UserFilesAreCommittedWithTheRestAndCheckedNames) {
  TempDir dir;
  {
    VectorDatabase db = open_writer(dir.path());
    ASSERT_OK(db.set_user_file("archive.json", "{\"v\": 1}"));
    // Rejected names include the empty name, the database's own files, separators and "..", the
    // .pending and .tmp suffixes, the older texts.bm25 and a 65-character name.
    for (const std::string& bad : std::vector<std::string>{"", "config.json", "texts.bin", "MANIFEST", "LOCK", "a/b",
                                                           "x.pending", "x.tmp", "../up", std::string(65, 'a'),
                                                           "texts.bm25"})
      EXPECT_EQ(db.set_user_file(bad, "x").error().code, ErrorCode::InvalidArgument) << bad;
    // Set, not yet committed: a reader does not see it.
    EXPECT_FALSE(open_reader(dir.path()).user_file("archive.json"));
    ASSERT_OK(db.sync());
    EXPECT_EQ(open_reader(dir.path()).user_file("archive.json"), "{\"v\": 1}");
    // Set but never synced; the reader after the scope still sees version 2, so closing the writer
    // commits it.
    ASSERT_OK(db.set_user_file("archive.json", "{\"v\": 2}"));
  }
  EXPECT_EQ(open_reader(dir.path()).user_file("archive.json"), "{\"v\": 2}");
  EXPECT_EQ(testing::read_file(dir / "archive.json"), "{\"v\": 2}");
}

// Readers opened again and again while a commit crawls, step by step: each
// reads one commit whole, every record with its own text, and none sees a
// text of another commit.
TEST(DatabaseTexts, AReaderDuringASlowCommitSeesRecordsAndTextsOfOneCommit) {
  TempDir dir;
  {
    VectorDatabase db = open_writer(dir.path());
    ASSERT_OK(db.add_vectors(rows(3), DIM, {}, std::vector<std::string>{"alpha one", "alpha two", "alpha three"}));
  }
  // With an empty plan the injector adds no delays, so the three changes below are made unhindered
  // before the plan is set.
  auto slow = std::make_shared<FaultInjector>(FaultInjector::Plan{});
  VectorDatabase db = open_writer(dir.path(), slow);
  ASSERT_OK(db.remove(1));
  ASSERT_OK(db.set_texts(std::vector<std::uint64_t>{2}, std::vector<std::string>{"beta two"}));
  ASSERT_OK(db.add_vectors(rows(2, 5.0f), DIM, {}, std::vector<std::string>{"beta four", "beta five"}));
  FaultInjector::Plan plan;
  // With this plan in place, the sync below is slowed by the injector's pauses, so readers open
  // while it runs.
  plan.pause_on = "*";
  plan.pause = std::chrono::milliseconds(25);
  slow->set_plan(plan);
  std::atomic<bool> done = false;
  std::thread writer([&] {
    EXPECT_OK(db.sync());
    done = true;
  });
  int old_seen = 0, new_seen = 0;
  while (!done) {
    VectorDatabase reader = open_reader(dir.path());
    // Record 1 having a text marks the old commit, since the new one removes it. Every other check
    // must match that same commit: the text count equals the records, id 2's text, and 0 or 3
    // "beta" hits.
    const bool old = reader.has_text(1);
    EXPECT_EQ(reader.words_stats().texts, reader.size());
    EXPECT_EQ(reader.text(2), old ? "alpha two" : "beta two");
    EXPECT_EQ(reader.search_words("beta", 10).size(), old ? 0u : 3u);
    (old ? old_seen : new_seen) += 1;
  }
  writer.join();
  // At least one reader must see the old commit; new_seen is not required, since the commit may
  // finish between reader opens.
  EXPECT_GT(old_seen, 0);
  VectorDatabase after = open_reader(dir.path());
  EXPECT_FALSE(after.has_text(1));
  EXPECT_EQ(after.search_words("beta", 10).size(), 3u);
}

TEST(DatabaseTexts, ADamagedTextsFileIsRefusedNamingIt) {
  TempDir dir;
  {
    VectorDatabase db = open_writer(dir.path());
    ASSERT_OK(db.add_vectors(rows(2), DIM, {}, std::vector<std::string>{"gold one", "gold two"}));
  }
  std::string bytes = testing::read_file(dir / "texts.bin");
  // Flipping bit 0x20 of a byte near the end keeps the size. Both read-only and writable opens
  // must fail with InvalidFormat and a message naming texts.bin.
  bytes[bytes.size() - 3] ^= 0x20;  // same size: only the checksum tells
  testing::write_file(dir / "texts.bin", bytes);
  const std::string want = msg::checksum_mismatch((dir / "texts.bin").string());
  for (const bool read_only : {true, false}) {
    auto opened = open_database(dir.path(), read_only);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, ErrorCode::InvalidFormat);
    EXPECT_EQ(opened.error().message, want);
  }
}

// 400 texts of over 4 KiB each, then 350 removed. The next commit must write texts.bin afresh, so
// it holds about the 50 live texts rather than all 400.
TEST(DatabaseTexts, RemovalsPastTheLiveTextsMakeTheNextCommitWriteTheFileAfresh) {
  TempDir dir;
  const std::string big(4096, 'w');
  std::vector<std::uint64_t> ids;
  {
    VectorDatabase db = open_writer(dir.path());
    std::vector<std::string> texts;
    for (int i = 0; i < 400; ++i) texts.push_back("word" + std::to_string(i) + " " + big);
    ASSERT_OK_AND_ASSIGN(ids, db.add_vectors(rows(400), DIM, {}, texts));
    ASSERT_OK(db.sync());
    for (std::size_t i = 0; i < 350; ++i) ASSERT_OK(db.remove(ids[i]));
    ASSERT_OK(db.sync());
    // Appended to after the rewrite, and committed again.
    ASSERT_OK(db.set_texts(std::vector{ids[399]}, std::vector<std::string>{"last one"}));
  }
  // The bound is the 50 survivors' padding plus 8 KiB of slack; a file still holding the removed
  // texts would be about eight times larger.
  EXPECT_LT(fs::file_size(dir / "texts.bin"), 50 * big.size() + 8192);
  VectorDatabase db = open_reader(dir.path());
  EXPECT_EQ(db.words_stats().texts, 50u);
  EXPECT_EQ(db.text(ids[399]), "last one");
  // Only ids[0] to ids[349] were removed, so "word360" must still find its record after the
  // rewrite.
  EXPECT_EQ(ids_of(db.search_words("word360", 5)), std::vector{ids[360]});
}

TEST(DatabaseTexts, TextsKeptBesideTheDatabaseByAnOlderArchiveAreBroughtIn) {
  TempDir dir;
  std::vector<std::uint64_t> ids;
  {
    VectorDatabase db = open_writer(dir.path());
    ASSERT_OK_AND_ASSIGN(ids, db.add_vectors(rows(3), DIM, {}));
  }
  // The older layout: a BM25 engine file of the texts, one id no record
  // holds (its record was never committed) and one record without a text.
  hybrid::BM25Engine engine;
  ASSERT_OK(engine.add_document(ids[0], "copper rose"));
  ASSERT_OK(engine.add_document(ids[1], "copper fell"));
  // Id 999 was never given to a record; bringing the texts in must drop it.
  ASSERT_OK(engine.add_document(999, "never committed"));
  ASSERT_OK(engine.save((dir / "texts.bm25").string()));
  // texts.json is the other file of the older layout; the writer's commit must retire both.
  testing::write_file(dir / "texts.json", "{}");
  {
    // A reader uses the older files in place: it finds the copper texts and ignores 999 and the
    // record without a text.
    VectorDatabase reader = open_reader(dir.path());
    EXPECT_EQ(ids_of(reader.search_words("copper", 5)), (std::vector{ids[0], ids[1]}));
    EXPECT_FALSE(reader.has_text(999));
    EXPECT_FALSE(reader.has_text(ids[2]));
  }
  {
    // A writer's first commit takes them in and retires the old files.
    VectorDatabase writer = open_writer(dir.path());
    // An opened writer with no changes still commits, writing texts.bin and removing the older
    // files.
    ASSERT_OK(writer.sync());
  }
  EXPECT_FALSE(fs::exists(dir / "texts.bm25"));
  EXPECT_FALSE(fs::exists(dir / "texts.json"));
  EXPECT_NE(testing::read_file(dir / "MANIFEST").find("texts.bin"), std::string::npos);
  EXPECT_EQ(open_reader(dir.path()).text(ids[1]), "copper fell");
}

TEST(TextStoreFile, HostileBytesFailAsDamageNeverAsACrash) {
  TempDir dir;
  detail::TextStore store;
  ASSERT_OK(store.open_for_writing(dir / "texts.bin", std::nullopt, nullptr));
  ASSERT_OK(store.put(std::vector<std::uint64_t>{7, 8}, std::vector<std::string>{"a b c", "d e f"}));
  bool rewritten = false;
  // prepare_commit returns the size and checksum of what it wrote. texts.bin must then have that
  // size before it is loaded with that digest.
  ASSERT_OK_AND_ASSIGN(const io::FileDigest digest, store.prepare_commit(dir / "texts.bin.pending", &rewritten));
  const std::string bytes = testing::read_file(dir / "texts.bin");
  ASSERT_EQ(bytes.size(), digest.size);
  ASSERT_OK(detail::TextStore::load(bytes, digest, false, dir / "texts.bin"));
  // Every cut, and a length past the end: damaged, whatever the checksum says.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    const std::string part = bytes.substr(0, cut);
    // Each prefix gets its own correct digest, so the checksum passes and the parser itself must
    // catch the truncation.
    const io::FileDigest d{part.size(), checksum::xxh3_64(part)};
    auto loaded = detail::TextStore::load(part, d, false, dir / "texts.bin");
    if (loaded) {
      EXPECT_LE(loaded->size(), 2u);
    } else {
      EXPECT_EQ(loaded.error().code, ErrorCode::InvalidFormat);
    }
  }
  std::string longer = bytes;
  // The checksum is recomputed after the edit, so load must find the length running past the end
  // and report the damaged-texts message with the path it was given.
  longer[28 + 1 + 8] = '\xff';  // the first text's length
  EXPECT_EQ(detail::TextStore::load(longer, {longer.size(), checksum::xxh3_64(longer)}, false, dir / "t").error().message,
            msg::damaged_texts_file((dir / "t").string()));
}

}  // namespace
}  // namespace zel
