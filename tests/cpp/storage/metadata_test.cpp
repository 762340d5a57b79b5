/*
 * Tests the conversion of Metadata to and from single JSON lines: the fast writer and reader are
 * compared byte for byte with the nlohmann::json DOM versions in detail, and the DocumentType
 * names, UTF-8 checks and reading rules are fixed by tables. Writing sorts keys and leaves out
 * absent or non-finite market values. Reading accepts other number kinds, drops fractions toward
 * zero, wraps integers that are out of range, lets a later duplicate key win and rejects the whole
 * line on a wrong type, invalid UTF-8 or malformed JSON.
 */
#include "zel/metadata.hpp"

#include <nlohmann/json.hpp>
#include <limits>
#include <random>

#include "storage/metadata_json.hpp"
#include "test_util.hpp"

namespace zel {
namespace {

TEST(Metadata, DocumentTypeTextForms) {
  const std::vector<std::pair<int, std::string_view>> table = {
      {0, "journal"},         {1, "chart"},           {2, "catalyst_watchlist"}, {3, "institutional_matrix"},
      {4, "economic_calendar"}, {5, "weekly_rundown"}, {6, "3m_report"},         {7, "1y_report"},
      {8, "monthly_report"},  {9, "yearly_report"},   {10, "premarket"},        {11, "unknown"},
      {12, "unknown"},        {255, "unknown"}};
  // Values 11 and above, including 12 and 255, all print "unknown".
  for (const auto& [v, text] : table) EXPECT_EQ(to_string(static_cast<DocumentType>(v)), text) << v;
}

// Mixes edge values: quotes in a path, non-ASCII text, tab and newline, negative zero, a tiny and
// a near-maximum float, control bytes and a backslash, and a negative timestamp.
Metadata full_record() {
  Metadata md;
  md.id = 42;
  md.type = DocumentType::ThreeMonthReport;
  md.date = "2024-03-15";
  md.source_file = "reports/2024-03-15 3M \"Q1\".md";
  md.asset = "GOLD/ü";
  md.bias = "bull\tish\n";
  md.gold_price = 2150.5f;
  md.silver_price = 25.3f;
  md.gsr = 85.0f;
  md.dxy = -0.0f;
  md.vix = 1e-7f;
  md.yield_10y = 3.4e38f;
  md.content_hash = std::string("\x01\x1f\x7f\\/", 5);
  md.created_at = -1;
  md.updated_at = 1710460800000;
  return md;
}

TEST(Metadata, WritesTheCompactSortedForm) {
  Metadata md;
  md.id = 7;
  EXPECT_EQ(metadata_to_json(md),
            R"({"asset":"","bias":"","content_hash":"","created_at":0,"date":"","id":7,"source_file":"","type":11,"updated_at":0})");
  md.silver_price = 25.3f;
  md.gold_price = 2000.0f;
  // A float is written as its exact double value, so 25.3f becomes 25.299999237060547, while
  // 2000.0f keeps a ".0".
  EXPECT_EQ(metadata_to_json(md),
            R"({"asset":"","bias":"","content_hash":"","created_at":0,"date":"","gold_price":2000.0,"id":7,"silver_price":25.299999237060547,"source_file":"","type":11,"updated_at":0})");
}

// Infinity and NaN are left out rather than written as null, since the reader rejects a null
// market value and would drop the whole line.
TEST(Metadata, NonFiniteMarketValuesAreLeftOutSoTheRecordSurvives) {
  Metadata md = full_record();
  md.gsr = std::numeric_limits<float>::infinity();
  md.vix = std::numeric_limits<float>::quiet_NaN();
  const std::string line = metadata_to_json(md);
  EXPECT_EQ(line.find("null"), std::string::npos) << line;
  auto back = metadata_from_json(line);
  ASSERT_TRUE(back.has_value()) << line;
  md.gsr.reset();
  md.vix.reset();
  EXPECT_EQ(back, md);
}

// The fast writer must give the JSON library's own bytes.
TEST(Metadata, WriterMatchesTheLibraryDump) {
  std::vector<Metadata> records = {Metadata{}, full_record()};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> any(-1e6f, 1e6f);
  for (int i = 0; i < 500; ++i) {
    Metadata md = full_record();
    md.id = rng();
    md.gold_price = any(rng);
    // Scales by 2 to a power from −100 to 99, covering very small and very large exponents.
    md.silver_price = std::ldexp(any(rng), static_cast<int>(rng() % 200) - 100);
    md.gsr = static_cast<float>(rng() % 100000);
    // A single byte from 0 to 127 covers control characters that must be escaped.
    md.date.assign(1, static_cast<char>(rng() % 0x80));
    records.push_back(md);
  }
  for (const auto& md : records) {
    const std::string line = metadata_to_json(md);
    ASSERT_EQ(line, detail::metadata_to_json_dom(md));
    ASSERT_EQ(metadata_from_json(line), md) << line;
  }
}

TEST(Metadata, InvalidUtf8IsDetectedAndWritingThrows) {
  const std::vector<std::pair<std::string, bool>> table = {
      {"plain", true},          {"ünïcødé €", true},     {"\xF0\x9F\x98\x80", true},
      {"\xFF", false},          {"\xC3", false},         {"\xC0\xAF", false},  // overlong
      {"\xED\xA0\x80", false},  // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"ok\xE2\x82", false}};
  for (const auto& [text, valid] : table) {
    Metadata md;
    md.bias = text;
    EXPECT_EQ(is_valid_utf8(md), valid) << text;
    if (!valid) {
      ASSERT_ERROR(validate_metadata(md), ErrorCode::InvalidData, "Metadata is not valid UTF-8");
      // Writing throws nlohmann::json::type_error, while validate_metadata reports the same
      // problem as an error code without throwing.
      EXPECT_THROW((void)metadata_to_json(md), nlohmann::json::type_error);
    }
  }
}

TEST(Metadata, ReadingRules) {
  auto read = [](std::string_view line) { return metadata_from_json(line); };
  // With no type key the record reads as Journal, although a default-constructed Metadata writes
  // type 11.
  Metadata only_id = *read(R"({"id":3})");
  Metadata want;
  want.id = 3;
  want.type = DocumentType::Journal;
  EXPECT_EQ(only_id, want);

  // Lines that are rejected as a whole.
  for (std::string_view bad : {R"({"id":3,"gold_price":null})", R"({"date":20240315})", R"([1,2])", R"("x")",
                               R"({"id":"3"})", R"({"type":null})", R"({"created_at":[1]})", R"({"asset":{}})",
                               R"({"vix":"1.5"})", "{\"bias\":\"\xFF\"}", R"({"id":1)", R"({"id":1} x)",
                               R"({"id":1,})", R"({"id":01})", R"({"id":1e400})", "{\"date\":\"a\x01\"}", ""}) {
    EXPECT_FALSE(read(bad).has_value()) << bad;
  }

  struct Case {
    std::string_view line;
    std::function<bool(const Metadata&)> check;
  };
  // Traced: type 300 wraps to 44 (300 − 256) and −1 to 255; 6.9 drops to 6, which is
  // ThreeMonthReport; true reads as 1, Chart; −3.7 drops toward zero to −3; 2^64−1 as created_at
  // wraps to −1; a later duplicate key wins even over a wrongly typed one; unknown keys, outer
  // spaces and a trailing \r are ignored.
  const std::vector<Case> cases = {
      {R"({"type":300})", [](const Metadata& m) { return static_cast<int>(m.type) == 44; }},
      {R"({"type":-1})", [](const Metadata& m) { return static_cast<int>(m.type) == 255; }},
      {R"({"type":6.9})", [](const Metadata& m) { return m.type == DocumentType::ThreeMonthReport; }},
      {R"({"type":true})", [](const Metadata& m) { return m.type == DocumentType::Chart; }},
      {R"({"id":true,"created_at":false})", [](const Metadata& m) { return m.id == 1 && m.created_at == 0; }},
      {R"({"id":-1})", [](const Metadata& m) { return m.id == ~std::uint64_t{0}; }},
      {R"({"id":2.9,"updated_at":-3.7})", [](const Metadata& m) { return m.id == 2 && m.updated_at == -3; }},
      {R"({"id":18446744073709551615})", [](const Metadata& m) { return m.id == ~std::uint64_t{0}; }},
      {R"({"created_at":18446744073709551615})", [](const Metadata& m) { return m.created_at == -1; }},
      {R"({"gold_price":7,"gsr":true,"dxy":1e2})",
       [](const Metadata& m) { return m.gold_price == 7.0f && m.gsr == 1.0f && m.dxy == 100.0f && !m.vix; }},
      {R"({"date":"x","date":"y"})", [](const Metadata& m) { return m.date == "y"; }},
      {R"({"date":5,"date":"y"})", [](const Metadata& m) { return m.date == "y"; }},
      {R"({"asset":"a\"b\u00fc"})", [](const Metadata& m) { return m.asset == "a\"bü"; }},
      {R"(  {"extra":{"nested":[1,null]},"other":null, "id" : 9 }  )", [](const Metadata& m) { return m.id == 9; }},
      {"{\"id\":4}\r", [](const Metadata& m) { return m.id == 4; }},
  };
  for (const auto& c : cases) {
    auto md = read(c.line);
    ASSERT_TRUE(md.has_value()) << c.line;
    EXPECT_TRUE(c.check(*md)) << c.line;
    // Each accepted line must also give the same record through the DOM reader.
    EXPECT_EQ(md, detail::metadata_from_json_dom(c.line)) << c.line;
  }
}

// The fast reader and the library's DOM reader agree on every line, including
// damaged ones: random edits of valid lines.
TEST(Metadata, FastReaderAgreesWithTheLibrary) {
  std::mt19937 rng(11);
  // JSON punctuation, digits, letters of true, false and null, a backslash, a control byte and
  // non-ASCII bytes, so edits can break the structure, the numbers or the encoding.
  const std::string alphabet = "{}[]\":,.-+eE0123456789 tfnul\\\x01\xC3\xA9\xFFxyz";
  std::vector<std::string> seeds = {metadata_to_json(full_record()), metadata_to_json(Metadata{}),
                                    R"({"id":1,"type":2.5,"gold_price":-0,"vix":1E-2,"created_at":-9223372036854775809})",
                                    R"({"date":"2024-01-01","asset":"Ag","bias":null,"id":true})"};
  for (int i = 0; i < 20000; ++i) {
    std::string line = seeds[rng() % seeds.size()];
    // One to three edits, each replacing a byte, deleting 1 to 4 bytes or inserting a byte.
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const std::size_t pos = rng() % line.size();
      switch (rng() % 3) {
        case 0: line[pos] = alphabet[rng() % alphabet.size()]; break;
        case 1: line.erase(pos, 1 + rng() % 4); break;
        default: line.insert(pos, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    // The optional results are compared, so both readers must also reject exactly the same lines.
    ASSERT_EQ(metadata_from_json(line), detail::metadata_from_json_dom(line)) << line;
  }
}

}  // namespace
}  // namespace zel
