/*
 * Pins down the text analysis functions. tokenize splits text into byte tokens, simple_stem
 * removes one suffix, and is_stop_word checks a fixed list. analyze chains these under a
 * BM25Config: it folds case, drops short tokens and stop words, and then stems. The Unicode
 * analyzer is checked for case and accent folding, numbers kept whole, and pairs of Han or kana.
 * term_spans maps analysed terms back to byte ranges of the original text.
 */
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
  // The token alphabet shown here is ASCII letters, digits, hyphen and underscore. Apostrophes,
  // periods, slashes, control bytes including NUL, and every byte from 0x80 up all split tokens,
  // and case is preserved.
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(Tokenize, IgnoresTheProcessLocale) {
  // A single-byte locale may class 0xE9 as a letter; the tokenizer must not.
  const char* old = std::setlocale(LC_ALL, nullptr);
  // setlocale can return null, and its string may be overwritten by a later call, so it is copied
  // before the locale changes.
  const std::string saved = old ? old : "C";
  // Either locale is enough; the test skips only when neither is installed.
  if (std::setlocale(LC_ALL, "fr_FR.ISO-8859-1") == nullptr &&
      std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
    GTEST_SKIP() << "no alternative locale installed";
  }
  EXPECT_EQ(tokenize("caf\xe9 ok"), (Strings{"caf", "ok"}));
  // to_lower must lower only ASCII letters and leave bytes from 0x80 up as they are.
  EXPECT_EQ(to_lower("\xc9T\xc9"), "\xc9t\xc9");
  // Restores the saved locale so later tests in the binary run under it.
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
  // Each term loses at most one suffix: ing, ed or a final s, with the s kept after ss or us. A
  // stem may shrink to one letter (sing becomes s), but a word that is only the suffix stays
  // whole. Suffixes are matched case-sensitively, so RUNNING is untouched.
  for (const auto& c : cases) EXPECT_EQ(simple_stem(c.term), c.stem) << c.term;
}

TEST(StopWords, ExactCaseSensitiveMembership) {
  for (const char* w : {"a", "an", "and", "are", "as", "at", "be", "but", "by", "for",
                        "from", "has", "have", "he", "in", "is", "it", "its", "of", "on",
                        "that", "the", "they", "this", "to", "was", "were", "will", "with"}) {
    EXPECT_TRUE(is_stop_word(w)) << w;
  }
  // Membership is exact, which is why case-sensitive analysis below keeps The: capitalised,
  // padded, empty or unlisted words are not stop words.
  for (const char* w : {"The", "i", "not", "", "thee", "with "}) EXPECT_FALSE(is_stop_word(w)) << w;
}

TEST(Analyze, LengthAndStopWordTestsComeBeforeStemming) {
  // Each config changes one default: case sensitivity, stemming, or the minimum term length.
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
  // Length and stop-word tests see the token before stemming. With min_term_length 5, shining (7
  // bytes) passes and becomes shin, while gold (4) is dropped. sing stems to s yet is kept. The s
  // of Fed's is split off by the apostrophe and dropped as shorter than the default minimum.
  for (const auto& c : cases) EXPECT_EQ(analyze(c.text, c.config), c.terms) << c.text;
}

TEST(Analyze, UnicodeAnalyzerReadsEveryScriptAndKeepsFiguresWhole) {
  const BM25Config ascii;
  // Designated initialisers must follow BM25Config's declaration order, so case_sensitive and
  // use_stemming are written before analyzer.
  const BM25Config unicode{.analyzer = Analyzer::Unicode};
  const BM25Config unicode_plain{.use_stemming = false, .analyzer = Analyzer::Unicode};
  const BM25Config unicode_sensitive{.case_sensitive = true, .analyzer = Analyzer::Unicode};
  const struct {
    std::string text;
    BM25Config config;
    Strings terms;
  } cases[] = {
      // The default reads bytes, as it always has.
      {"r\xc3\xa9sum\xc3\xa9 Z\xc3\xbcrich Stra\xc3\x9f" "e caf\xc3\xa9", ascii, {"sum", "rich", "stra", "caf"}},
      {"Yields at 3.85% and 2,650", ascii, {"yield", "85", "650"}},
      {"Bull-market's rally", ascii, {"bull-market", "rally"}},
      // Accents and case fold away; sharp s folds to ss.
      {"r\xc3\xa9sum\xc3\xa9 Z\xc3\xbcrich Stra\xc3\x9f" "e caf\xc3\xa9", unicode, {"resume", "zurich", "strasse", "cafe"}},
      {"STRASSE Stra\xc3\x9f" "e T\xc3\xbcrkiye Pe\xc3\xb1" "asco", unicode, {"strasse", "strasse", "turkiye", "penasco"}},
      {"na\xc3\xafve \xce\x95\xce\xbb\xce\xbb\xce\xac\xce\xb4\xce\xb1 \xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", unicode,
       {"naive", "\xce\xb5\xce\xbb\xce\xbb\xce\xb1\xce\xb4\xce\xb1", "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"}},
      {"\xef\xbc\xa7\xef\xbc\xaf\xef\xbc\xac\xef\xbc\xa4 gold", unicode, {"gold", "gold"}},  // full-width letters
      {"Z\xc3\xbcrich", unicode_sensitive, {"Zurich"}},
      // Numbers keep their separators and percent sign; a final period is not theirs.
      {"Yields at 3.85% and 2,650, then 1,234.5 rose to 48.8.", unicode,
       {"yield", "3.85%", "2,650", "then", "1,234.5", "rose", "48.8"}},
      {"a 6% cut, 6 lots, v1.2", unicode, {"6%", "cut", "lot", "v1"}},
      // ISO dates stay whole, ranges do not.
      {"2024-07-11, 2024-07, 2,600-2,650, 1990-2000", unicode_plain, {"2024-07-11", "2024-07", "2,600", "2,650", "1990", "2000"}},
      // Hyphens, underscores and apostrophes separate.
      {"Bull-market's rally XAUUSD_4H", unicode, {"bull", "market", "rally", "xauusd", "4h"}},
      // Han and kana: neighbouring pairs; a lone one stands alone.
      {"\xe5\xa4\xae\xe8\xa1\x8c\xe5\xae\x98\xe5\x91\x98", unicode,
       {"\xe5\xa4\xae\xe8\xa1\x8c", "\xe8\xa1\x8c\xe5\xae\x98", "\xe5\xae\x98\xe5\x91\x98"}},
      {"gold \xe9\x87\x91 rally", unicode, {"gold", "\xe9\x87\x91", "rally"}},
      {"\xe3\x82\xac\xe3\x82\xb9", unicode_plain, {"\xe3\x82\xac\xe3\x82\xb9"}},  // kana keep their voicing marks
      {"\xd0\x9c\xd0\xbe\xd0\xb9 \xd0\xbc\xd0\xbe\xd0\xb8", unicode, {"\xd0\xbc\xd0\xbe\xd0\xb9", "\xd0\xbc\xd0\xbe\xd0\xb8"}},  // Cyrillic й is a letter of its own
      // Emoji, symbols and invalid UTF-8 separate.
      {"\xf0\x9f\x9a\x80gold\xf0\x9f\x9a\x80 \xf0\x9f\x93\x88 ab\xff" "cd \xe2\x82\xac", unicode, {"gold", "ab", "cd"}},
      {"the of a I", unicode, {}},
  };
  // Under the ascii analyzer, each byte from 0x80 up splits a word, so accented words lose
  // letters. The unicode analyzer keeps and folds them, splits on the hyphens, underscores and
  // apostrophes that ascii keeps, and keeps ISO dates whole while splitting ranges.
  for (const auto& c : cases) EXPECT_EQ(analyze(c.text, c.config), c.terms) << c.text;
}

TEST(Analyzer, NamesRoundTrip) {
  // Each analyzer survives a trip through its name.
  for (const Analyzer a : {Analyzer::Ascii, Analyzer::Unicode}) EXPECT_EQ(analyzer_from_name(analyzer_name(a)), a);
  EXPECT_EQ(analyzer_name(Analyzer::Ascii), "ascii");
  EXPECT_EQ(analyzer_name(Analyzer::Unicode), "unicode");
  // Lookup is exact: upper case, a trailing space or an unknown name all give nullopt.
  for (const char* name : {"", "ASCII", "unicode ", "icu"}) EXPECT_EQ(analyzer_from_name(name), std::nullopt) << name;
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
  // Spans are (begin, end) byte offsets of tokens whose analysis yields one of the terms. Gold is
  // 0 to 4, rallied 5 to 12 and GOLD 14 to 18. rallies only loses its s and becomes rallie, so it
  // gets no span.
  for (const auto& c : cases) EXPECT_EQ(term_spans(c.text, c.terms, AnalysisOptions{}), c.want) << c.text;

  // Unicode: spans of the original bytes; overlapping pairs of Han make one span.
  const AnalysisOptions unicode{.analyzer = Analyzer::Unicode};
  // Offsets count the original bytes, so the first word with its two-byte letter spans 0 to 7.
  // 3.85% spans 11 to 16 without the final period.
  EXPECT_EQ(term_spans("Z\xc3\xbcrich at 3.85%.", Strings{"zurich", "3.85%"}, unicode), (Spans{{0, 7}, {11, 16}}));
  // The two pairs share their middle character, so their spans merge into one covering three
  // 3-byte characters, bytes 2 to 11.
  EXPECT_EQ(term_spans("x \xe5\xa4\xae\xe8\xa1\x8c\xe5\xae\x98", Strings{"\xe5\xa4\xae\xe8\xa1\x8c", "\xe8\xa1\x8c\xe5\xae\x98"}, unicode),
            (Spans{{2, 11}}));
}

}  // namespace
}  // namespace zel::hybrid
