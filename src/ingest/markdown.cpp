// Each pattern of the parser is matched by a small scanner written for that
// pattern alone. A backtracking engine recurses with the length of the lazy
// summary capture and overflows the stack on large documents; these scanners
// find the same match an ECMAScript engine finds (leftmost start, then its
// greedy/lazy choices) in one linear pass and constant stack. Where the
// engine would backtrack, the comment says why the scanner does not need to.
#include "zel/markdown.hpp"

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <locale.h>

#include "core/ascii.hpp"
#include "ingest/market_figures.hpp"
#include "zel/document.hpp"

namespace zel {
namespace {

constexpr std::size_t MARKET_HEAD_BYTES = 1000;
constexpr std::size_t NPOS = std::string_view::npos;

// Character classes over bytes, as the ECMAScript grammar applies them to
// char text in the "C" locale: bytes from 0x80 up belong to none of them.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// "." matches anything but these; multiline "^" and "$" match next to them.
bool is_line_terminator(char c) { return c == '\n' || c == '\r'; }
bool is_colon_or_space(char c) { return c == ':' || is_space(c); }
bool is_digit_or_comma(char c) { return is_digit(c) || c == ','; }
bool is_digit_or_dot(char c) { return is_digit(c) || c == '.'; }

template <class Pred>
std::size_t skip_while(std::string_view text, std::size_t pos, Pred pred) {
  while (pos < text.size() && pred(text[pos])) ++pos;
  return pos;
}

std::size_t find_line_terminator(std::string_view text, std::size_t pos) {
  while (pos < text.size() && !is_line_terminator(text[pos])) ++pos;
  return pos;
}

bool literal_at(std::string_view text, std::size_t pos, std::string_view word, bool fold_case = false) {
  if (pos > text.size() || text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = fold_case ? detail::ascii_lower(text[pos + i]) : text[pos + i];
    if (c != word[i]) return false;
  }
  return true;
}

// --- market figures: keyword, "[:\s]*", then a capture of one shape -------

enum class Shape {
  Price,          // \$?([\d,]+\.?\d*)
  Number,         // ([\d.]+)
  PercentNumber,  // ([\d.]+)%
  Word,           // (\w+)
};

struct FigurePattern {
  std::string_view keyword;  // lower case when fold_case
  bool fold_case;
  Shape shape;
};

constexpr FigurePattern GOLD{"gold", true, Shape::Price};
constexpr FigurePattern SILVER{"silver", true, Shape::Price};
constexpr FigurePattern DXY{"DXY", false, Shape::Number};
constexpr FigurePattern VIX{"VIX", false, Shape::Number};
constexpr FigurePattern YIELD_10Y{"10Y", false, Shape::PercentNumber};
constexpr FigurePattern GSR{"GSR", false, Shape::Number};
constexpr FigurePattern BIAS{"bias", true, Shape::Word};

// The capture starting at `pos`, just after the separator run, or nothing
// when the shape does not match there. The separator run "[:\s]*" never
// needs to give back characters: neither ":" nor white space can begin a
// capture, and "$" is tried before the digits only when it is there.
std::optional<std::string_view> capture_at(std::string_view text, std::size_t pos, Shape shape) {
  std::size_t end = pos;
  switch (shape) {
    case Shape::Price:
      if (pos < text.size() && text[pos] == '$') ++pos;
      end = skip_while(text, pos, is_digit_or_comma);
      if (end == pos) return std::nullopt;
      if (end < text.size() && text[end] == '.') ++end;
      end = skip_while(text, end, is_digit);
      break;
    case Shape::Number:
    case Shape::PercentNumber:
      // "%" is not in the class, so the greedy run never has to shrink for it.
      end = skip_while(text, pos, is_digit_or_dot);
      if (end == pos) return std::nullopt;
      if (shape == Shape::PercentNumber && (end >= text.size() || text[end] != '%')) return std::nullopt;
      break;
    case Shape::Word:
      end = skip_while(text, pos, is_word);
      if (end == pos) return std::nullopt;
      break;
  }
  return text.substr(pos, end - pos);
}

// Capture group 1 of the leftmost match of the pattern.
std::optional<std::string_view> find_figure(std::string_view text, const FigurePattern& pattern) {
  for (std::size_t p = 0; p + pattern.keyword.size() <= text.size(); ++p) {
    if (!literal_at(text, p, pattern.keyword, pattern.fold_case)) continue;
    const std::size_t after = skip_while(text, p + pattern.keyword.size(), is_colon_or_space);
    if (auto capture = capture_at(text, after, pattern.shape)) return capture;
  }
  return std::nullopt;
}

// The C library's string-to-float, as std::stof uses it (longest valid
// prefix), pinned to the "C" locale. Text that does not start a number, and a
// value outside float range (overflow or underflow, which std::stof reports by
// throwing), give no value: one bad figure must not fail the whole document.
std::optional<float> to_float(std::string_view digits) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string text(digits);
  char* end = nullptr;
  const int saved_errno = errno;
  errno = 0;
  const float value = c_locale ? strtof_l(text.c_str(), &end, c_locale) : std::strtof(text.c_str(), &end);
  const bool out_of_range = errno == ERANGE;
  errno = saved_errno;
  if (end == text.c_str() || out_of_range) return std::nullopt;
  return value;
}

std::optional<float> figure(std::string_view text, const FigurePattern& pattern) {
  const auto capture = find_figure(text, pattern);
  if (!capture) return std::nullopt;
  return to_float(*capture);
}

std::optional<float> price(std::string_view text, const FigurePattern& pattern) {
  const auto capture = find_figure(text, pattern);
  if (!capture) return std::nullopt;
  std::string digits;
  for (char c : *capture) {
    if (c != ',') digits.push_back(c);
  }
  return to_float(digits);
}

std::optional<std::string> bias_word(std::string_view text) {
  const auto capture = find_figure(text, BIAS);
  if (!capture) return std::nullopt;
  std::string word(*capture);
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (word == "BULLISH" || word == "BEARISH" || word == "NEUTRAL") return word;
  return std::nullopt;
}

// --- document structure ---------------------------------------------------

// "^#\s+(.+)$", multiline. "\s+" may cross line ends; when it runs to the end
// of the text the engine gives characters back until ".+" can start on one
// that is not a line terminator, so the title is then a lone blank character
// and what follows it on its line.
std::string_view find_title(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t line = 0;
  while (line < n) {
    if (text[line] == '#') {
      const std::size_t blank = line + 1;
      const std::size_t run_end = skip_while(text, blank, is_space);
      std::size_t start = NPOS;
      if (run_end > blank) {
        if (run_end < n) {
          start = run_end;
        } else {
          for (std::size_t j = n - 1; j > blank; --j) {
            if (!is_line_terminator(text[j])) {
              start = j;
              break;
            }
          }
        }
      }
      if (start != NPOS) return text.substr(start, find_line_terminator(text, start) - start);
    }
    line = find_line_terminator(text, line) + 1;
  }
  return {};
}

// Start offsets of the non-overlapping matches of "##\s+[^\n]+", left to
// right. A match runs to the next line feed, so a later "##" on the same line
// starts no section.
std::vector<std::size_t> section_starts(std::string_view text) {
  const std::size_t n = text.size();
  std::vector<std::size_t> starts;
  std::size_t p = 0;
  while ((p = text.find("##", p)) != NPOS) {
    const std::size_t blank = p + 2;
    const std::size_t run_end = skip_while(text, blank, is_space);
    std::size_t rest = NPOS;  // where "[^\n]+" starts
    if (run_end > blank) {
      if (run_end < n) {
        rest = run_end;
      } else {
        // The run reaches the end of the text: "\s+" gives back blanks until
        // one that is not a line feed can start the rest.
        for (std::size_t j = n - 1; j > blank; --j) {
          if (text[j] != '\n') {
            rest = j;
            break;
          }
        }
      }
    }
    if (rest == NPOS) {
      ++p;
      continue;
    }
    starts.push_back(p);
    const std::size_t line_feed = text.find('\n', rest);
    p = line_feed == NPOS ? n : line_feed;
  }
  return starts;
}

// Capture group 1 of every non-overlapping match of
// "\!\[.*?\]\((.*?\.png)\)". Every character of a match lies on one line.
// The first lazy part ends at the first "](" of the line after "![" and the
// second at the first ".png)" after that: if either is missing on the line,
// no later "![" of the same line can match either.
std::vector<std::string> find_images(std::string_view text) {
  const std::size_t n = text.size();
  std::vector<std::string> images;
  std::size_t line_end = 0;  // first line terminator at or after p, once p < line_end
  std::size_t p = 0;
  while ((p = text.find("![", p)) != NPOS) {
    if (p >= line_end) line_end = find_line_terminator(text, p);
    const std::size_t alt_start = p + 2;
    const std::size_t close = text.substr(alt_start, line_end - alt_start).find("](");
    if (close != NPOS) {
      const std::size_t target = alt_start + close + 2;
      const std::size_t ext = text.substr(target, line_end - target).find(".png)");
      if (ext != NPOS) {
        images.emplace_back(text.substr(target, ext + 4));
        p = target + ext + 5;
        continue;
      }
    }
    if (line_end == n) break;
    p = line_end;
  }
  return images;
}

// Capture group 1 of "##\s*(?:Executive\s+)?Summary\s*\n([\s\S]*?)(?=\n##|$)"
// where "$" is the end of the text.
std::optional<std::string_view> find_summary(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t p = 0;
  while ((p = text.find("##", p)) != NPOS) {
    // The blank runs before "Executive" and "Summary" cannot give back
    // characters: a blank can begin neither word.
    const std::size_t word = skip_while(text, p + 2, is_space);
    std::size_t after = NPOS;
    if (literal_at(text, word, "Executive")) {
      const std::size_t gap = word + 9;
      const std::size_t next = skip_while(text, gap, is_space);
      if (next > gap && literal_at(text, next, "Summary")) after = next + 7;
    }
    if (after == NPOS && literal_at(text, word, "Summary")) after = word + 7;
    if (after != NPOS) {
      // "\s*\n" ends at the last line feed of the blank run after the word.
      const std::size_t run_end = skip_while(text, after, is_space);
      const std::size_t line_feed = text.substr(after, run_end - after).rfind('\n');
      if (line_feed != NPOS) {
        const std::size_t body = after + line_feed + 1;
        const std::size_t stop = text.find("\n##", body);
        return text.substr(body, (stop == NPOS ? n : stop) - body);
      }
    }
    ++p;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view BLANKS = " \t\n\r";
  const std::size_t first = s.find_first_not_of(BLANKS);
  if (first == NPOS) return {};
  return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

}  // namespace

MarketData extract_market_data(std::string_view text) {
  MarketData data;
  data.gold_price = price(text, GOLD);
  data.silver_price = price(text, SILVER);
  data.dxy = figure(text, DXY);
  data.vix = figure(text, VIX);
  data.yield_10y = figure(text, YIELD_10Y);
  data.gsr = figure(text, GSR);
  data.bias = bias_word(text);
  return data;
}

Result<ParsedDocument> parse_markdown(std::string_view content, std::string_view filename) {
  ParsedDocument doc;
  doc.content = std::string(content);
  if (!filename.empty()) doc.date = extract_date_from_filename(filename).value_or("");
  doc.type = detect_document_type(filename, content);

  MarketData market = extract_market_data(content.substr(0, MARKET_HEAD_BYTES));
  ingest_detail::copy_market_figures(market, doc);
  if (market.bias) doc.bias = std::move(*market.bias);

  doc.title = std::string(find_title(content));

  const std::vector<std::size_t> starts = section_starts(content);
  doc.sections.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : content.size();
    doc.sections.emplace_back(content.substr(starts[i], end - starts[i]));
  }

  doc.images = find_images(content);
  if (auto summary = find_summary(content)) doc.summary = std::string(trim(*summary));
  return doc;
}

}  // namespace zel
