#include "zel/metadata.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "storage/metadata_json.hpp"

namespace zel {
namespace {

using Json = nlohmann::json;

// Unicode's well-formed UTF-8 (no overlongs, no surrogates, nothing above
// U+10FFFF): what the JSON library accepts under strict checking.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= extra; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += extra + 1;
  }
  return true;
}

// A JSON number or boolean as the library parsed it.
struct Num {
  enum Kind { Int, Uint, Float, Bool } kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// Float-to-integer conversions defined for every input (a plain cast is
// undefined out of range): truncate, saturate.
std::int64_t float_to_i64(double d) {
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}
std::uint64_t float_to_u64(double d) {
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  if (d > -1.0) return d <= 0 ? 0 : static_cast<std::uint64_t>(d);
  return static_cast<std::uint64_t>(float_to_i64(d));
}

std::uint64_t to_u64(const Num& n) {
  switch (n.kind) {
    case Num::Int: return static_cast<std::uint64_t>(n.i);
    case Num::Uint: return n.u;
    case Num::Float: return float_to_u64(n.d);
    case Num::Bool: return n.u;
  }
  return 0;
}
std::int64_t to_i64(const Num& n) {
  switch (n.kind) {
    case Num::Int: return n.i;
    case Num::Uint: return static_cast<std::int64_t>(n.u);
    case Num::Float: return float_to_i64(n.d);
    case Num::Bool: return static_cast<std::int64_t>(n.u);
  }
  return 0;
}
float to_f32(const Num& n) {
  switch (n.kind) {
    case Num::Int: return static_cast<float>(n.i);
    case Num::Uint: return static_cast<float>(n.u);
    case Num::Float: return static_cast<float>(n.d);
    case Num::Bool: return n.u ? 1.0f : 0.0f;
  }
  return 0;
}
DocumentType to_type(const Num& n) {
  // The lowest byte of the integer (a float is truncated first).
  const std::uint64_t v = n.kind == Num::Float ? static_cast<std::uint64_t>(float_to_i64(n.d)) : to_u64(n);
  return static_cast<DocumentType>(static_cast<std::uint8_t>(v));
}

// Index of a key in METADATA_FIELDS, or OTHER. This runs for every key of
// every line on load, so the key is found by its length and first byte (one
// table look-up, then one comparison); the table below proves that no two
// keys share both.
constexpr int OTHER = -1;
constexpr std::size_t SHAPES = 16 * 32;
constexpr std::size_t shape_of(std::string_view key) { return key.size() * 32 + (static_cast<unsigned char>(key[0]) & 31u); }

constexpr std::array<std::int8_t, SHAPES> FIELD_BY_SHAPE = [] {
  std::array<std::int8_t, SHAPES> table{};
  for (auto& t : table) t = OTHER;
  for (std::size_t i = 0; i < METADATA_FIELDS.size(); ++i) {
    const std::string_view key = METADATA_FIELDS[i].key;
    // A key too long for the table, or two keys of one shape, fails here.
    if (key.empty() || key.size() >= 16 || table[shape_of(key)] != OTHER) throw "key shapes collide";
    table[shape_of(key)] = static_cast<std::int8_t>(i);
  }
  return table;
}();

int field_of(std::string_view key) {
  if (key.empty() || key.size() >= 16) return OTHER;
  const int f = FIELD_BY_SHAPE[shape_of(key)];
  return f != OTHER && METADATA_FIELDS[f].key == key ? f : OTHER;
}

// The string member a key names, or null when it takes no string.
std::string* string_field(Metadata& md, int f) {
  const auto& field = METADATA_FIELDS[f];
  return field.kind == FieldKind::Text ? &(md.*field.text) : nullptr;
}

// Applies one numeric value; false when the field takes no number.
bool apply_number(Metadata& md, int f, const Num& n) {
  const auto& field = METADATA_FIELDS[f];
  switch (field.kind) {
    case FieldKind::Market: md.*field.market = to_f32(n); return true;
    case FieldKind::Id: md.id = to_u64(n); return true;
    case FieldKind::Type: md.type = to_type(n); return true;
    case FieldKind::Time: md.*field.time = to_i64(n); return true;
    case FieldKind::Text: return false;
  }
  return false;
}

Metadata empty_read_record() {
  Metadata md;
  md.type = DocumentType::Journal;  // an absent "type" reads as 0
  return md;
}

// ---- Writing ----------------------------------------------------------------

// JSON has no infinity or NaN (the library would write null, which the reader
// rejects, losing the whole record): such a value is written as absent.
bool writable(const std::optional<float>& v) { return v && std::isfinite(*v); }

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

template <class T>
void append_int(std::string& out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The library's own shortest round-trip form (the function its dump calls,
// ".0" on whole numbers included), so the bytes match, without building a
// value and a string per number.
void append_double(std::string& out, double v) {
  char buf[64];
  const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace
}  // namespace zel

namespace zel {

bool asset_matches(std::string_view asset, std::string_view wanted, AssetMatch how) {
  if (how == AssetMatch::Exact) return asset == wanted;
  const auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return detail::ascii_lower(x) == detail::ascii_lower(y);
           });
  };
  return same(asset, wanted) || same(asset.substr(0, asset.find('_')), wanted);
}

std::string_view to_string(DocumentType type) {
  static constexpr std::array<std::string_view, 11> NAMES = {
      "journal", "chart", "catalyst_watchlist", "institutional_matrix", "economic_calendar", "weekly_rundown",
      "3m_report", "1y_report", "monthly_report", "yearly_report", "premarket"};
  const auto v = static_cast<std::uint8_t>(type);
  return v < NAMES.size() ? NAMES[v] : std::string_view("unknown");
}

bool is_valid_utf8(const Metadata& md) {
  for (const auto& field : METADATA_FIELDS) {
    if (field.kind == FieldKind::Text && !valid_utf8(md.*field.text)) return false;
  }
  return true;
}

Result<void> validate_metadata(const Metadata& md) {
  if (!is_valid_utf8(md)) return fail(ErrorCode::InvalidData, msg::METADATA_NOT_UTF8);
  return {};
}

std::string metadata_to_json(const Metadata& md) {
  if (!is_valid_utf8(md)) return detail::metadata_to_json_dom(md);  // throws the library's type_error
  return detail::metadata_to_json_valid(md);
}

std::optional<Metadata> metadata_from_json(std::string_view text) {
  Metadata md;
  switch (detail::metadata_from_json_fast(text, md)) {
    case detail::FastRead::Accepted: return md;
    case detail::FastRead::Rejected: return std::nullopt;
    case detail::FastRead::Undecided: break;
  }
  return detail::metadata_from_json_dom(text);
}

namespace detail {

std::string metadata_to_json_valid(const Metadata& md) {
  // Same bytes as the JSON library's compact dump (checked by the tests),
  // without building an object per record.
  std::string out;
  std::size_t text_bytes = 0;
  for (const auto& field : METADATA_FIELDS) {
    if (field.kind == FieldKind::Text) text_bytes += (md.*field.text).size();
  }
  out.reserve(160 + text_bytes);
  for (const auto& field : METADATA_FIELDS) {
    if (field.kind == FieldKind::Market && !writable(md.*field.market)) continue;
    out.push_back(out.empty() ? '{' : ',');
    out.push_back('"');
    out.append(field.key);
    out += "\":";
    switch (field.kind) {
      case FieldKind::Id: append_int(out, md.id); break;
      case FieldKind::Type: append_int(out, static_cast<unsigned>(md.type)); break;
      case FieldKind::Text: append_escaped(out, md.*field.text); break;
      case FieldKind::Market: append_double(out, static_cast<double>(*(md.*field.market))); break;
      case FieldKind::Time: append_int(out, md.*field.time); break;
    }
  }
  out.push_back('}');
  return out;
}

std::string metadata_to_json_dom(const Metadata& md) {
  Json j = Json::object();
  for (const auto& field : METADATA_FIELDS) {
    const std::string key(field.key);
    switch (field.kind) {
      case FieldKind::Id: j[key] = md.id; break;
      case FieldKind::Type: j[key] = static_cast<int>(md.type); break;
      case FieldKind::Text: j[key] = md.*field.text; break;
      case FieldKind::Market:
        if (writable(md.*field.market)) j[key] = static_cast<double>(*(md.*field.market));
        break;
      case FieldKind::Time: j[key] = md.*field.time; break;
    }
  }
  return j.dump(-1, ' ', false, Json::error_handler_t::strict);
}

std::optional<Metadata> metadata_from_json_dom(std::string_view text) {
  const Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;  // also a parse failure (discarded)
  Metadata md = empty_read_record();
  for (const auto& [key, value] : j.items()) {
    const int f = field_of(key);
    if (f == OTHER) continue;
    if (std::string* s = string_field(md, f)) {
      if (!value.is_string()) return std::nullopt;
      *s = value.get_ref<const std::string&>();
      continue;
    }
    Num n{};
    if (value.is_number_unsigned()) {
      n = {Num::Uint, 0, value.get<std::uint64_t>()};
    } else if (value.is_number_integer()) {
      n = {Num::Int, value.get<std::int64_t>()};
    } else if (value.is_number_float()) {
      n = {Num::Float, 0, 0, value.get<double>()};
    } else if (value.is_boolean()) {
      n = {Num::Bool, 0, value.get<bool>() ? 1u : 0u};
    } else {
      return std::nullopt;
    }
    apply_number(md, f, n);
  }
  return md;
}

namespace {

// A cursor over one line for the fast path. Any construct it does not handle
// makes the whole line Undecided, and the DOM reader takes it.
struct Cursor {
  const char* p;
  const char* end;

  void skip_ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  bool eat(char c) {
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  // A string without escapes or control bytes, valid UTF-8; after the opening quote.
  bool plain_string(std::string_view& out) {
    const void* q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
    if (q == nullptr) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    const auto n = static_cast<std::size_t>(static_cast<const char*>(q) - p);
    // Branch-free scan (vectorised): escapes and control bytes go to the
    // library, non-ASCII text is checked as UTF-8.
    unsigned special = 0, high = 0;
    for (std::size_t i = 0; i < n; ++i) {
      special |= static_cast<unsigned>(b[i] < 0x20) | static_cast<unsigned>(b[i] == '\\');
      high |= b[i] & 0x80u;
    }
    if (special) return false;
    out = std::string_view(p, n);
    p += n + 1;
    return high == 0 || valid_utf8(out);
  }
  // A number in JSON's grammar, classified as the library does.
  bool number(Num& n) {
    const char* start = p;
    eat('-');
    if (eat('0')) {
    } else if (p < end && *p >= '1' && *p <= '9') {
      while (p < end && *p >= '0' && *p <= '9') ++p;
    } else {
      return false;
    }
    bool is_float = false;
    if (eat('.')) {
      is_float = true;
      if (!(p < end && *p >= '0' && *p <= '9')) return false;
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      is_float = true;
      ++p;
      if (!eat('+')) eat('-');
      if (!(p < end && *p >= '0' && *p <= '9')) return false;
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (!is_float) {
      const bool negative = *start == '-';
      const char* digits = start + negative;
      if (p - digits <= 18) {
        // Cannot overflow: parse by hand, the common case.
        std::uint64_t v = 0;
        for (const char* d = digits; d < p; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
        if (negative) {
          n.kind = Num::Int;
          n.i = -static_cast<std::int64_t>(v);
        } else {
          n.kind = Num::Uint;
          n.u = v;
        }
        return true;
      }
      if (negative) {
        n.kind = Num::Int;
        if (std::from_chars(start, p, n.i).ec == std::errc()) return true;
      } else {
        n.kind = Num::Uint;
        if (std::from_chars(start, p, n.u).ec == std::errc()) return true;
      }
      // Out of integer range: the library reads it as a float.
    }
    n.kind = Num::Float;
    const auto r = std::from_chars(start, p, n.d);
    // Overflow to infinity is a parse error in the library; let it decide.
    return r.ec == std::errc() && r.ptr == p;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
    p += word.size();
    return true;
  }
};

}  // namespace

FastRead metadata_from_json_fast(std::string_view text, Metadata& out) {
  Cursor c{text.data(), text.data() + text.size()};
  out = empty_read_record();
  unsigned seen = 0;
  bool bad = false;
  c.skip_ws();
  if (!c.eat('{')) return FastRead::Undecided;
  c.skip_ws();
  if (!c.eat('}')) {
    for (;;) {
      std::string_view key;
      if (!c.eat('"') || !c.plain_string(key)) return FastRead::Undecided;
      c.skip_ws();
      if (!c.eat(':')) return FastRead::Undecided;
      c.skip_ws();
      const int f = field_of(key);
      if (f != OTHER) {
        // With a repeated key the last value wins; leave that to the DOM.
        if (seen & (1u << f)) return FastRead::Undecided;
        seen |= 1u << f;
      }
      if (c.p >= c.end) return FastRead::Undecided;
      const char lead = *c.p;
      if (lead == '"') {
        ++c.p;
        std::string_view value;
        if (!c.plain_string(value)) return FastRead::Undecided;
        if (f != OTHER) {
          if (std::string* s = string_field(out, f)) {
            s->assign(value);
          } else {
            bad = true;
          }
        }
      } else if (lead == '-' || (lead >= '0' && lead <= '9')) {
        Num n{};
        if (!c.number(n)) return FastRead::Undecided;
        if (f != OTHER && !apply_number(out, f, n)) bad = true;
      } else if (lead == 't' || lead == 'f') {
        const bool v = lead == 't';
        if (!c.literal(v ? "true" : "false")) return FastRead::Undecided;
        if (f != OTHER && !apply_number(out, f, Num{Num::Bool, 0, v ? 1u : 0u})) bad = true;
      } else if (lead == 'n') {
        if (!c.literal("null")) return FastRead::Undecided;
        if (f != OTHER) bad = true;
      } else {
        return FastRead::Undecided;  // nested object or array, or not JSON
      }
      c.skip_ws();
      if (c.eat('}')) break;
      if (!c.eat(',')) return FastRead::Undecided;
      c.skip_ws();
    }
  }
  c.skip_ws();
  if (c.p != c.end) return FastRead::Undecided;
  return bad ? FastRead::Rejected : FastRead::Accepted;
}

}  // namespace detail
}  // namespace zel
