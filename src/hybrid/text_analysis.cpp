#include "zel/text_analysis.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/ascii.hpp"

namespace zel::hybrid {
namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Built once at load time and never changed, so concurrent readers are safe.
const std::unordered_set<std::string, StringHash, std::equal_to<>> STOP_WORDS = {
    "a",  "an",   "and",  "are",  "as",  "at",  "be",   "but",  "by",   "for",
    "from", "has", "have", "he",   "in",  "is",  "it",   "its",  "of",   "on",
    "that", "the", "they", "this", "to",  "was", "were", "will", "with",
};

constexpr std::string_view ASCII_NAME = "ascii";
constexpr std::string_view UNICODE_NAME = "unicode";

constexpr bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Spelled out instead of isalnum so that no locale can turn bytes from 0x80
// up into letters.
constexpr bool is_token_byte(unsigned char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

// Calls `emit(std::string_view)` for each token of `text` (Ascii analyzer).
template <class Emit>
void for_each_token(std::string_view text, Emit&& emit) {
  std::size_t start = 0;
  bool in_token = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool token_byte = is_token_byte(static_cast<unsigned char>(text[i]));
    if (token_byte && !in_token) {
      start = i;
      in_token = true;
    } else if (!token_byte && in_token) {
      emit(text.substr(start, i - start));
      in_token = false;
    }
  }
  if (in_token) emit(text.substr(start));
}

std::string_view stem_view(std::string_view term) {
  if (term.size() <= 3) return term;
  if (term.ends_with("ing")) return term.substr(0, term.size() - 3);
  if (term.ends_with("ed")) return term.substr(0, term.size() - 2);
  if (term.back() == 's' && !term.ends_with("ss")) return term.substr(0, term.size() - 1);
  return term;
}

// -- the Unicode analyzer -------------------------------------------------------------

enum class CharClass : std::uint8_t {
  Separator,
  Word,       // letters, marks, digits
  Ideograph,  // Han and kana: scripts written without spaces
  Format,     // invisible format characters (joiners): inside a word only
};

bool is_ideographic(UChar32 c) {
  if (c == 0x30FC || c == 0xFF70) return true;  // the prolonged sound marks of kana
  UErrorCode error = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &error);
  return U_SUCCESS(error) && (script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA);
}

// The class of a character from U+0080 up (negative: invalid UTF-8).
CharClass classify_beyond_ascii(UChar32 c) {
  if (c < 0) return CharClass::Separator;
  const std::uint32_t category = U_GET_GC_MASK(c);
  if (category & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) {
    return is_ideographic(c) ? CharClass::Ideograph : CharClass::Word;
  }
  if (category & U_GC_CF_MASK) return CharClass::Format;
  return CharClass::Separator;
}

// A token of the Unicode analyzer: bytes [begin, end) of the text. A piece
// of Han or kana may stand alone whatever its length.
struct Piece {
  std::size_t begin;
  std::size_t end;
  bool ideographic;
  bool ascii;  // every byte below 0x80: no folding beyond ASCII lowercase
};

// Whether a '-' between `before` (the number so far) and `after` joins an
// ISO date: a year or a year and month before it, two digits and no third
// after it.
bool continues_date(std::string_view before, std::string_view after) {
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); });
  };
  const bool year = before.size() == 4 && digits(before);
  const bool year_month = before.size() == 7 && digits(before.substr(0, 4)) && before[4] == '-' && digits(before.substr(5));
  return (year || year_month) && after.size() >= 2 && digits(after.substr(0, 2)) &&
         (after.size() == 2 || !is_ascii_digit(static_cast<unsigned char>(after[2])));
}

// Calls `emit(Piece)` for each token of `text` (Unicode analyzer), in order.
template <class Emit>
void for_each_piece(std::string_view text, Emit&& emit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::size_t word_start = 0;
  bool in_word = false;
  bool numeric = false;  // the word so far is digits with '.' or ',' between them
  bool last_digit = false;
  bool ascii = true;  // the word so far
  // Char starts of the current run of Han and kana, and the end of its last one.
  std::vector<std::size_t> run;
  std::size_t run_end = 0;

  const auto end_word = [&](std::size_t at) {
    if (in_word) emit(Piece{word_start, at, false, ascii});
    in_word = false;
  };
  const auto end_run = [&] {
    if (run.size() == 1) emit(Piece{run[0], run_end, true, false});
    for (std::size_t i = 0; i + 1 < run.size(); ++i) {
      emit(Piece{run[i], i + 2 < run.size() ? run[i + 2] : run_end, true, false});
    }
    run.clear();
  };

  std::int64_t i = 0;
  while (i < length) {
    const auto at = static_cast<std::size_t>(i);
    const std::uint8_t byte = bytes[i];
    UChar32 c;
    if (byte < 0x80) {  // most text: no decoding
      c = byte;
      ++i;
    } else {
      U8_NEXT(bytes, i, length, c);
    }
    const CharClass cls = c >= 0 && c < 0x80 ? (is_ascii_alnum(static_cast<unsigned char>(c)) ? CharClass::Word
                                                                                               : CharClass::Separator)
                                             : classify_beyond_ascii(c);
    if (cls == CharClass::Ideograph) {
      end_word(at);
      run.push_back(at);
      run_end = static_cast<std::size_t>(i);
      continue;
    }
    if (!run.empty()) end_run();
    if (cls == CharClass::Word) {
      const bool digit = c < 0x80 && is_ascii_digit(static_cast<unsigned char>(c));
      if (!in_word) {
        word_start = at;
        in_word = true;
        numeric = digit;
        ascii = c < 0x80;
      } else {
        numeric = numeric && digit;
        ascii = ascii && c < 0x80;
      }
      last_digit = digit;
      // The rest of a run of ASCII letters and digits, in one tight loop.
      while (i < length && is_ascii_alnum(bytes[i])) {
        last_digit = is_ascii_digit(bytes[i]);
        numeric = numeric && last_digit;
        ++i;
      }
      continue;
    }
    if (cls == CharClass::Format && in_word) {
      ascii = false;
      continue;
    }
    if (in_word && numeric && last_digit) {
      // 3.85 and 2,650 stay whole; 3.85% keeps its sign.
      if ((c == '.' || c == ',') && i < length && is_ascii_digit(bytes[i])) {
        last_digit = false;
        continue;
      }
      if (c == '%') {
        end_word(static_cast<std::size_t>(i));
        continue;
      }
      // 2024-07-11 and 2024-07 stay whole; ranges such as 2,600-2,650 do not.
      if (c == '-' && continues_date(text.substr(word_start, at - word_start), text.substr(at + 1))) {
        last_digit = false;
        continue;
      }
    }
    end_word(at);
  }
  end_word(text.size());
  if (!run.empty()) end_run();
}

// Whether a mark after a letter of `script` is an accent to drop: only for
// the alphabets whose readers write without them at will. Kana's voicing
// marks, Cyrillic's й and the vowel signs of other scripts make other
// letters.
bool drops_accents(UScriptCode script) { return script == USCRIPT_LATIN || script == USCRIPT_GREEK; }

// `token` case-folded (unless keep_case) and compatibility-normalised, the
// accents of Latin and Greek letters dropped.
void fold(std::string_view token, bool keep_case, std::string& out) {
  out.assign(token);
  UErrorCode error = U_ZERO_ERROR;
  const icu::Normalizer2* compatible =
      keep_case ? icu::Normalizer2::getNFKCInstance(error) : icu::Normalizer2::getNFKCCasefoldInstance(error);
  const icu::Normalizer2* decompose = icu::Normalizer2::getNFDInstance(error);
  const icu::Normalizer2* compose = icu::Normalizer2::getNFCInstance(error);
  if (U_FAILURE(error)) return;  // no ICU data: the token as written
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(token.data(), static_cast<std::int32_t>(token.size())));
  const icu::UnicodeString parts = decompose->normalize(compatible->normalize(source, error), error);
  icu::UnicodeString bare;
  UScriptCode base = USCRIPT_COMMON;
  for (std::int32_t i = 0; i < parts.length();) {
    const UChar32 c = parts.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK) {
      if (drops_accents(base)) continue;
    } else {
      UErrorCode script_error = U_ZERO_ERROR;
      base = uscript_getScript(c, &script_error);
    }
    bare.append(c);
  }
  const icu::UnicodeString folded = compose->normalize(bare, error);
  if (U_FAILURE(error)) return;
  out.clear();
  folded.toUTF8String(out);
}

std::size_t count_chars(std::string_view term) {
  std::size_t n = 0;
  for (const char c : term) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Calls `emit(term, begin, end)` for each term `text` analyses to, with the
// byte range of the token it came from.
template <class Emit>
void for_each_term(std::string_view text, const AnalysisOptions& config, Emit&& emit) {
  std::string term;
  if (config.analyzer == Analyzer::Ascii) {
    for_each_token(text, [&](std::string_view t) {
      if (t.size() < config.min_term_length) return;
      term.assign(t);
      if (!config.case_sensitive) {
        for (char& c : term) c = zel::detail::ascii_lower(c);
      }
      if (is_stop_word(term)) return;
      if (config.use_stemming) term.resize(stem_view(term).size());
      const auto begin = static_cast<std::size_t>(t.data() - text.data());
      emit(term, begin, begin + t.size());
    });
    return;
  }
  for_each_piece(text, [&](const Piece& p) {
    const std::string_view token = text.substr(p.begin, p.end - p.begin);
    if (p.ascii) {  // most tokens: as the Ascii analyzer folds them
      if (token.size() < config.min_term_length) return;
      term.assign(token);
      if (!config.case_sensitive) {
        for (char& c : term) c = zel::detail::ascii_lower(c);
      }
    } else {
      fold(token, config.case_sensitive, term);
      if (term.empty()) return;
      if (!p.ideographic && count_chars(term) < config.min_term_length) return;
    }
    if (is_stop_word(term)) return;
    if (config.use_stemming) term.resize(stem_view(term).size());
    emit(term, p.begin, p.end);
  });
}

}  // namespace

std::string_view analyzer_name(Analyzer analyzer) {
  return analyzer == Analyzer::Unicode ? UNICODE_NAME : ASCII_NAME;
}

std::optional<Analyzer> analyzer_from_name(std::string_view name) {
  if (name == ASCII_NAME) return Analyzer::Ascii;
  if (name == UNICODE_NAME) return Analyzer::Unicode;
  return std::nullopt;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  for_each_token(text, [&](std::string_view t) { tokens.emplace_back(t); });
  return tokens;
}

std::string to_lower(std::string_view token) { return zel::detail::ascii_lower(token); }

std::string simple_stem(std::string_view term) { return std::string(stem_view(term)); }

bool is_stop_word(std::string_view term) { return STOP_WORDS.contains(term); }

std::vector<std::string> analyze(std::string_view text, const AnalysisOptions& config) {
  std::vector<std::string> terms;
  for_each_term(text, config, [&](const std::string& term, std::size_t, std::size_t) { terms.push_back(term); });
  return terms;
}

std::vector<std::pair<std::size_t, std::size_t>> term_spans(std::string_view text,
                                                            std::span<const std::string> terms,
                                                            const AnalysisOptions& config) {
  const std::unordered_set<std::string_view> wanted(terms.begin(), terms.end());
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for_each_term(text, config, [&](const std::string& term, std::size_t begin, std::size_t end) {
    if (!wanted.contains(term)) return;
    // Pairs of Han or kana overlap: one span covers a run of them.
    if (!spans.empty() && begin < spans.back().second) {
      spans.back().second = end;
    } else {
      spans.emplace_back(begin, end);
    }
  });
  return spans;
}

}  // namespace zel::hybrid
