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

// A piece of a document's content short enough for a sentence encoder.
struct Passage {
  // The content's bytes [begin, end): passages are contiguous, in order,
  // and may overlap by a few sentences.
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::string text;
  // The heading ("##" and below, without the marks) of the section the
  // passage begins in; empty before the first one.
  std::string heading;
};

struct PassageConfig {
  // The longest passage in bytes; a single sentence longer than this is cut
  // at a space (or anywhere, when it has none). 0 is treated as 1.
  std::uint64_t max_bytes = 1000;
  // How much of the previous passage's end a passage may repeat, in whole
  // sentences, when it continues the same section.
  std::uint64_t overlap_bytes = 200;
};

// The passages of `content`, each at most max_bytes long (trimmed of blank
// space at both ends): headings first, then paragraphs, then sentences. A
// heading line starts a new passage unless the current one is under half
// full; paragraphs are packed whole while they fit; a paragraph that does not
// fit alone is cut at sentence ends (". ", "? ", "! " or a line feed). A
// content that fits is one passage; blank content gives none.
std::vector<Passage> split_passages(std::string_view content, const PassageConfig& config = {});

// WholeDocument: the content. BySection: the non-empty sections, or the
// content when there are none. ByParagraph, FixedSize, Passthrough:
// chunk_text of the content. Any other value: no chunk.
std::vector<std::string> chunk_document(const ParsedDocument& document, const ChunkConfig& config);

}  // namespace zel
