/*
 * Checks how QueryRewriter expands a query. Each token is kept, and the rewriter may append its
 * stem and up to max_synonyms of its registered synonyms; a query with no tokens comes back
 * untouched. The second test loads synonym lists from a file, where a line's first word is the
 * term and the rest are its synonyms. It also shows that a failed load leaves the lists already
 * loaded in place.
 */
#include "zel/query_rewriter.hpp"

#include <fstream>

#include "test_util.hpp"

namespace zel::hybrid {
namespace {

using testing::TempDir;

TEST(QueryRewriter, ExpandsStemsAndSynonymsInTokenOrder) {
  // Stems only: the synonym registered for rally must not appear, because expand_synonyms is
  // false.
  QueryRewriter stems({.expand_synonyms = false, .expand_stems = true, .max_synonyms = 5});
  ASSERT_OK(stems.add_synonym("rally", {"surge"}));
  const struct {
    const char* query;
    const char* rewritten;
  } stem_cases[] = {
      {"Rallying stocks!", "Rallying rally stocks stock"},
      {"sing tested", "sing tested test"},  // a 1-byte stem is not appended
      {"!!  ..", "!!  .."},                 // no tokens: unchanged, not trimmed
      {"", ""},
      {"the  class,,of", "the class of"},
  };
  // Once a query has any token, tokens are rejoined with single spaces, so punctuation and runs of
  // spaces vanish. Tokens are lower-cased before stemming (Rallying gives rally), and a stem equal
  // to its token, such as class, is not repeated.
  for (const auto& c : stem_cases) EXPECT_EQ(stems.rewrite(c.query).value(), c.rewritten) << c.query;

  QueryRewriter synonyms({.expand_synonyms = true, .expand_stems = false, .max_synonyms = 2});
  // Keys match without regard to case, so GOLD finds the list registered under Gold; max_synonyms
  // 2 keeps only XAU and bullion.
  ASSERT_OK(synonyms.add_synonym("Gold", {"XAU", "bullion", "gold"}));
  ASSERT_OK(synonyms.add_synonym("s&p", {"index"}));  // never a single token
  // s&p reaches the rewriter as the separate tokens s and p. Synonyms keep the case they were
  // registered in, so XAU stays upper-case.
  EXPECT_EQ(synonyms.rewrite("GOLD s&p gold").value(), "GOLD XAU bullion s p gold XAU bullion");
  ASSERT_OK(synonyms.add_synonym("gold", {"au"}));  // replaces the earlier list
  EXPECT_EQ(synonyms.rewrite("gold").value(), "gold au");
}

TEST(QueryRewriter, LoadsSynonymFiles) {
  TempDir dir;
  const std::string path = (dir / "syn.txt").string();
  // Written in binary so the CRLF line reaches the loader unchanged. The file covers a comment
  // line, tab and double-space separators, blank and whitespace-only lines, a term with no
  // synonyms, and an indented hash.
  std::ofstream(path, std::ios::binary) << "#market vocabulary\n"
                                           "bullish positive uptrend rally\n"
                                           "Bearish\tNegative  downtrend\r\n"
                                           "\n"
                                           "   \t \n"
                                           "lonely\n"
                                           "  # hash-term\n";
  QueryRewriter rewriter({.expand_synonyms = true, .expand_stems = false, .max_synonyms = 2});
  ASSERT_OK(rewriter.add_synonym("lonely", {"Kept"}));
  ASSERT_OK(rewriter.add_synonym("other", {"Also"}));
  ASSERT_OK(rewriter.load_synonyms(path));
  // max_synonyms 2 drops rally, the third synonym on the bullish line.
  EXPECT_EQ(rewriter.rewrite("Bullish momentum").value(), "Bullish positive uptrend momentum");
  // The file's key and synonyms are lower-cased, so Negative becomes negative, and the trailing CR
  // is not part of downtrend. Synonyms given to add_synonym keep their case, as Kept shows below.
  EXPECT_EQ(rewriter.rewrite("bearish").value(), "bearish negative downtrend");
  // A term without synonyms and terms the file does not name keep theirs.
  EXPECT_EQ(rewriter.rewrite("lonely other").value(), "lonely Kept other Also");

  // A missing file fails with IoError naming the path.
  ASSERT_ERROR(rewriter.load_synonyms((dir / "missing").string()), ErrorCode::IoError,
               "Failed to open synonym file: " + (dir / "missing").string());
  // The lists loaded before the failed call are still in effect.
  EXPECT_EQ(rewriter.rewrite("bullish").value(), "bullish positive uptrend");
}

}  // namespace
}  // namespace zel::hybrid
