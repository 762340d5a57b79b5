// Cutting texts and parsed documents into chunks for embedding or indexing.
// Pure functions, safe to call from any thread; sizes count bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zel/markdown.hpp"

namespace zel {

enum class ChunkStrategy : std::int32_t {
  WholeDocument = 0,
  BySection = 1,
  ByParagraph = 2,
  FixedSize = 3,
  Passthrough = 4,
};

struct ChunkConfig {
  ChunkStrategy strategy = ChunkStrategy::FixedSize;
  // FixedSize: window length in bytes; 0 is treated as 1.
  std::uint64_t chunk_size = 512;
  // FixedSize: how far a window starts before the end of the previous one.
  std::uint64_t overlap = 50;
};

// ByParagraph: the trimmed, non-empty pieces between runs of two or more line
// feeds. FixedSize: windows of chunk_size bytes, ended early after a "." in
// their second half, each starting `overlap` bytes before the previous end;
// an empty text gives no chunk. Any other strategy: the whole text as one
// chunk, even when empty.
std::vector<std::string> chunk_text(std::string_view text, const ChunkConfig& config);

// WholeDocument: the content. BySection: the non-empty sections, or the
// content when there are none. ByParagraph, FixedSize, Passthrough:
// chunk_text of the content. Any other value: no chunk.
std::vector<std::string> chunk_document(const ParsedDocument& document, const ChunkConfig& config);

}  // namespace zel
