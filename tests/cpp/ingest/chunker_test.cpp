#include "zel/chunker.hpp"

#include "test_util.hpp"

namespace zel {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

std::vector<std::string> slices(const std::string& text, const Spans& spans) {
  std::vector<std::string> out;
  for (auto [begin, end] : spans) out.push_back(text.substr(begin, end - begin));
  return out;
}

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
  for (const Case& c : cases) {
    const auto got = chunk_text(c.text, {ChunkStrategy::FixedSize, c.size, c.overlap});
    EXPECT_EQ(got, slices(c.text, c.want)) << "size " << c.size << " overlap " << c.overlap << " text "
                                           << c.text.size();
  }
}

TEST(ChunkText, FixedSizeZeroWindowTerminatesAsOneByte) {
  EXPECT_EQ(chunk_text("abc", {ChunkStrategy::FixedSize, 0, 0}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(chunk_text("abc", {ChunkStrategy::FixedSize, 0, 5}), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ChunkText, Paragraphs) {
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
  for (auto strategy : {ChunkStrategy::WholeDocument, ChunkStrategy::BySection, ChunkStrategy::Passthrough,
                        static_cast<ChunkStrategy>(7)}) {
    EXPECT_EQ(chunk_text("a\n\nb", {strategy, 1, 0}), std::vector<std::string>{"a\n\nb"});
    EXPECT_EQ(chunk_text("", {strategy, 1, 0}), std::vector<std::string>{""});
  }
}

TEST(ChunkDocument, Strategies) {
  ParsedDocument doc;
  doc.content = "intro\n\n## A\nx\n\n## B\ny";
  doc.sections = {"## A\nx\n\n", "", "## B\ny"};
  using V = std::vector<std::string>;
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::WholeDocument, 0, 0}), V{doc.content});
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::BySection, 0, 0}), (V{"## A\nx\n\n", "## B\ny"}));
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::ByParagraph, 0, 0}), (V{"intro", "## A\nx", "## B\ny"}));
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::FixedSize, 12, 0}),
            chunk_text(doc.content, {ChunkStrategy::FixedSize, 12, 0}));
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::Passthrough, 0, 0}), V{doc.content});
  EXPECT_EQ(chunk_document(doc, {static_cast<ChunkStrategy>(7), 0, 0}), V{});

  doc.sections = {"", ""};
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::BySection, 0, 0}), V{});
  doc.sections.clear();
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::BySection, 0, 0}), V{doc.content});
  doc.content.clear();
  EXPECT_EQ(chunk_document(doc, {ChunkStrategy::WholeDocument, 0, 0}), V{""});
}

}  // namespace
}  // namespace zel
