// The BM25 engine, keyword extractor and query rewriter shared between
// threads that write and threads that read. Run under ThreadSanitizer by
// `./dev test`.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"
#include "zel/bm25_engine.hpp"
#include "zel/keyword_extractor.hpp"
#include "zel/query_rewriter.hpp"

namespace zel::hybrid {
namespace {

const std::vector<std::string> WORDS = {"gold", "silver", "yield", "dollar", "rally", "breakout", "support"};

// Five consecutive words starting at index i % 7 and wrapping around, each followed by a space.
std::string text_of(std::uint64_t i) {
  std::string text;
  for (std::uint64_t j = 0; j < 5; ++j) text += WORDS[(i + j) % WORDS.size()] + " ";
  return text;
}

// Two writers and two readers on each object at once; the readers check
// what they can see at any moment.
TEST(LexicalConcurrencyTest, WritersAndReadersShareEachObject) {
  testing::TempDir tmp;
  BM25Engine bm25;
  KeywordExtractor keywords;
  QueryRewriter rewriter;
  // Readers keep looping while this is above 0, so their rounds overlap the writes.
  std::atomic<int> writers_left{2};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (std::uint64_t offset = 0; offset < 2; ++offset) {
    threads.emplace_back([&, offset] {
      for (std::uint64_t i = offset; i < 300; i += 2) {
        if (!bm25.add_document(i, text_of(i))) failures++;
        // Each writer takes its own parity, and ids whose last digit equals its offset are updated
        // and then removed, 30 per writer.
        if (i % 10 == offset) {
          if (!bm25.update_document(i, "gold " + text_of(i + 1))) failures++;
          if (!bm25.remove_document(i)) failures++;
          if (!keywords.train({text_of(i), "gold silver", text_of(i + 3)})) failures++;
          if (!rewriter.add_synonym(WORDS[i % WORDS.size()], {std::string("s").append(std::to_string(i))})) failures++;
        }
      }
      writers_left--;
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      // At least 20 rounds run even if the writers finish first.
      for (int round = 0; writers_left > 0 || round < 20; ++round) {
        auto hits = bm25.search("gold rally", 5, 0.0f);
        if (!hits || hits->size() > 5) failures++;
        if (hits) {
          for (const auto& hit : *hits) {
            // Every hit seen mid-write must score above 0 and name a matched term.
            if (hit.score <= 0.0f || hit.matched_terms.empty()) failures++;
          }
        }
        (void)bm25.document_count();
        (void)bm25.term_count();
        (void)bm25.average_document_length();
        auto words = keywords.extract("gold gold silver breakout support");
        if (!words) failures++;
        auto rewritten = rewriter.rewrite("gold yield");
        // rfind at position 0 checks that the rewrite still begins with gold.
        if (!rewritten || rewritten->rfind("gold", 0) != 0) failures++;
        // Round 0 always saves, and names carry thread and round so no two saves share a file.
        if (round % 25 == 0) {
          const std::string name = std::to_string(t) + "-" + std::to_string(round);
          if (!bm25.save((tmp / ("bm25-" + name)).string())) failures++;
          if (!keywords.save((tmp / ("keywords-" + name)).string())) failures++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 300 added minus the 60 removed.
  EXPECT_EQ(bm25.document_count(), 300u - 60u);
  ASSERT_OK_AND_ASSIGN(auto hits, bm25.search("rally", 300, 0.0f));
  std::size_t expected = 0;
  // The ids left are those ending in 2 to 9; count those whose text holds rally.
  for (std::uint64_t i = 0; i < 300; ++i) expected += (i % 10 > 1 && text_of(i).find("rally") != std::string::npos);
  EXPECT_EQ(hits.size(), expected);
}

}  // namespace
}  // namespace zel::hybrid
