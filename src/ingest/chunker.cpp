#include "zel/chunker.hpp"

#include <algorithm>
#include <cstring>

namespace zel {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view BLANKS = " \t\n\r";
  const std::size_t first = s.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

// Pieces between runs of two or more line feeds ("\n\n+"), trimmed, the
// empty ones dropped.
std::vector<std::string> paragraphs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t piece = 0;
  std::size_t pos = 0;
  const auto keep = [&](std::size_t end) {
    const std::string_view p = trim(text.substr(piece, end - piece));
    if (!p.empty()) out.emplace_back(p);
  };
  while ((pos = text.find("\n\n", pos)) != std::string_view::npos) {
    keep(pos);
    pos = text.find_first_not_of('\n', pos);
    if (pos == std::string_view::npos) pos = text.size();
    piece = pos;
  }
  keep(text.size());
  return out;
}

std::vector<std::string> fixed_windows(std::string_view text, std::uint64_t chunk_size, std::uint64_t overlap) {
  const std::size_t n = text.size();
  // A zero-length window would never advance.
  const std::uint64_t size = std::max<std::uint64_t>(chunk_size, 1);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = size >= n - start ? n : start + static_cast<std::size_t>(size);
    if (end < n) {
      // The last "." at or before `end` (the byte at `end` itself counts, so
      // a window can be one byte longer than chunk_size), if it lies past the
      // middle of the window.
      const std::size_t half = start + static_cast<std::size_t>(size / 2);
      const void* dot = memrchr(text.data() + half + 1, '.', end - half);
      if (dot != nullptr) end = static_cast<const char*>(dot) - text.data() + 1;
    }
    out.emplace_back(text.substr(start, end - start));
    const std::size_t next = overlap < end ? end - static_cast<std::size_t>(overlap) : end;
    if (next <= start) {
      if (end >= n) break;
      start = end;
    } else {
      if (next >= n) break;
      start = next;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, const ChunkConfig& config) {
  switch (config.strategy) {
    case ChunkStrategy::ByParagraph:
      return paragraphs(text);
    case ChunkStrategy::FixedSize:
      return fixed_windows(text, config.chunk_size, config.overlap);
    default:
      return {std::string(text)};
  }
}

std::vector<std::string> chunk_document(const ParsedDocument& document, const ChunkConfig& config) {
  switch (config.strategy) {
    case ChunkStrategy::WholeDocument:
      return {document.content};
    case ChunkStrategy::BySection: {
      if (document.sections.empty()) return {document.content};
      std::vector<std::string> out;
      for (const std::string& section : document.sections) {
        if (!section.empty()) out.push_back(section);
      }
      return out;
    }
    case ChunkStrategy::ByParagraph:
    case ChunkStrategy::FixedSize:
    case ChunkStrategy::Passthrough:
      return chunk_text(document.content, config);
  }
  return {};
}

}  // namespace zel
