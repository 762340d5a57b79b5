/*
 * Tests for three chunkers: `chunk_text` with a fixed-size window or paragraph strategy,
 * `chunk_document`, and `split_passages`. Fixed-size cases give expected chunks as byte spans, and
 * `slices` turns those spans into strings so the expectations show where each window starts and
 * ends. `chunk_document` is checked against `chunk_text` and the document's sections.
 * `split_passages` is checked on small hand-traced inputs, on seeded random reports for properties
 * that must hold on any input, and on multi-byte UTF-8 text.
 */
#include "zel/chunker.hpp"

#include <cctype>
#include <random>

#include "test_util.hpp"

namespace zel {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Spans are half-open [begin, end) byte ranges, so `end - begin` is the substring length.
std::vector<std::string> slices(const std::string& text, const Spans& spans) {
  std::vector<std::string> out;
  for (auto [begin, end] : spans) out.push_back(text.substr(begin, end - begin));
  return out;
}

// Builds `size` bytes of 'a' with a period at each listed index, so a case can put a sentence end
// at an exact offset.
std::string with_dots(std::size_t size, std::vector<std::size_t> dots) {
  std::string text(size, 'a');
  for (std::size_t at : dots) text[at] = '.';
  return text;
}

TEST(ChunkText, FixedSizeWindows) {
  struct Case {
    std::string text;
    std::uint64_t size;
    std::uint64_t overlap;
    Spans want;
  };
  // With no period, the next window starts at the previous end minus the overlap. For example, 512
  // - 50 = 462, then 974 - 50 = 924, then 1000 - 50 = 950. It stops once that start would repeat.
  // A period cuts a window right after it only if it lies after start + s/2: offset 79 in a
  // 100-byte window cuts at 80, but 30 and 50 do not.
  const Case cases[] = {
      {std::string(1000, 'a'), 512, 50, {{0, 512}, {462, 974}, {924, 1000}, {950, 1000}}},
      {std::string(250, 'a'), 100, 0, {{0, 100}, {100, 200}, {200, 250}}},
      {std::string(100, 'a'), 100, 0, {{0, 100}}},
      {std::string(100, 'a'), 100, 30, {{0, 100}, {70, 100}}},  // the last o bytes again
      {with_dots(250, {79}), 100, 0, {{0, 80}, {80, 180}, {180, 250}}},
      {with_dots(250, {30}), 100, 0, {{0, 100}, {100, 200}, {200, 250}}},  // not past the half
      {with_dots(250, {50}), 100, 0, {{0, 100}, {100, 200}, {200, 250}}},  // must lie after start + s/2
      // The byte at `end` itself counts: a window of s + 1 bytes.
      {with_dots(250, {100}), 100, 0, {{0, 101}, {101, 201}, {201, 250}}},
      // overlap >= window: windows do not overlap...
      {std::string(250, 'a'), 100, 100, {{0, 100}, {100, 200}, {200, 250}}},
      {std::string(250, 'a'), 100, 500, {{0, 100}, {100, 200}, {200, 250}}},
      // ...unless a window grew by its period byte.
      {with_dots(250, {100}), 100, 100, {{0, 101}, {1, 101}, {101, 201}, {201, 250}}},
      {"", 10, 2, {}},
      {"abc", 1, 0, {{0, 1}, {1, 2}, {2, 3}}},
      {"abcd", std::uint64_t{1} << 63, 0, {{0, 4}}},
  };
  // The message reports the text length, not the text, because many cases are a thousand repeated
  // bytes.
  for (const Case& c : cases) {
    const auto got = chunk_text(c.text, {ChunkStrategy::FixedSize, c.size, c.overlap});
    EXPECT_EQ(got, slices(c.text, c.want)) << "size " << c.size << " overlap " << c.overlap << " text "
                                           << c.text.size();
  }
}

// A zero window size acts as one byte, and any overlap at or above that size adds nothing, so the
// loop still advances.
TEST(ChunkText, FixedSizeZeroWindowTerminatesAsOneByte) {
  EXPECT_EQ(chunk_text("abc", {ChunkStrategy::FixedSize, 0, 0}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(chunk_text("abc", {ChunkStrategy::FixedSize, 0, 5}), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ChunkText, Paragraphs) {
  // A paragraph break is two adjacent line feeds. Pieces are trimmed, and empty pieces are
  // dropped, so blank-only input gives no chunks.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"one\ntwo", {"one\ntwo"}},
      {"one\r\n\r\ntwo", {"one\r\n\r\ntwo"}},  // the line feeds are not adjacent
      {"  one \n\n\n\t two\t\n\nthree", {"one", "two", "three"}},
      {"\n\none\n\n", {"one"}},
      {" \n\n \t\r\n\n", {}},
      {"", {}},
      {"a\n\n\v\n\nb", {"a", "\v", "b"}},  // only space, tab, CR and LF are trimmed
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(chunk_text(text, {ChunkStrategy::ByParagraph, 0, 0}), want) << text;
  }
}

TEST(ChunkText, OtherStrategiesKeepTheWholeText) {
  // `chunk_text` returns the whole input as one chunk for every strategy other than fixed-size and
  // paragraph, including the unknown value 7. Empty input still gives one empty chunk.
  for (auto strategy : {ChunkStrategy::WholeDocument, ChunkStrategy::BySection, ChunkStrategy::Passthrough,
                        static_cast<ChunkStrategy>(7)}) {
    EXPECT_EQ(chunk_text("a\n\nb", {strategy, 1, 0}), std::vector<std::string>{"a\n\nb"});
    EXPECT_EQ(chunk_text("", {strategy, 1, 0}), std::vector<std::string>{""});
  }
}

TEST(ChunkDocument, Strategies) {
  ParsedDocument doc;
  doc.content = "intro\n\n## A\nx\n\n## B\ny";
  // The empty middle section checks that BySection drops empty sections.
  doc.sections = {"## A\nx\n\n", "", "## B\ny"};
  using V = std::vector<std::string>;
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::WholeDocument, 0, 0}), V{doc.content});
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::BySection, 0, 0}), (V{"## A\nx\n\n", "## B\ny"}));
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::ByParagraph, 0, 0}), (V{"intro", "## A\nx", "## B\ny"}));
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::FixedSize, 12, 0}),
            chunk_text(doc.content, {ChunkStrategy::FixedSize, 12, 0}));
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::Passthrough, 0, 0}), V{doc.content});
  // Unlike `chunk_text`, `chunk_document` gives no chunks for an unknown strategy.
  EXPECT_EQ(chunk_document(doc, {static_cast<ChunkStrategy>(7), 0, 0}), V{});

  doc.sections = {"", ""};
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::BySection, 0, 0}), V{});
  doc.sections.clear();
  // With no sections at all, BySection falls back to the whole content; sections that are all
  // empty give nothing instead.
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::BySection, 0, 0}), V{doc.content});
  doc.content.clear();
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::WholeDocument, 0, 0}), V{""});
}

TEST(SplitPassages, SmallCases) {
  struct Want {
    std::string text;
    std::string heading;
  };
  // Byte counts for hand-tracing: with max 70, half is 35. The intro is 36 bytes, so "## Trades"
  // starts a new passage. Passage `a` is 35 bytes, so "### Lessons" does too. With max 80, "#
  // T\n\n" plus `a` makes 40 bytes, reaching half of 80 before `b`.
  const std::string intro = "# Title\n\nGold held the week's range.";   // 36 bytes
  const std::string a = "## Trades\n\nBought the dip at 2,310.";        // 35 bytes
  const std::string b = "### Lessons\n\nWait for the close.";           // 33 bytes
  const struct {
    std::string content;
    std::uint64_t max;
    std::vector<Want> want;
  } cases[] = {
      {"", 100, {}},
      {" \n\n\t\r\n", 100, {}},
      {"  one line  ", 100, {{"one line", ""}}},
      // Everything fits: one passage, headings and all.
      {intro + "\n\n" + a + "\n\n" + b, 200, {{intro + "\n\n" + a + "\n\n" + b, ""}}},
      // A heading starts a passage once the current one is half full...
      {intro + "\n\n" + a + "\n\n" + b, 70, {{intro, ""}, {a, "Trades"}, {b, "Lessons"}}},
      // ...and joins the current one while it is not.
      {"# T\n\n" + a + "\n\n" + b, 80, {{"# T\n\n" + a, ""}, {b, "Lessons"}}},
  };
  for (const auto& c : cases) {
    const auto got = split_passages(c.content, {c.max, 0});
    ASSERT_EQ(got.size(), c.want.size()) << c.content;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.want[i].text) << c.content;
      EXPECT_EQ(got[i].heading, c.want[i].heading) << c.content;
      // Each passage's [begin, end) must point back into the content at exactly its text.
      EXPECT_EQ(c.content.substr(got[i].begin, got[i].end - got[i].begin), got[i].text);
    }
  }
}

TEST(SplitPassages, LongDocumentsAreCoveredInOrderWithinTheLimit) {
  // A fixed seed makes every random report the same on each run, so a failure can be reproduced.
  std::mt19937_64 rng(11);
  const auto words = [&](int n) {
    static const char* vocab[] = {"gold", "silver", "yields", "2,310.50", "the", "Fed", "rallied", "desk"};
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + vocab[rng() % 8];
    return out;
  };
  for (int round = 0; round < 20; ++round) {
    std::string content = "# Report " + std::to_string(round) + "\n\n";
    for (int block = 0; block < 12; ++block) {
      switch (rng() % 4) {
        case 0: content += "## Section " + std::to_string(block) + "\n\n"; break;
        case 1: content += "- " + words(6) + "\n- " + words(9) + "\n- " + words(4) + "\n\n"; break;
        default: {
          const int sentences = 1 + static_cast<int>(rng() % 12);
          for (int i = 0; i < sentences; ++i) content += words(3 + static_cast<int>(rng() % 25)) + ". ";
          content += "\n\n";
        }
      }
    }
    // The limit range 120..519 is large enough to hold the longest generated word, while bullets,
    // long sentences and headings still force cuts.
    const std::uint64_t max = 120 + rng() % 400;
    const std::uint64_t overlap = rng() % 100;
    const auto passages = split_passages(content, {max, overlap});
    ASSERT_FALSE(passages.empty());
    // Tracks which content bytes fall inside some passage, to prove that no text outside
    // whitespace is lost between passages.
    std::vector<bool> covered(content.size(), false);
    for (std::size_t i = 0; i < passages.size(); ++i) {
      const Passage& p = passages[i];
      EXPECT_LE(p.end - p.begin, max);
      EXPECT_EQ(content.substr(p.begin, p.end - p.begin), p.text);
      // Passages must be trimmed and non-empty.
      EXPECT_FALSE(p.text.empty() || std::isspace(static_cast<unsigned char>(p.text.front())) ||
                   std::isspace(static_cast<unsigned char>(p.text.back())));
      if (i > 0) {
        // Strictly rising begins and ends mean no passage repeats or contains another.
        EXPECT_GT(p.begin, passages[i - 1].begin);
        EXPECT_GT(p.end, passages[i - 1].end);
        // Overlap repeats at most `overlap` bytes of the previous passage.
        if (p.begin < passages[i - 1].end) {
          EXPECT_LE(passages[i - 1].end - p.begin, overlap);
        }
      }
      for (std::uint64_t at = p.begin; at < p.end; ++at) covered[at] = true;
    }
    for (std::size_t at = 0; at < content.size(); ++at) {
      if (!std::isspace(static_cast<unsigned char>(content[at]))) {
        ASSERT_TRUE(covered[at]) << "round " << round;
      }
    }
  }
}

// With no blanks to cut at, 200 bytes of two-byte characters under a 51-byte limit must be cut at
// even offsets. That gives four passages of at most 50 bytes, so no character is split across
// passages.
TEST(SplitPassages, CutsRunsWithoutBlanksOutsideCharacters) {
  std::string content;
  for (int i = 0; i < 100; ++i) content += "\xc3\xa9";  // 200 bytes of two-byte characters
  const auto passages = split_passages(content, {51, 0});
  ASSERT_EQ(passages.size(), 4u);
  for (const Passage& p : passages) {
    EXPECT_EQ(p.text.size() % 2, 0u);
    EXPECT_LE(p.text.size(), 51u);
  }
}

}  // namespace
}  // namespace zel
