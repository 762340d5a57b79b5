/*
 * Tests the BM25 engine's scoring, its document bookkeeping and its text file format.
 * reference_scores recomputes every score from the analyzed terms of a std::map mirror, so a run
 * of random adds, removes and updates can be checked for exact equality against the engine's
 * incrementally kept index, along with restricted searches, term weights and stored texts. The
 * file tests pin the exact version 1 layout, the version 2 layout written for backslashes or a
 * checksum, the rules the loader applies to keys and records, and the errors, exceptions and log
 * lines for damaged, missing or unwritable files. Files live in a TempDir and are inspected or
 * forged with read_file and write_file.
 */
#include "zel/bm25_engine.hpp"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checksum.hpp"
#include "temp_cwd.hpp"
#include "test_util.hpp"
#include "zel/text_analysis.hpp"

namespace zel::hybrid {
namespace {

using testing::TempDir;
using Strings = std::vector<std::string>;
using testing::read_file;
using testing::write_file;

// Scores every document from scratch, as the formula reads, for comparison
// with the engine's incrementally maintained index.
std::map<std::uint64_t, float> reference_scores(const std::map<std::uint64_t, std::string>& docs,
                                                const std::string& query, const BM25Config& c) {
  // Each document is analyzed with the same config the engine uses, and the term counts are summed
  // to get the average document length.
  std::map<std::uint64_t, Strings> terms;
  double total = 0;
  for (const auto& [id, text] : docs) {
    terms[id] = analyze(text, c);
    total += static_cast<double>(terms[id].size());
  }
  // docs must not be empty; the caller asserts this before calling.
  const double avgdl = total / static_cast<double>(docs.size());
  std::map<std::uint64_t, float> scores;
  // Each query term, duplicates included, adds its weight again, as ScoresTheWorkedExample expects
  // of the engine.
  for (const std::string& q : analyze(query, c)) {
    std::uint64_t df = 0;
    // df counts the documents that hold the term at least once.
    for (const auto& [id, t] : terms) df += std::count(t.begin(), t.end(), q) > 0;
    if (df == 0) continue;
    const double n = static_cast<double>(docs.size());
    // idf = ln(1 + (N - df + 0.5) / (df + 0.5)), positive for any df up to N; with N=1 and df=1 it
    // is ln(1 + 0.5/1.5), about 0.2877.
    const double idf = std::log(1.0 + (n - static_cast<double>(df) + 0.5) / (static_cast<double>(df) + 0.5));
    for (const auto& [id, t] : terms) {
      const double tf = static_cast<double>(std::count(t.begin(), t.end(), q));
      if (tf == 0) continue;
      // Computed in float, not double: scores are compared for exact equality below, so each
      // rounding step has to follow the engine's.
      const float dlb = static_cast<float>(t.size()) * c.b;
      // With one document of length 2 and tf 1, avgdl is 2 and the denominator is 1 + k1*(1 - b +
      // b) = 1 + k1, so the factor is 1 and the weight equals idf.
      const double w = (c.k1 + 1.0) * tf / (tf + c.k1 * (1.0 - c.b + dlb / avgdl)) * idf;
      // Rounded to float after each term is added, so the sum is built in the same steps as a
      // float accumulator would build it.
      scores[id] = static_cast<float>(static_cast<double>(scores[id]) + w);
    }
  }
  return scores;
}

TEST(BM25Engine, ScoresTheWorkedExample) {
  BM25Engine engine;
  ASSERT_OK(engine.add_document(1, "Stocks rallied"));
  EXPECT_EQ(engine.document_count(), 1u);
  // "Stocks rallied" analyzes to two terms, so there are 2 distinct terms and the average length
  // is 2.
  EXPECT_EQ(engine.term_count(), 2u);
  EXPECT_EQ(engine.average_document_length(), 2.0f);

  ASSERT_OK_AND_ASSIGN(auto one, engine.search("stocks", 10, 0.0f));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, 1u);
  // With N=1, df=1, tf=1 and dl equal to avgdl the term-frequency factor is exactly 1, leaving
  // ln(1 + 0.5/1.5) = ln(4/3).
  EXPECT_FLOAT_EQ(one[0].score, static_cast<float>(std::log(1.0 + 0.5 / 1.5)));
  // Matched terms are reported as analyzed, lowercased and stemmed, not as the query spelled them.
  EXPECT_EQ(one[0].matched_terms, Strings{"stock"});

  // A repeated query term contributes again and is reported again.
  ASSERT_OK_AND_ASSIGN(auto twice, engine.search("stock Stocks", 10, 0.0f));
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_FLOAT_EQ(twice[0].score, 2 * one[0].score);
  EXPECT_EQ(twice[0].matched_terms, (Strings{"stock", "stock"}));

  // min_score equal to the score keeps the result; just above drops it.
  ASSERT_OK_AND_ASSIGN(auto at, engine.search("stocks", 10, one[0].score));
  EXPECT_EQ(at.size(), 1u);
  // nextafter gives the smallest float above the score, so the cut is exactly at the score.
  ASSERT_OK_AND_ASSIGN(auto above, engine.search("stocks", 10, std::nextafter(one[0].score, 1.0f)));
  EXPECT_TRUE(above.empty());
  // A top_k of 0 gives an empty result, not an error.
  ASSERT_OK_AND_ASSIGN(auto none, engine.search("stocks", 0, 0.0f));
  EXPECT_TRUE(none.empty());
}

TEST(BM25Engine, MatchedTermsFollowQueryOrderAndTopKIsTheBest) {
  BM25Engine engine;
  ASSERT_OK(engine.add_document(1, "gold silver ratio"));
  ASSERT_OK(engine.add_document(2, "gold gold gold price"));
  ASSERT_OK(engine.add_document(3, "silver price"));
  ASSERT_OK(engine.add_document(4, "dollar index"));
  // Document 4 holds none of the query terms and is left out, so three of four documents come
  // back, ordered by falling score.
  ASSERT_OK_AND_ASSIGN(auto all, engine.search("ratio silver gold", 10, 0.0f));
  ASSERT_EQ(all.size(), 3u);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].score, all[i].score);
  EXPECT_EQ(all[0].id, 1u);
  // Matched terms follow the query's order, not the order of the words in the document.
  EXPECT_EQ(all[0].matched_terms, (Strings{"ratio", "silver", "gold"}));
  // Cutting to two results keeps the same two leaders as the full ranking, so top_k keeps the best
  // scores.
  ASSERT_OK_AND_ASSIGN(auto top, engine.search("ratio silver gold", 2, 0.0f));
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].id, all[0].id);
  EXPECT_EQ(top[1].id, all[1].id);
}

TEST(BM25Engine, RefusesBadDocumentsAndQueriesWithoutChange) {
  BM25Engine engine;
  // The same empty query is an error once the engine holds a document.
  ASSERT_OK_AND_ASSIGN(auto empty, engine.search("", 10, 0.0f));  // empty engine: any query
  EXPECT_TRUE(empty.empty());

  ASSERT_OK(engine.add_document(7, "gold rally"));
  // None of these texts yields a term: empty, stop words only, words shorter than the default
  // min_term_length of 2, punctuation only, and non-ASCII letters the default analyzer drops.
  for (const char* text : {"", "the of and", "a b c", "... !!", "\xc3\xa9\xc3\xa9"}) {
    ASSERT_ERROR(engine.add_document(8, text), ErrorCode::InvalidData, "No valid terms in document");
    ASSERT_ERROR(engine.search(text, 10, 0.0f), ErrorCode::InvalidArgument, "No valid terms in query");
  }
  // A duplicate id and an unknown id are both refused, and the counters below show that no refused
  // call changed the engine.
  ASSERT_ERROR(engine.add_document(7, "silver"), ErrorCode::InvalidData, "Document already exists");
  ASSERT_ERROR(engine.remove_document(8), ErrorCode::NotFound, "Document not found: 8");
  EXPECT_EQ(engine.document_count(), 1u);
  EXPECT_EQ(engine.term_count(), 2u);
  ASSERT_OK_AND_ASSIGN(auto hits, engine.search("gold", 10, 0.0f));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 7u);
}

TEST(BM25Engine, RemoveAndUpdateKeepCountersExact) {
  BM25Engine engine;
  // Ids 0 and the largest 64-bit value check both ends of the id range.
  const std::uint64_t max_id = std::numeric_limits<std::uint64_t>::max();
  ASSERT_OK(engine.add_document(0, "gold silver"));
  ASSERT_OK(engine.add_document(max_id, "gold copper nickel zinc"));
  EXPECT_EQ(engine.term_count(), 5u);
  // Lengths 2 and 4 average 3, and the shared "gold" makes 5 distinct terms.
  EXPECT_EQ(engine.average_document_length(), 3.0f);

  ASSERT_OK(engine.remove_document(max_id));
  // Removing drops the terms no other document holds: copper, nickel and zinc go, gold and silver
  // stay.
  EXPECT_EQ(engine.term_count(), 2u);
  EXPECT_EQ(engine.average_document_length(), 2.0f);
  ASSERT_OK_AND_ASSIGN(auto gone, engine.search("copper", 10, 0.0f));
  EXPECT_TRUE(gone.empty());

  ASSERT_OK(engine.add_document(max_id, "copper"));  // re-adding a removed id works
  ASSERT_OK(engine.update_document(0, "platinum"));
  ASSERT_OK(engine.update_document(42, "palladium"));  // update of an absent id adds it
  EXPECT_EQ(engine.document_count(), 3u);
  // The documents now hold copper, platinum and palladium; gold and silver went with document 0's
  // old text.
  EXPECT_EQ(engine.term_count(), 3u);

  // An update whose new text has no terms has already removed the old one.
  ASSERT_ERROR(engine.update_document(0, "the"), ErrorCode::InvalidData, "No valid terms in document");
  // The failed update still removed document 0, so the count falls from 3 to 2.
  EXPECT_EQ(engine.document_count(), 2u);
  ASSERT_OK(engine.remove_document(42));
  ASSERT_OK(engine.remove_document(max_id));
  EXPECT_EQ(engine.document_count(), 0u);
  EXPECT_EQ(engine.term_count(), 0u);
  // With no documents the average length is 0.
  EXPECT_EQ(engine.average_document_length(), 0.0f);
}

TEST(BM25Engine, ScoresMatchAFromScratchComputationAfterRandomEdits) {
  const Strings vocab = {"gold", "silver", "ratio", "yield", "dollar", "index", "volatility",
                         "rally", "rallied", "selling", "bullish", "bearish", "the", "of", "x"};
  // A fixed seed gives the same edit sequence on every run.
  std::mt19937_64 rng(7);
  const auto random_text = [&] {
    std::string t;
    const int n = 1 + static_cast<int>(rng() % 12);
    // Stop words, the one-letter "x" and comma separators mean some texts have no terms and are
    // refused.
    for (int i = 0; i < n; ++i) t += vocab[rng() % vocab.size()] + (rng() % 3 ? " " : ", ");
    return t;
  };
  BM25Config config;
  config.k1 = 1.5f;
  config.b = 0.6f;
  BM25Engine engine(config);
  std::map<std::uint64_t, std::string> docs;
  // 600 random edits over 80 ids, mirrored in docs as the engine should hold them.
  for (int step = 0; step < 600; ++step) {
    const std::uint64_t id = rng() % 80;
    const std::string text = random_text();
    const bool valid = !analyze(text, config).empty();
    switch (rng() % 3) {
      case 0:
        if (engine.add_document(id, text).has_value()) {
          // Only the success of an add is checked against the mirror: it needs a text with terms
          // and a free id.
          ASSERT_TRUE(valid && !docs.contains(id));
          docs[id] = text;
        }
        break;
      case 1:
        // A remove succeeds exactly when the mirror held the id.
        EXPECT_EQ(engine.remove_document(id).has_value(), docs.erase(id) == 1);
        break;
      default:
        // The mirror drops the old text first because an update removes before it adds: a termless
        // update leaves the id absent, and an absent id is added.
        docs.erase(id);
        EXPECT_EQ(engine.update_document(id, text).has_value(), valid);
        if (valid) docs[id] = text;
    }
  }
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(engine.document_count(), docs.size());
  // More than 64 query terms take the engine's other way of recording matches.
  std::string long_query;
  // i*7 mod 15 visits every vocabulary word, since 7 and 15 share no factor.
  for (int i = 0; i < 70; ++i) long_query += vocab[(i * 7) % vocab.size()] + " ";
  for (const std::string& query :
       {std::string("gold"), std::string("silver ratio gold"), std::string("rally selling"),
        std::string("bullish bearish x yield"), long_query}) {
    const auto want = reference_scores(docs, query, config);
    ASSERT_OK_AND_ASSIGN(auto got, engine.search(query, 1000, 0.0f));
    // top_k of 1000 exceeds the 80 possible ids and min_score is 0, so every matching document
    // comes back.
    ASSERT_EQ(got.size(), want.size()) << query;
    const Strings query_terms = analyze(query, config);
    for (const BM25Result& r : got) {
      ASSERT_TRUE(want.contains(r.id));
      EXPECT_EQ(r.score, want.at(r.id)) << query << " id " << r.id;
      const Strings doc_terms = analyze(docs.at(r.id), config);
      Strings matched;
      // Expected matched terms: the query's analyzed terms in order, duplicates kept, each one
      // present in the document.
      for (const std::string& t : query_terms) {
        if (std::find(doc_terms.begin(), doc_terms.end(), t) != doc_terms.end()) matched.push_back(t);
      }
      EXPECT_EQ(r.matched_terms, matched) << query << " id " << r.id;
    }
    // A search limited to some ids (and ids the engine never held) gives
    // exactly the full search's hits among them, with the same scores.
    std::vector<std::uint64_t> allowed = {1000, 1001};
    for (const auto& [id, text] : docs) {
      if (id % 3 == 0) allowed.push_back(id);
    }
    // Results are compared as sorted (id, score) pairs, so only membership and scores count, not
    // rank order.
    ASSERT_OK_AND_ASSIGN(auto limited, engine.search(query, 1000, 0.0f, allowed));
    std::vector<std::pair<std::uint64_t, float>> want_limited, got_limited;
    for (const BM25Result& r : got) {
      if (r.id % 3 == 0) want_limited.emplace_back(r.id, r.score);
    }
    for (const BM25Result& r : limited) got_limited.emplace_back(r.id, r.score);
    std::sort(want_limited.begin(), want_limited.end());
    std::sort(got_limited.begin(), got_limited.end());
    EXPECT_EQ(got_limited, want_limited) << query;
  }
  // A one-term query's best score is its weight times the term-frequency
  // factor; an unknown term weighs as a term of one document.
  const auto idf_of = [&](std::uint64_t df) {
    // The same idf formula as reference_scores, over the mirror's document count.
    const double n = static_cast<double>(docs.size());
    return static_cast<float>(std::log(1.0 + (n - static_cast<double>(df) + 0.5) / (static_cast<double>(df) + 0.5)));
  };
  std::uint64_t gold_df = 0;
  for (const auto& [id, text] : docs) {
    const Strings t = analyze(text, config);
    gold_df += std::count(t.begin(), t.end(), "gold") > 0;
  }
  // "The" and "and" are dropped as stop words and "gold" appears twice, so three entries come back
  // in text order; "zinc" is in no document.
  const auto weights = engine.term_weights("The gold, zinc and gold");
  ASSERT_EQ(weights.size(), 3u);
  EXPECT_EQ(weights[0], std::make_pair(std::string("gold"), idf_of(gold_df)));
  EXPECT_EQ(weights[1], std::make_pair(std::string("zinc"), idf_of(1)));
  EXPECT_EQ(weights[2], weights[0]);
  // A text with no terms gives an empty list, not an error.
  EXPECT_TRUE(engine.term_weights("the of").empty());
  // text returns each document's original text unchanged, and nullopt for an id the engine never
  // held.
  for (const auto& [id, text] : docs) EXPECT_EQ(engine.text(id), text);
  EXPECT_EQ(engine.text(1000), std::nullopt);
  // An explicit empty list of allowed ids gives no results; it is not read as no restriction.
  ASSERT_OK_AND_ASSIGN(auto none, engine.search("gold", 10, 0.0f, std::span<const std::uint64_t>{}));
  EXPECT_TRUE(none.empty());
}

TEST(BM25EngineFile, WritesTheDocumentedLayout) {
  TempDir dir;
  BM25Engine engine;
  ASSERT_OK(engine.add_document(7, "Stocks rallied\non volume"));
  ASSERT_OK(engine.save((dir / "lex.bm25").string()));
  // Settings come first in a fixed order, then the counters, then one record per document: id,
  // tab, analyzed term count, tab, and the text with its line feed written as backslash-n.
  EXPECT_EQ(read_file(dir / "lex.bm25"),
            "BM25_ENGINE_V1\nk1=1.2\nb=0.75\nmin_term_length=2\nuse_stemming=1\n"
            "case_sensitive=0\ntotal_documents=1\ntotal_terms=3\navg_doc_length=3\n"
            "DOCUMENTS_START\n7\t3\tStocks rallied\\non volume\nDOCUMENTS_END\n");

  // Every setting differs from the default, and each is written out; k1 and b print in their
  // shortest forms, 2 and 0.5.
  BM25Engine empty(BM25Config{.k1 = 2.0f, .b = 0.5f, .min_term_length = 3,
                              .use_stemming = false, .case_sensitive = true});
  ASSERT_OK(empty.save((dir / "empty.bm25").string()));
  // An empty engine writes the two markers with nothing between them, and that file loads back.
  EXPECT_EQ(read_file(dir / "empty.bm25"),
            "BM25_ENGINE_V1\nk1=2\nb=0.5\nmin_term_length=3\nuse_stemming=0\n"
            "case_sensitive=1\ntotal_documents=0\ntotal_terms=0\navg_doc_length=0\n"
            "DOCUMENTS_START\nDOCUMENTS_END\n");
  ASSERT_OK_AND_ASSIGN(BM25Engine back, BM25Engine::load((dir / "empty.bm25").string()));
  EXPECT_EQ(back.document_count(), 0u);
}

TEST(BM25EngineFile, RecordsAnAnalyzerOtherThanTheDefault) {
  TempDir dir;
  const std::string path = (dir / "lex.bm25").string();
  BM25Engine engine(BM25Config{.analyzer = Analyzer::Unicode});
  ASSERT_OK(engine.add_document(7, "Z\xc3\xbcrich 3.85%"));
  ASSERT_OK(engine.save(path));
  // The analyzer line appears only for a non-default analyzer, after case_sensitive; the default
  // layout above has none.
  EXPECT_EQ(read_file(path),
            "BM25_ENGINE_V1\nk1=1.2\nb=0.75\nmin_term_length=2\nuse_stemming=1\n"
            "case_sensitive=0\nanalyzer=unicode\ntotal_documents=1\ntotal_terms=2\navg_doc_length=2\n"
            "DOCUMENTS_START\n7\t2\tZ\xc3\xbcrich 3.85%\nDOCUMENTS_END\n");
  ASSERT_OK_AND_ASSIGN(BM25Engine back, BM25Engine::load(path));
  EXPECT_EQ(back.config().analyzer, Analyzer::Unicode);
  // "zurich" finds the accented spelling and "3.85%" stays one term, as the matched terms show.
  ASSERT_OK_AND_ASSIGN(auto hits, back.search("zurich 3.85%", 10, 0.0f));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].matched_terms, (Strings{"zurich", "3.85%"}));

  // An unknown analyzer name fails the load and is named in the message.
  write_file(path, "BM25_ENGINE_V1\nanalyzer=klingon\nDOCUMENTS_START\nDOCUMENTS_END\n");
  ASSERT_ERROR(BM25Engine::load(path), ErrorCode::InvalidData,
               "Invalid BM25 engine file format: unknown analyzer klingon");
}

TEST(BM25EngineFile, RoundTripKeepsContentsAndResults) {
  TempDir dir;
  const std::string path = (dir / "lex.bm25").string();
  BM25Engine engine(BM25Config{.k1 = 1.7f, .b = 0.3f, .min_term_length = 3});
  // The texts hold line feeds including an empty line, tabs, a carriage return, leading spaces,
  // bytes that are not UTF-8 and a backslash; the largest id covers the 64-bit range.
  const std::map<std::uint64_t, std::string> docs = {
      {0, "gold\nrallied\n\nhard"},
      {1, "\ttabs\tinside and \r carriage returns"},
      {2, "   leading spaces gold"},
      {std::numeric_limits<std::uint64_t>::max(), "caf\xc3\xa9 non-UTF-8 \xff\xfe bytes gold"},
      {5, "trailing backslash gold \\"},
  };
  for (const auto& [id, text] : docs) ASSERT_OK(engine.add_document(id, text));
  ASSERT_OK(engine.save(path));
  ASSERT_OK_AND_ASSIGN(BM25Engine back, BM25Engine::load(path));
  EXPECT_EQ(back.document_count(), engine.document_count());
  EXPECT_EQ(back.term_count(), engine.term_count());
  EXPECT_EQ(back.average_document_length(), engine.average_document_length());
  for (const char* q : {"gold", "tabs carriage", "bytes leading hard"}) {
    ASSERT_OK_AND_ASSIGN(auto want, engine.search(q, 10, 0.0f));
    ASSERT_OK_AND_ASSIGN(auto got, back.search(q, 10, 0.0f));
    ASSERT_EQ(got.size(), want.size());
    // Results are compared as id-to-score maps, so the order of equal scores does not matter.
    std::map<std::uint64_t, float> a, b;
    for (const auto& r : want) a[r.id] = r.score;
    for (const auto& r : got) b[r.id] = r.score;
    EXPECT_EQ(a, b) << q;
  }
  // Saving the loaded engine reproduces every stored content byte for byte.
  ASSERT_OK(back.save((dir / "again.bm25").string()));
  std::string first = read_file(path), second = read_file(dir / "again.bm25");
  // Each text is looked up in the resaved file after a tab and before a line feed, with its line
  // feeds written as backslash-n.
  for (const auto& [id, text] : docs) {
    std::string escaped;
    for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    EXPECT_NE(second.find("\t" + escaped + "\n"), std::string::npos) << id;
  }
  EXPECT_EQ(first.size(), second.size());
}

TEST(BM25EngineFile, BackslashesSurviveSaveAndLoad) {
  TempDir dir;
  const std::string path = (dir / "lex.bm25").string();
  // A file written before backslashes were escaped loads as it always did:
  // backslash-n reads as a line feed.
  write_file(path, "BM25_ENGINE_V1\ntotal_documents=1\nDOCUMENTS_START\n1\t3\tC:\\new\\notes gold\nDOCUMENTS_END\n");
  ASSERT_OK_AND_ASSIGN(BM25Engine old, BM25Engine::load(path));
  ASSERT_OK_AND_ASSIGN(auto old_hits, old.search("ew otes", 10, 0.0f));
  ASSERT_EQ(old_hits.size(), 1u);
  EXPECT_EQ(old_hits[0].matched_terms, (Strings{"ew", "ote"}));

  // Saving such a text now writes version 2, which keeps it exactly.
  BM25Engine engine;
  // Holds a backslash-n pair that is not a line feed, a real line feed, a doubled backslash and a
  // trailing backslash, which version 1 escaping cannot tell apart.
  const std::string text = "C:\\new\\nfp gold\nline \\\\n tail \\";
  ASSERT_OK(engine.add_document(1, text));
  ASSERT_OK(engine.add_document(2, "plain silver"));
  ASSERT_OK(engine.save(path));
  const std::string bytes = read_file(path);
  EXPECT_TRUE(bytes.starts_with("BM25_ENGINE_V2\n")) << bytes;
  // Each backslash is doubled and the line feed written as backslash-n: the two backslashes before
  // an n become four, and the trailing backslash becomes two.
  EXPECT_NE(bytes.find("\tC:\\\\new\\\\nfp gold\\nline \\\\\\\\n tail \\\\\n"), std::string::npos) << bytes;
  ASSERT_OK_AND_ASSIGN(BM25Engine back, BM25Engine::load(path));
  // "nfp" is found as a term, so the backslash-n came back as two characters, not as a line feed.
  ASSERT_OK_AND_ASSIGN(auto hits, back.search("nfp", 10, 0.0f));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 1u);
  ASSERT_OK(back.save((dir / "again.bm25").string()));
  // Saving the loaded engine writes the same bytes again.
  EXPECT_EQ(read_file(dir / "again.bm25"), bytes);
}

TEST(BM25EngineFile, ChecksummedFileRoundTripsAndCatchesAnyFlippedByte) {
  TempDir dir;
  const std::string path = (dir / "lex.bm25").string();
  BM25Engine engine;
  ASSERT_OK(engine.add_document(7, "Stocks rallied\non volume"));
  ASSERT_OK(engine.add_document(9, "gold \\ silver"));
  // With checksum set the file starts with the version 2 header and ends with a checksum line
  // after DOCUMENTS_END.
  ASSERT_OK(engine.save(path, SaveOptions{.checksum = true}));
  const std::string bytes = read_file(path);
  EXPECT_TRUE(bytes.starts_with("BM25_ENGINE_V2\nk1=1.2\n")) << bytes;
  EXPECT_NE(bytes.find("\nDOCUMENTS_END\nchecksum="), std::string::npos) << bytes;
  ASSERT_OK_AND_ASSIGN(BM25Engine back, BM25Engine::load(path));
  ASSERT_OK(back.save((dir / "again.bm25").string(), SaveOptions{.checksum = true}));
  EXPECT_EQ(read_file(dir / "again.bm25"), bytes);

  // Flipping the low bit of each byte in turn must make every load fail with InvalidData; the try
  // block turns an exception into a test failure, since malformed settings can throw (see
  // NonNumericSettingsThrowTheConversionError).
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string flipped = bytes;
    flipped[at] ^= 0x01;
    write_file(path, flipped);
    try {
      const auto r = BM25Engine::load(path);
      ASSERT_FALSE(r.has_value()) << "flip at " << at;
      EXPECT_EQ(r.error().code, ErrorCode::InvalidData);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "flip at " << at << " threw " << e.what();
    }
  }
}

TEST(BM25EngineFile, LoaderKeyRules) {
  TempDir dir;
  const std::string path = (dir / "lex.bm25").string();
  // The results below establish: blank lines, lines without '=' and unknown keys are ignored; "
  // 2.5xyz" reads as 2.5; the later b wins; use_stemming=true does not turn stemming on; blank and
  // stray lines among the documents are skipped; the stored term counts are recomputed; and the
  // record after DOCUMENTS_END is not loaded, leaving two documents.
  write_file(path,
             "BM25_ENGINE_V1\n"
             "\n"
             "no equals sign here\n"
             "k1=  2.5xyz\n"
             "b=0.1\n"
             "b=0.9\n"
             "use_stemming=true\n"
             "case_sensitive=1\n"
             "total_documents=2\n"
             "avg_doc_length=77\n"
             "unknown=key=with=equals\n"
             "DOCUMENTS_START\n"
             "\n"
             "stray text\n"
             "3\t2\tRunning Running\n"
             "4 1 \t  tabbed\tcontent\n"
             "DOCUMENTS_END\n"
             "5\t1\tafter the end\n");
  ASSERT_OK_AND_ASSIGN(BM25Engine engine, BM25Engine::load(path));
  EXPECT_EQ(engine.document_count(), 2u);
  ASSERT_OK(engine.save((dir / "out.bm25").string()));
  const std::string out = read_file(dir / "out.bm25");
  EXPECT_NE(out.find("k1=2.5\nb=0.9\nmin_term_length=2\nuse_stemming=0\ncase_sensitive=1\n"
                     "total_documents=2\n"),
            std::string::npos)
      << out;
  // Case-sensitive and unstemmed: "Running" is kept as written.
  ASSERT_OK_AND_ASSIGN(auto hits, engine.search("Running", 10, 0.0f));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 3u);
  // Only the one byte after the length is skipped.
  EXPECT_NE(out.find("4\t2\t\t  tabbed\tcontent\n"), std::string::npos) << out;
}

TEST(BM25EngineFile, RejectsBadFiles) {
  TempDir dir;
  const auto path = (dir / "f.bm25").string();
  // Several cases have no DOCUMENTS_END line, so a document's own error is reported ahead of the
  // missing end marker; the header must match exactly, so a trailing space or a carriage return
  // refuses it.
  const struct {
    std::string content;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"", ErrorCode::InvalidData, "Invalid BM25 engine file format"},
      {"BM25_ENGINE_V2\nDOCUMENTS_START\n", ErrorCode::InvalidData, "Invalid BM25 engine file format"},
      {"BM25_ENGINE_V1 \n", ErrorCode::InvalidData, "Invalid BM25 engine file format"},
      {"BM25_ENGINE_V1\r\n", ErrorCode::InvalidData, "Invalid BM25 engine file format"},
      {"BM25_ENGINE_V1\nDOCUMENTS_START\n7\t1\tgold\n7\t1\tsilver\n", ErrorCode::InvalidData,
       "Failed to load document 7: Document already exists"},
      {"BM25_ENGINE_V1\nDOCUMENTS_START\n9\t1\tthe of\n", ErrorCode::InvalidData,
       "Failed to load document 9: No valid terms in document"},
      {"BM25_ENGINE_V1\nDOCUMENTS_START\n9\t1\n", ErrorCode::InvalidData,
       "Failed to load document 9: No valid terms in document"},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    ASSERT_ERROR(BM25Engine::load(path), c.code, c.message);
  }
  // A missing file is an IoError naming the path.
  ASSERT_ERROR(BM25Engine::load((dir / "missing").string()), ErrorCode::IoError,
               "Failed to open file for reading: " + (dir / "missing").string());
  // save does not create missing parent directories.
  const std::string unwritable = (dir / "no" / "such" / "dir.bm25").string();
  ASSERT_ERROR(BM25Engine().save(unwritable), ErrorCode::IoError,
               "Failed to open file for writing: " + unwritable);
}

// A version 2 file body followed by its own checksum line.
std::string with_checksum(const std::string& body) {
  // 40 bytes hold "checksum=", 16 hex digits, the line feed and the terminator, 27 in all; the
  // xxh3 64-bit hash covers the whole body from the header line through DOCUMENTS_END's line feed.
  char line[40];
  std::snprintf(line, sizeof line, "checksum=%016llx\n",
                static_cast<unsigned long long>(checksum::xxh3_64(body)));
  return body + line;
}

TEST(BM25EngineFile, DamageThatDropsDocumentsIsAnError) {
  TempDir dir;
  const auto path = (dir / "f.bm25").string();
  // The bad-escape case carries a correct checksum, so the escape check is what refuses it; the
  // wrong-checksum case has a valid body, so the checksum check is.
  const struct {
    const char* name;
    std::string content;
    std::string message;
  } cases[] = {
      {"no DOCUMENTS_START", "BM25_ENGINE_V1\nmin_term_length=4\n7\t1\tgold\n",
       "Invalid BM25 engine file format: no DOCUMENTS_START line"},
      {"no DOCUMENTS_END", "BM25_ENGINE_V1\nDOCUMENTS_START\n7\t1\tgold\n8\t1\tsilver",
       "Invalid BM25 engine file format: no DOCUMENTS_END line (truncated file)"},
      {"fewer documents than stated", "BM25_ENGINE_V1\ntotal_documents=3\nDOCUMENTS_START\n7\t1\tgold\nDOCUMENTS_END\n",
       "Invalid BM25 engine file format: total_documents is 3 but the file holds 1"},
      {"count not a number", "BM25_ENGINE_V1\ntotal_documents=1x\nDOCUMENTS_START\n7\t1\tgold\nDOCUMENTS_END\n",
       "Invalid BM25 engine file format: total_documents is not a number: 1x"},
      {"checksum line in version 1", "BM25_ENGINE_V1\nDOCUMENTS_START\nDOCUMENTS_END\nchecksum=0000000000000000\n",
       "Invalid BM25 engine file format: a checksum line in a version 1 file"},
      {"version 2 bad escape", with_checksum("BM25_ENGINE_V2\nDOCUMENTS_START\n7\t1\tgold\\x\nDOCUMENTS_END\n"),
       "Invalid BM25 engine file format: a backslash not followed by n or a backslash in document 7"},
      {"version 2 wrong checksum",
       "BM25_ENGINE_V2\nDOCUMENTS_START\n7\t1\tgold\nDOCUMENTS_END\nchecksum=0000000000000000\n",
       "Invalid BM25 engine file format: checksum mismatch"},
      {"version 2 cut in its checksum line",
       "BM25_ENGINE_V2\nDOCUMENTS_START\n7\t1\tgold\nDOCUMENTS_END\nchecksum=00000000",
       "Invalid BM25 engine file format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.content);
    ASSERT_ERROR(BM25Engine::load(path), ErrorCode::InvalidData, c.message);
  }
}

// Settings that are not numbers, or are out of range, escape as the conversion's
// std::invalid_argument or std::out_of_range instead of an error result; "1e999" overflows a
// float.
TEST(BM25EngineFile, NonNumericSettingsThrowTheConversionError) {
  TempDir dir;
  const auto path = (dir / "f.bm25").string();
  const struct {
    const char* line;
    bool out_of_range;
  } cases[] = {{"k1=fast", false}, {"b=", false}, {"min_term_length=two", false},
               {"k1=1e999", true}, {"min_term_length=99999999999999999999999", true}};
  for (const auto& c : cases) {
    // These files have no DOCUMENTS_END line, so the throw comes before the missing marker is
    // reported.
    write_file(path, std::string("BM25_ENGINE_V1\n") + c.line + "\nDOCUMENTS_START\n1\t1\tgold\n");
    if (c.out_of_range) {
      EXPECT_THROW((void)BM25Engine::load(path), std::out_of_range) << c.line;
    } else {
      EXPECT_THROW((void)BM25Engine::load(path), std::invalid_argument) << c.line;
    }
  }
}

TEST(BM25EngineFile, SaveThatCannotCompleteReportsIt) {
  TempDir dir;
  BM25Engine engine;
  ASSERT_OK(engine.add_document(1, "gold"));
  // The target is a directory: the file cannot be put in its place.
  std::filesystem::create_directory(dir / "blocked.bm25");
  // The save fails with IoError and leaves the directory where it was.
  const auto saved = engine.save((dir / "blocked.bm25").string());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code, ErrorCode::IoError);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "blocked.bm25"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left behind
}

TEST(BM25EngineFile, SaveAndLoadEachLogOneLine) {
  TempDir dir;
  const auto path = (dir / "lex.bm25").string();
  BM25Engine engine;
  ASSERT_OK(engine.add_document(1, "gold"));
  ASSERT_OK(engine.save(path));
  ASSERT_OK(BM25Engine::load(path));
  // The temp working directory installed for this binary holds the log.
  const std::string log = read_file("zelbase.log");
  // Each log line carries a level tag and a source location, then " - " and the message; one line
  // for the save and one for the load, each naming the path.
  EXPECT_NE(log.find("[INFO] src/hybrid/bm25_engine:"), std::string::npos) << log;
  EXPECT_NE(log.find(" - Saved BM25 engine to: " + path + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" - Loaded BM25 engine from: " + path + "\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace zel::hybrid
