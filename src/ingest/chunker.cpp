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

// -- passages --------------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A trimmed byte range of the content that passages are packed from.
struct Unit {
  std::size_t begin;
  std::size_t end;
  bool starts_section;
};

// The heading text of a line of '#'s, a space and a title; empty otherwise.
std::string_view heading_of(std::string_view line) {
  std::size_t marks = 0;
  while (marks < line.size() && line[marks] == '#') ++marks;
  if (marks == 0 || marks > 6 || marks >= line.size() || line[marks] != ' ') return {};
  return trim(line.substr(marks + 1));
}

std::size_t heading_level(std::string_view line) {
  if (heading_of(line).empty()) return 0;
  return line.find_first_not_of('#');
}

// Paragraphs (runs of lines between blank lines), trimmed; a heading line
// always starts a new paragraph and marks it as starting a section.
std::vector<Unit> paragraph_units(std::string_view text) {
  std::vector<Unit> out;
  std::size_t pos = 0;
  std::size_t open = std::string_view::npos;  // start of the paragraph being read
  std::size_t last_end = 0;                   // end of its last non-blank line
  bool open_is_section = false;
  const auto close = [&] {
    if (open != std::string_view::npos) out.push_back({open, last_end, open_is_section});
    open = std::string_view::npos;
  };
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    const std::string_view body = trim(line);
    if (body.empty()) {
      close();
    } else {
      const std::size_t first = pos + static_cast<std::size_t>(body.data() - line.data());
      if (heading_level(body) >= 2) {
        close();
        open_is_section = true;
        open = first;
      } else if (open == std::string_view::npos) {
        open_is_section = false;
        open = first;
      }
      last_end = first + body.size();
    }
    pos = eol + 1;
  }
  close();
  return out;
}

// Ends of the sentences in [begin, end): after ". ", "? ", "! " and at line feeds.
std::vector<std::size_t> sentence_ends(std::string_view text, std::size_t begin, std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = begin; i + 1 < end; ++i) {
    const char c = text[i];
    if (c == '\n' || ((c == '.' || c == '?' || c == '!') && is_blank(text[i + 1]))) out.push_back(i + 1);
  }
  out.push_back(end);
  return out;
}

// Splits a unit longer than `max` into sentence runs, and sentences longer
// than `max` at the last blank before the limit.
void split_long_unit(std::string_view text, const Unit& unit, std::size_t max, std::vector<Unit>& out) {
  std::size_t start = unit.begin;
  bool first = true;
  const auto emit = [&](std::size_t b, std::size_t e) {
    const std::string_view piece = trim(text.substr(b, e - b));
    if (piece.empty()) return;
    const std::size_t pb = static_cast<std::size_t>(piece.data() - text.data());
    out.push_back({pb, pb + piece.size(), first && unit.starts_section});
    first = false;
  };
  for (const std::size_t sentence_end : sentence_ends(text, unit.begin, unit.end)) {
    while (sentence_end - start > max) {
      std::size_t cut = start + max;
      while (cut > start && !is_blank(text[cut])) --cut;
      if (cut == start) {
        // No blank: cut anywhere, but not inside a UTF-8 sequence.
        cut = start + max;
        while (cut > start + 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      }
      emit(start, cut);
      start = cut;
    }
    emit(start, sentence_end);
    start = sentence_end;
  }
}

bool starts_sentence(std::string_view text, std::size_t i) {
  if (i == 0 || i >= text.size() || is_blank(text[i])) return false;
  const char before = text[i - 1];
  if (before == '\n') return true;
  return is_blank(before) && i >= 2 && (text[i - 2] == '.' || text[i - 2] == '?' || text[i - 2] == '!');
}

// Where a passage that continues after `prev` may start: the first sentence
// start inside its last `overlap` bytes, or `fallback` when there is none.
std::size_t overlap_start(std::string_view text, const Passage& prev, std::size_t overlap, std::size_t fallback) {
  if (overlap == 0 || prev.end - prev.begin <= overlap) return fallback;
  for (std::size_t i = prev.end - overlap; i < prev.end; ++i) {
    if (starts_sentence(text, i)) return i;
  }
  return fallback;
}

// The heading of the section that `offset` lies in.
std::string heading_before(std::string_view text, const std::vector<Unit>& paragraphs, std::size_t offset) {
  std::string_view heading;
  for (const Unit& p : paragraphs) {
    if (p.begin > offset) break;
    if (p.starts_section) {
      const std::size_t eol = std::min(text.find('\n', p.begin), p.end);
      heading = heading_of(text.substr(p.begin, eol - p.begin));
    }
  }
  return std::string(heading);
}

}  // namespace

std::vector<Passage> split_passages(std::string_view content, const PassageConfig& config) {
  const std::size_t max = static_cast<std::size_t>(std::max<std::uint64_t>(config.max_bytes, 1));
  const std::size_t overlap = static_cast<std::size_t>(std::min<std::uint64_t>(config.overlap_bytes, max / 2));
  const std::vector<Unit> paragraphs = paragraph_units(content);
  std::vector<Unit> units;
  for (const Unit& p : paragraphs) {
    if (p.end - p.begin <= max) {
      units.push_back(p);
    } else {
      split_long_unit(content, p, max, units);
    }
  }
  std::vector<Passage> out;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool open = false;
  const auto emit = [&] {
    Passage& p = out.emplace_back();
    p.begin = begin;
    p.end = end;
    p.text.assign(content.substr(begin, end - begin));
    p.heading = heading_before(content, paragraphs, begin);
  };
  for (const Unit& u : units) {
    if (!open) {
      begin = u.begin, end = u.end, open = true;
      continue;
    }
    const bool fits = u.end - begin <= max;
    const bool section_break = u.starts_section && end - begin >= max / 2;
    if (fits && !section_break) {
      end = u.end;
      continue;
    }
    emit();
    begin = u.begin;
    if (!u.starts_section) {
      const std::size_t start = overlap_start(content, out.back(), overlap, u.begin);
      if (u.end - start <= max) begin = start;
    }
    end = u.end;
  }
  if (open) emit();
  return out;
}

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
