/*
 * Tests how the keyword extractor turns text into scored terms from frequency, first position and,
 * once trained, document frequency, and how configuration caps and filters the list. It also
 * covers the plain-text file that save writes and load reads back, including the loader's
 * tolerance for odd lines and its failures on bad headers, bad numbers and bad paths. by_term keys
 * results by term so checks need not depend on order.
 */
#include "zel/keyword_extractor.hpp"

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "test_util.hpp"

namespace zel::hybrid {
namespace {

using testing::TempDir;

std::map<std::string, Keyword> by_term(const std::vector<Keyword>& keywords) {
  std::map<std::string, Keyword> out;
  for (const Keyword& k : keywords) out[k.term] = k;
  return out;
}

TEST(KeywordExtractor, ScoresFrequencyAndPosition) {
  KeywordExtractor untrained;
  ASSERT_OK_AND_ASSIGN(auto rally, untrained.extract("Rally rally"));
  ASSERT_EQ(rally.size(), 1u);
  EXPECT_EQ(rally[0].term, "rally");
  EXPECT_EQ(rally[0].frequency, 2u);
  EXPECT_EQ(rally[0].positions, (std::vector<std::uint64_t>{0, 1}));
  // With the position weight on, a term scores frequency * (1 + 1/(1 + first position / 10));
  // rally appears twice from position 0, so 2 * 2 = 4.
  EXPECT_FLOAT_EQ(rally[0].score, 4.0f);

  // Positions count every token, stop words and one-byte tokens included.
  ASSERT_OK_AND_ASSIGN(auto late, untrained.extract("a b c d e f g h i j Gold x y z q FED fed"));
  const auto found = by_term(late);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at("gold").positions, (std::vector<std::uint64_t>{10}));
  // Gold first appears at position 10, giving 1 * (1 + 1/2) = 1.5; fed, twice from position 15,
  // gets 2.8 and so leads.
  EXPECT_FLOAT_EQ(found.at("gold").score, 1.5f);
  EXPECT_EQ(found.at("fed").frequency, 2u);
  EXPECT_FLOAT_EQ(found.at("fed").score, 2.0f * (1.0f + 1.0f / (1.0f + 15.0f / 10.0f)));
  EXPECT_EQ(late[0].term, "fed");  // best first
}

TEST(KeywordExtractor, TfIdfUsesTheTrainingCounts) {
  KeywordExtractor extractor;
  ASSERT_OK(extractor.train({"rally in gold", "silver fell, silver", "the dollar and gold"}));
  ASSERT_OK_AND_ASSIGN(auto keywords, extractor.extract("rally gold unseen"));
  const auto found = by_term(keywords);
  // rally: N = 3, df = 1, first token.
  EXPECT_NEAR(found.at("rally").score, 1.0f * (std::log(4.0f / 2.0f) + 1.0f) * 2.0f, 1e-6);
  EXPECT_NEAR(found.at("rally").score, 3.386f, 1e-3);
  // Gold is in two of three texts, giving ln(4/3) + 1, and sits at position 1 with weight 1 +
  // 1/1.1.
  EXPECT_FLOAT_EQ(found.at("gold").score, (std::log(4.0f / 3.0f) + 1.0f) * (1.0f + 1.0f / 1.1f));
  // A word absent from the table keeps its plain frequency.
  EXPECT_FLOAT_EQ(found.at("unseen").score, 1.0f + 1.0f / 1.2f);

  // Retraining replaces the table; a word in every text gets a factor of 1.
  ASSERT_OK(extractor.train({"rally", "rally rally"}));
  // N = 2 and rally counts once per text, so df = 2 and ln(3/3) + 1 = 1; the score is the position
  // weight alone, 1 * 2.
  ASSERT_OK_AND_ASSIGN(auto again, extractor.extract("rally"));
  EXPECT_FLOAT_EQ(again[0].score, 2.0f);
}

TEST(KeywordExtractor, ConfigurationLimitsTheList) {
  const std::string text = "the of a x gold silver silver copper";
  // Punctuation, stop words and one-byte tokens leave nothing, and a cap of 0 leaves nothing
  // either.
  ASSERT_OK_AND_ASSIGN(auto empty, KeywordExtractor().extract(" ,. the of a b"));
  EXPECT_TRUE(empty.empty());
  ASSERT_OK_AND_ASSIGN(auto none, KeywordExtractor({.max_keywords = 0}).extract(text));
  EXPECT_TRUE(none.empty());

  // With both weights off a score is the raw count: silver 2, gold and copper 1, while the, of, a
  // and x drop out.
  KeywordExtractor counts({.max_keywords = 10, .min_score = 0.1f, .use_tfidf = false,
                           .use_position_weight = false});
  ASSERT_OK_AND_ASSIGN(auto plain, counts.extract(text));
  const auto found = by_term(plain);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found.at("silver").score, 2.0f);
  EXPECT_EQ(found.at("gold").score, 1.0f);
  EXPECT_EQ(plain[0].term, "silver");

  KeywordExtractor strict({.max_keywords = 1, .min_score = 1.5f, .use_tfidf = false,
                           .use_position_weight = false});
  ASSERT_OK_AND_ASSIGN(auto top, strict.extract(text));
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].term, "silver");
}

TEST(KeywordExtractorFile, RoundTripAndLayout) {
  TempDir dir;
  const std::string path = (dir / "kw.txt").string();
  KeywordExtractor extractor({.max_keywords = 4, .min_score = 0.25f, .use_tfidf = true,
                              .use_position_weight = false});
  ASSERT_OK(extractor.train({"gold gold", "gold silver"}));
  ASSERT_OK(extractor.save(path));
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string file = text.str();
  // The file is a versioned header, one key=value line per setting with booleans as 1 or 0, then
  // term, tab, document count lines between markers; gold is in both training texts.
  EXPECT_TRUE(file.starts_with("KEYWORD_EXTRACTOR_V1\nmax_keywords=4\nmin_score=0.25\nuse_tfidf=1\n"
                               "use_position_weight=0\ntotal_documents=2\ntrained=1\n"
                               "DOCUMENT_FREQUENCY_START\n"))
      << file;
  EXPECT_NE(file.find("\ngold\t2\n"), std::string::npos);
  EXPECT_NE(file.find("\nsilver\t1\n"), std::string::npos);
  EXPECT_TRUE(file.ends_with("DOCUMENT_FREQUENCY_END\n"));

  // The reloaded copy must score trained and unseen words exactly as the original does.
  ASSERT_OK_AND_ASSIGN(KeywordExtractor back, KeywordExtractor::load(path));
  ASSERT_OK_AND_ASSIGN(auto want, extractor.extract("silver gold copper"));
  ASSERT_OK_AND_ASSIGN(auto got, back.extract("silver gold copper"));
  const auto a = by_term(want), b = by_term(got);
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [term, k] : a) EXPECT_EQ(b.at(term).score, k.score) << term;
}

TEST(KeywordExtractorFile, LoaderRulesAndBadFiles) {
  TempDir dir;
  const std::string path = (dir / "kw.txt").string();
  const auto write = [&](const std::string& content) { std::ofstream(path, std::ios::binary) << content; };

  // The file omits several settings, repeats rally, holds malformed lines and puts gold after the
  // end marker, yet loading succeeds and gold stays outside the table.
  write("KEYWORD_EXTRACTOR_V1\nuse_position_weight=true\ntotal_documents=3\ntrained=1\n"
        "DOCUMENT_FREQUENCY_START\nrally\t1\nbroken line\nrally 3\nsilver\t-x\n"
        "DOCUMENT_FREQUENCY_END\ngold\t1\n");
  ASSERT_OK_AND_ASSIGN(KeywordExtractor loaded, KeywordExtractor::load(path));
  ASSERT_OK_AND_ASSIGN(auto k, loaded.extract("rally gold"));
  const auto found = by_term(k);
  // "true" is not "1", so no position weight; the later rally line wins.
  EXPECT_FLOAT_EQ(found.at("rally").score, std::log(4.0f / 4.0f) + 1.0f);
  EXPECT_FLOAT_EQ(found.at("gold").score, 1.0f);

  // Only the exact V1 header is accepted; anything else, an empty file included, is InvalidData.
  for (const char* bad : {"", "KEYWORD_EXTRACTOR_V2\n", "BM25_ENGINE_V1\n"}) {
    write(bad);
    ASSERT_ERROR(KeywordExtractor::load(path), ErrorCode::InvalidData,
                 "Invalid keyword extractor file format");
  }
  // A non-numeric setting does not become an error result: load throws std::invalid_argument.
  for (const char* line : {"max_keywords=many", "min_score=low", "total_documents=x"}) {
    write(std::string("KEYWORD_EXTRACTOR_V1\n") + line + "\n");
    EXPECT_THROW((void)KeywordExtractor::load(path), std::invalid_argument) << line;
  }
  ASSERT_ERROR(KeywordExtractor::load((dir / "missing").string()), ErrorCode::IoError,
               "Failed to open file for reading: " + (dir / "missing").string());
  // A missing parent directory makes save fail to open with IoError.
  const std::string unwritable = (dir / "no" / "kw.txt").string();
  ASSERT_ERROR(KeywordExtractor().save(unwritable), ErrorCode::IoError,
               "Failed to open file for writing: " + unwritable);
}

}  // namespace
}  // namespace zel::hybrid
