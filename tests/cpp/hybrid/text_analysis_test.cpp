#include "zel/text_analysis.hpp"

#include <clocale>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "zel/bm25_engine.hpp"

namespace zel::hybrid {
namespace {

using Strings = std::vector<std::string>;

TEST(Tokenize, SplitsOnEveryByteOutsideTheTokenAlphabet) {
  const struct {
    std::string text;
    Strings tokens;
  } cases[] = {
      {"", {}},
      {" \t\n.,;!?", {}},
      {"Bull-market's rally", {"Bull-market", "s", "rally"}},
      {"-- -5 3.14 snake_case", {"--", "-5", "3", "14", "snake_case"}},
      {"caf\xc3\xa9 na\xefve", {"caf", "na", "ve"}},
      {"a/b\\c'd\re", {"a", "b", "c", "d", "e"}},
      {"gold gold  GOLD", {"gold", "gold", "GOLD"}},
      {std::string("x\0y", 3), {"x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(Tokenize, IgnoresTheProcessLocale) {
  // A single-byte locale may class 0xE9 as a letter; the tokenizer must not.
  const char* old = std::setlocale(LC_ALL, nullptr);
  const std::string saved = old ? old : "C";
  if (std::setlocale(LC_ALL, "fr_FR.ISO-8859-1") == nullptr &&
      std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
    GTEST_SKIP() << "no alternative locale installed";
  }
  EXPECT_EQ(tokenize("caf\xe9 ok"), (Strings{"caf", "ok"}));
  EXPECT_EQ(to_lower("\xc9T\xc9"), "\xc9t\xc9");
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(SimpleStem, AppliesAtMostOneRule) {
  const struct {
    const char* term;
    const char* stem;
  } cases[] = {
      {"running", "runn"}, {"tested", "test"},     {"stocks", "stock"},  {"class", "class"},
      {"news", "new"},     {"bus", "bus"},         {"sing", "s"},        {"feed", "fe"},
      {"analysis", "analysi"}, {"rallied", "ralli"}, {"RUNNING", "RUNNING"}, {"ing", "ing"},
      {"blessings", "blessing"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(simple_stem(c.term), c.stem) << c.term;
}

TEST(StopWords, ExactCaseSensitiveMembership) {
  for (const char* w : {"a", "an", "and", "are", "as", "at", "be", "but", "by", "for",
                        "from", "has", "have", "he", "in", "is", "it", "its", "of", "on",
                        "that", "the", "they", "this", "to", "was", "were", "will", "with"}) {
    EXPECT_TRUE(is_stop_word(w)) << w;
  }
  for (const char* w : {"The", "i", "not", "", "thee", "with "}) EXPECT_FALSE(is_stop_word(w)) << w;
}

TEST(Analyze, LengthAndStopWordTestsComeBeforeStemming) {
  BM25Config sensitive;
  sensitive.case_sensitive = true;
  BM25Config plain;
  plain.use_stemming = false;
  BM25Config long_terms;
  long_terms.min_term_length = 5;
  const struct {
    std::string text;
    BM25Config config;
    Strings terms;
  } cases[] = {
      {"", {}, {}},
      {"the a of, . it", {}, {}},
      {"Bull-market's rally", {}, {"bull-market", "rally"}},
      {"The Fed's rate analysed", {}, {"fed", "rate", "analys"}},
      {"The Fed's rate analysed", sensitive, {"The", "Fed", "rate", "analys"}},
      {"sing sing", {}, {"s", "s"}},
      {"Stocks rallied", plain, {"stocks", "rallied"}},
      {"gold is shining brightly", long_terms, {"shin", "brightly"}},
  };
  for (const auto& c : cases) EXPECT_EQ(analyze(c.text, c.config), c.terms) << c.text;
}

TEST(TermSpans, FindTheTokensThatAnalyseToTheTerms) {
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  const struct {
    std::string text;
    Strings terms;
    Spans want;
  } cases[] = {
      {"Gold rallied; GOLD rallies.", {"gold", "ralli"}, {{0, 4}, {5, 12}, {14, 18}}},
      {"The Fed's rates", {"fed", "rate"}, {{4, 7}, {10, 15}}},
      {"caf\xc3\xa9 gold", {"gold"}, {{6, 10}}},  // bytes from 0x80 up separate tokens
      {"the of", {"the"}, {}},                     // stop words never analyse to a term
      {"gold", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(term_spans(c.text, c.terms, AnalysisOptions{}), c.want) << c.text;
}

}  // namespace
}  // namespace zel::hybrid
