// The Markdown parser: a file name (the first line, when short) and a
// document; the parsed document keeps its content, and every chunking of
// it stays inside it.
#include "fuzz_util.hpp"
#include "zel/chunker.hpp"
#include "zel/markdown.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zel;
  std::string_view content = fuzz::as_text(data, size);
  std::string_view filename;
  if (const auto nl = content.find('\n'); nl != std::string_view::npos && nl <= 64) {
    filename = content.substr(0, nl);
    content.remove_prefix(nl + 1);
  }
  (void)extract_market_data(content);
  const auto doc = parse_markdown(content, filename);
  fuzz::check(doc.has_value() && doc->content == content, "a parsed document keeps its content");
  for (const std::string& section : doc->sections)
    fuzz::check(content.find(section) != std::string_view::npos, "a section is a piece of the content");
  for (const auto strategy : {ChunkStrategy::WholeDocument, ChunkStrategy::BySection, ChunkStrategy::ByParagraph,
                              ChunkStrategy::FixedSize}) {
    for (const std::string& chunk : chunk_document(*doc, ChunkConfig{.strategy = strategy, .chunk_size = 64, .overlap = 8}))
      fuzz::check(chunk.size() <= content.size(), "a chunk is no longer than its document");
  }
  return 0;
}
