// The passage splitter and the fixed-size chunker, with sizes from the
// first two bytes: every piece lies inside the text and keeps to its size.
#include "fuzz_util.hpp"
#include "zel/chunker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zel;
  if (size < 2) return 0;
  const PassageConfig config{.max_bytes = data[0] * 4u, .overlap_bytes = data[1] * 2u};
  const std::string_view content = fuzz::as_text(data + 2, size - 2);
  const std::uint64_t longest = std::max<std::uint64_t>(config.max_bytes, 1);
  std::uint64_t last_begin = 0;
  for (const Passage& p : split_passages(content, config)) {
    fuzz::check(p.begin <= p.end && p.end <= content.size() && p.begin >= last_begin,
                "passages lie in the content, in order");
    fuzz::check(p.text.size() <= longest, "a passage keeps to max_bytes");
    fuzz::check(content.substr(p.begin, p.end - p.begin).find(p.text) != std::string_view::npos,
                "a passage's text lies in its bytes");
    last_begin = p.begin;
  }
  const ChunkConfig fixed{.strategy = ChunkStrategy::FixedSize, .chunk_size = data[0] + 1u, .overlap = data[1]};
  // A window may end just after a "." at its last byte: one byte past chunk_size.
  for (const std::string& chunk : chunk_text(content, fixed))
    fuzz::check(chunk.size() <= fixed.chunk_size + 1 && content.find(chunk) != std::string_view::npos,
                "a fixed-size chunk keeps to its size and lies in the text");
  return 0;
}
