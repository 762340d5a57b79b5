// GCC 12 reports a false maybe-uninitialized inside <regex> in sanitizer builds.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "zel/markdown.hpp"

#include <regex>

#include "test_util.hpp"

// Expected records below name only the fields that are set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zel {
namespace {

// The patterns as an ECMAScript engine runs them: the oracle for the
// differential tests. Small inputs only: std::regex recurses per character.
struct Reference {
  // Each pattern is searched once, and only its first match counts. Gold, silver and bias ignore
  // case; DXY, VIX, 10Y and GSR must be upper case.
  static MarketData market(const std::string& text) {
    static const auto icase = std::regex::ECMAScript | std::regex::icase;
    // After the keyword, any run of colons and white space, an optional "$", then digits and
    // commas, an optional dot and more digits.
    static const std::regex gold(R"(gold[:\s]*\$?([\d,]+\.?\d*))", icase);
    static const std::regex silver(R"(silver[:\s]*\$?([\d,]+\.?\d*))", icase);
    static const std::regex dxy(R"(DXY[:\s]*([\d.]+))");
    static const std::regex vix(R"(VIX[:\s]*([\d.]+))");
    // The percent sign must follow the digits directly, so "4.25 %" does not match.
    static const std::regex yield(R"(10Y[:\s]*([\d.]+)%)");
    static const std::regex gsr(R"(GSR[:\s]*([\d.]+))");
    // \w+ stops at the first non-word byte, so "bullish-leaning" yields "bullish". The first
    // "bias" may sit inside "biased", capturing "ed", and no later match is tried.
    static const std::regex bias(R"(bias[:\s]*(\w+))", icase);
    // std::stof, with the exception of a bad figure turned into "absent".
    const auto number = [&](const std::regex& re, bool strip_commas) -> std::optional<float> {
      std::smatch m;
      if (!std::regex_search(text, m, re)) return std::nullopt;
      std::string s = m[1].str();
      // Commas are removed only for gold and silver: "2,345.50" becomes "2345.50".
      if (strip_commas) std::erase(s, ',');
      try {
        return std::stof(s);
      } catch (const std::logic_error&) {
        return std::nullopt;
      }
    };
    MarketData d;
    d.gold_price = number(gold, true);
    d.silver_price = number(silver, true);
    d.dxy = number(dxy, false);
    d.vix = number(vix, false);
    d.yield_10y = number(yield, false);
    d.gsr = number(gsr, false);
    std::smatch m;
    if (std::regex_search(text, m, bias)) {
      std::string w = m[1].str();
      // Casting through unsigned char keeps toupper defined for bytes above 127. Any word other
      // than the three biases leaves bias empty.
      for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (w == "BULLISH" || w == "BEARISH" || w == "NEUTRAL") d.bias = w;
    }
    return d;
  }

  static ParsedDocument parse(const std::string& text) {
    // With multiline, ^ and $ match at line boundaries. \s+ may cross a newline, so "#\nTitle"
    // still yields a title. "." stops at CR and LF, so CRLF titles carry no CR.
    static const std::regex title(R"(^#\s+(.+)$)", std::regex::ECMAScript | std::regex::multiline);
    // "##" may appear anywhere, not only at a line start. It needs white space and then at least
    // one byte that is not LF, so "### Sub" matches at its last two "#".
    static const std::regex section(R"(##\s+[^\n]+)");
    // Only lower-case ".png" is accepted. The match starts at the leftmost "![" that can succeed,
    // so it may span text up to a later ".png)".
    static const std::regex image(R"(\!\[.*?\]\((.*?\.png)\))");
    // "$" without multiline is the end of the text.
    static const std::regex summary(R"(##\s*(?:Executive\s+)?Summary\s*\n([\s\S]*?)(?=\n##|$))");
    ParsedDocument d;
    std::smatch m;
    if (std::regex_search(text, m, title)) d.title = m[1].str();
    std::vector<std::size_t> starts;
    // Each section runs from its own start to the next start, or to the end of the text.
    for (std::sregex_iterator it(text.begin(), text.end(), section), end; it != end; ++it) {
      starts.push_back(static_cast<std::size_t>(it->position(0)));
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t stop = i + 1 < starts.size() ? starts[i + 1] : text.size();
      d.sections.push_back(text.substr(starts[i], stop - starts[i]));
    }
    for (std::sregex_iterator it(text.begin(), text.end(), image), end; it != end; ++it) {
      d.images.push_back((*it)[1].str());
    }
    if (std::regex_search(text, m, summary)) {
      const std::string s = m[1].str();
      // The capture is trimmed of blanks. An all-blank capture leaves the summary empty.
      const auto first = s.find_first_not_of(" \t\n\r");
      if (first != std::string::npos) d.summary = s.substr(first, s.find_last_not_of(" \t\n\r") - first + 1);
    }
    return d;
  }
};

// Compares every market field, and prints the input on failure so a generated case can be
// reproduced.
void expect_same_market(const MarketData& got, const MarketData& want, const std::string& text) {
  EXPECT_EQ(got.gold_price, want.gold_price) << text;
  EXPECT_EQ(got.silver_price, want.silver_price) << text;
  EXPECT_EQ(got.dxy, want.dxy) << text;
  EXPECT_EQ(got.vix, want.vix) << text;
  EXPECT_EQ(got.yield_10y, want.yield_10y) << text;
  EXPECT_EQ(got.gsr, want.gsr) << text;
  EXPECT_EQ(got.bias, want.bias) << text;
}

// Same as the market check, but for the structural fields.
void expect_same_structure(const ParsedDocument& got, const ParsedDocument& want, const std::string& text) {
  EXPECT_EQ(got.title, want.title) << text;
  EXPECT_EQ(got.sections, want.sections) << text;
  EXPECT_EQ(got.images, want.images) << text;
  EXPECT_EQ(got.summary, want.summary) << text;
}

TEST(ExtractMarketData, FiguresAndBias) {
  struct Case {
    std::string text;
    MarketData want;
  };
  // Sixty nines exceed the float range, so stof throws and the figure stays absent.
  const std::string nines(60, '9');
  // Each row names only the fields it expects to be set. Reading down: lower-case "dxy" does not
  // match, a blank before "%" breaks the yield, and the second yield wins because the first lacks
  // "%". A gold capture of a lone comma fails conversion while a later silver figure still counts,
  // and a capture of ",.5" becomes 0.5 once the comma is stripped.
  const Case cases[] = {
      {"Gold: $2,345.50", {.gold_price = 2345.5f}},
      {"GOLD 2345", {.gold_price = 2345.0f}},
      {"gold spot firm; Gold $2,400 later", {.gold_price = 2400.0f}},
      {"Gold:\n\n $2,400", {.gold_price = 2400.0f}},  // \s crosses lines
      {"Gold:\xA0" "2400", {}},                       // no-break space is not white space
      {"Silver: $29.10", {.silver_price = 29.1f}},
      {"DXY: 104.25", {.dxy = 104.25f}},
      {"DXY 104.2. VIX:15", {.dxy = 104.2f, .vix = 15.0f}},  // longest valid prefix
      {"dxy 104", {}},
      {"10Y: 4.25%", {.yield_10y = 4.25f}},
      {"10Y: 4.25 %", {}},
      {"10Y 4.1 then 10Y 4.3%", {.yield_10y = 4.3f}},
      {"GSR 80.5", {.gsr = 80.5f}},
      {"Bias: neutral", {.bias = "NEUTRAL"}},
      {"BIAS:Bearish", {.bias = "BEARISH"}},
      {"Bias: bullish-leaning", {.bias = "BULLISH"}},
      {"Bias: Mixed", {}},
      {"a biased view. Bias: Bullish", {}},  // the first match captures "ed"
      {"Bias: -- then bias: bearish", {.bias = "BEARISH"}},
      // Captures that do not convert, or lie outside float range, stay absent.
      {"Gold, silver and copper", {}},
      {"Gold ,. silver: 30", {.silver_price = 30.0f}},
      {"Gold:$,.5", {.gold_price = 0.5f}},
      {"DXY . VIX 15", {.vix = 15.0f}},
      {"GSR " + nines, {}},
      {"VIX 0." + std::string(50, '0') + "1", {}},
  };
  // Every case is checked twice: against the stated fields and against the regex oracle.
  for (const Case& c : cases) {
    expect_same_market(extract_market_data(c.text), c.want, c.text);
    expect_same_market(extract_market_data(c.text), Reference::market(c.text), c.text);
  }
}

TEST(ParseMarkdown, FieldsOfAJournal) {
  const std::string text =
      "# Daily Journal: Monday\n"
      "Gold: $2,226.28 | Silver: $25.13 | GSR: 88.6 | DXY: 105.10 | VIX: 15.1 | 10Y: 4.37%\n"
      "Bias: Bearish\n\n"
      "## Executive  Summary\n\n"
      "Gold fell; NZD and ZAR firmed.\n\n"
      "Second paragraph.\n"
      "## Charts\n![4h](charts/GC_4H.png) ![x](a.PNG) ![y](b.jpg)\n"
      "### Lessons\nPatience.\n";
  // The file name supplies the date and the type; the text supplies everything else.
  ASSERT_OK_AND_ASSIGN(const ParsedDocument doc, parse_markdown(text, "2024-04-01_Journal.md"));
  EXPECT_EQ(doc.title, "Daily Journal: Monday");
  EXPECT_EQ(doc.date, "2024-04-01");
  EXPECT_EQ(doc.type, DocumentType::Journal);
  EXPECT_EQ(doc.content, text);
  EXPECT_EQ(doc.bias, "BEARISH");
  EXPECT_EQ(doc.gold_price, 2226.28f);
  EXPECT_EQ(doc.silver_price, 25.13f);
  EXPECT_EQ(doc.gsr, 88.6f);
  EXPECT_EQ(doc.dxy, 105.10f);
  EXPECT_EQ(doc.vix, 15.1f);
  EXPECT_EQ(doc.yield_10y, 4.37f);
  // \s+ accepts the two blanks in "Executive  Summary". The body keeps both paragraphs up to
  // "\n##", trimmed at both ends.
  EXPECT_EQ(doc.summary, "Gold fell; NZD and ZAR firmed.\n\nSecond paragraph.");
  // "a.PNG" and "b.jpg" are not picked up: only lower-case ".png" counts.
  EXPECT_EQ(doc.images, std::vector<std::string>{"charts/GC_4H.png"});
  ASSERT_EQ(doc.sections.size(), 3u);
  EXPECT_TRUE(doc.sections[0].starts_with("## Executive"));
  EXPECT_TRUE(doc.sections[1].ends_with("![y](b.jpg)\n#"));  // "###" opens at its last two "#"
  EXPECT_EQ(doc.sections[2], "## Lessons\nPatience.\n");
  EXPECT_TRUE(doc.tables.empty());
}

// Readings of the patterns that a simpler prose reading would get wrong.
TEST(ParseMarkdown, PatternCornerCases) {
  struct Case {
    std::string text;
    std::string title;
    std::vector<std::string> sections;
    std::vector<std::string> images;
    std::string summary;
  };
  // "#  " gives a one-blank title because \s+ takes one blank and .+ the other. "## \n" is no
  // section because [^\n]+ has nothing left, whereas "##  \n" is one. Summary headings are
  // case-sensitive and must end their line, so "## summary" and "## Summary text" give no summary.
  const Case cases[] = {
      {"#\nTitle on the next line\n", "Title on the next line", {}, {}, ""},
      {"##Not a title\n# Real\n", "Real", {}, {}, ""},
      {"text # not at line start\r# After CR\n", "After CR", {}, {}, ""},
      {"#  ", " ", {}, {}, ""},         // \s+ gives back a blank for .+
      {"# \n\n", "", {}, {}, ""},       // only line ends left: no title
      {"##\nname\n", "", {"##\nname\n"}, {}, ""},
      {"a ## b ## c\n## d", "", {"## b ## c\n", "## d"}, {}, ""},
      {"##  \n", "", {"##  \n"}, {}, ""},  // a blank before the line feed is the rest
      {"## \n", "", {}, {}, ""},
      {"## \r", "", {"## \r"}, {}, ""},  // CR is not a line feed for [^\n]
      {"![a](x.PNG) and ![b](y.png)!", "", {}, {"x.PNG) and ![b](y.png"}, ""},
      {"![a](x.png)![b](y.png)", "", {}, {"x.png", "y.png"}, ""},
      {"![a](x\n.png)", "", {}, {}, ""},
      {"![![a](b.png)", "", {}, {"b.png"}, ""},
      {"## Summary\n\n## Next\nbody", "", {"## Summary\n\n", "## Next\nbody"}, {}, "## Next\nbody"},
      {"## Summary\nNZD up, ZAR down\n", "", {"## Summary\nNZD up, ZAR down\n"}, {}, "NZD up, ZAR down"},
      {"##Executive \t Summary \r\n text \n## B", "", {"## B"}, {}, "text"},
      {"## summary\nlower case\n", "", {"## summary\nlower case\n"}, {}, ""},
      {"## Summary text\n", "", {"## Summary text\n"}, {}, ""},
      {"## Summary\nx\n### Sub\ny", "", {"## Summary\nx\n#", "## Sub\ny"}, {}, "x"},
  };
  // Each case is also checked against the oracle, so the table and the regex reading cannot drift
  // apart.
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(const ParsedDocument doc, parse_markdown(c.text));
    EXPECT_EQ(doc.title, c.title) << c.text;
    EXPECT_EQ(doc.sections, c.sections) << c.text;
    EXPECT_EQ(doc.images, c.images) << c.text;
    EXPECT_EQ(doc.summary, c.summary) << c.text;
    expect_same_structure(doc, Reference::parse(c.text), c.text);
  }
}

TEST(ParseMarkdown, MarketFiguresOnlyFromTheFirst1000Bytes) {
  // 995 bytes plus a newline put "VIX" at offsets 996 to 998 and its blank at 999. The figure
  // falls past the 1000-byte window, so VIX is absent, and the bias further on is absent too.
  ASSERT_OK_AND_ASSIGN(ParsedDocument doc, parse_markdown(std::string(995, 'x') + "\nVIX 17.5 and Bias: bullish"));
  EXPECT_FALSE(doc.vix);
  EXPECT_EQ(doc.bias, "");
  // Here "VIX" ends at offset 996 and "17" fills 998 and 999, so the window cuts off ".5" and
  // leaves 17.
  ASSERT_OK_AND_ASSIGN(doc, parse_markdown(std::string(993, 'x') + " VIX 17.5"));
  EXPECT_EQ(doc.vix, 17.0f);  // the window cuts the figure
  // The mended fault: a comma after "Gold" used to fail the whole document.
  ASSERT_OK_AND_ASSIGN(doc, parse_markdown("# Metals\nGold, silver and copper rallied. Silver $30.5\n"));
  EXPECT_FALSE(doc.gold_price);
  EXPECT_EQ(doc.silver_price, 30.5f);
  EXPECT_EQ(doc.title, "Metals");
}

TEST(ParseMarkdown, EmptyContentAndOddInput) {
  // An empty text with an empty name gives Unknown and every field empty or absent.
  ASSERT_OK_AND_ASSIGN(ParsedDocument doc, parse_markdown("", ""));
  EXPECT_EQ(doc.type, DocumentType::Unknown);
  EXPECT_TRUE(doc.title.empty() && doc.summary.empty() && doc.date.empty() && doc.bias.empty());
  EXPECT_TRUE(doc.sections.empty() && doc.images.empty());
  EXPECT_FALSE(doc.gold_price || doc.silver_price || doc.gsr || doc.dxy || doc.vix || doc.yield_10y);
  // A name alone sets the type and the date even when the text is empty.
  ASSERT_OK_AND_ASSIGN(doc, parse_markdown("", "weekly_2024-06-07.md"));
  EXPECT_EQ(doc.type, DocumentType::WeeklyRundown);
  EXPECT_EQ(doc.date, "2024-06-07");

  // CR LF files: "." stops at CR, so titles carry no CR; sections keep them.
  ASSERT_OK_AND_ASSIGN(doc, parse_markdown("# Title\r\n## Summary\r\nbody\r\n## Next\r\n"));
  EXPECT_EQ(doc.title, "Title");
  EXPECT_EQ(doc.summary, "body");
  EXPECT_EQ(doc.sections, (std::vector<std::string>{"## Summary\r\nbody\r\n", "## Next\r\n"}));

  // Bytes that are not UTF-8, and NUL bytes, are ordinary bytes.
  const std::string binary("# T\xff\xfe\0x\n## \x80\x85\n", 14);
  ASSERT_OK_AND_ASSIGN(doc, parse_markdown(binary));
  EXPECT_EQ(doc.title, std::string("T\xff\xfe\0x", 5));
  // The high bytes are neither white space nor line ends for these patterns, so they stay inside
  // the section.
  EXPECT_EQ(doc.sections, std::vector<std::string>{"## \x80\x85\n"});
}

// A 20 MB document whose summary spans nearly all of it (a backtracking
// engine overflows its stack on a few hundred kilobytes of it).
TEST(ParseMarkdown, TwentyMegabyteSummary) {
  // 20u << 20 is 20,971,520 bytes of body. "##tags" is followed by a letter rather than white
  // space, so it opens no section and does not end the summary.
  std::string text = "# Archive\nGold: $2,400\n## Summary\n";
  const std::string line = "Gold traded in a narrow range; ##tags stay inline. Zurich.\n";
  while (text.size() < (20u << 20)) text += line;
  // body_size is everything before the closing "## Outlook" heading.
  const std::size_t body_size = text.size();
  text += "## Outlook\nhigher\n";
  ASSERT_OK_AND_ASSIGN(const ParsedDocument doc, parse_markdown(text, "big.md"));
  EXPECT_EQ(doc.title, "Archive");
  EXPECT_EQ(doc.gold_price, 2400.0f);
  // The summary drops the header and the body's final newline, which the "\n##" lookahead leaves
  // out. Nothing else is trimmed because the body starts and ends with text.
  EXPECT_EQ(doc.summary.size(), body_size - std::string("# Archive\nGold: $2,400\n## Summary\n").size() - 1);
  ASSERT_EQ(doc.sections.size(), 2u);
  EXPECT_EQ(doc.sections[1], "## Outlook\nhigher\n");
}

// Random and mutated Markdown built from the fragments the patterns care
// about, checked against the regex oracle. Also runs under the sanitizers.
TEST(ParseMarkdown, FuzzAgainstRegexOracle) {
  // Fragments chosen to trip the patterns: heading marks, blanks and line ends, summary words,
  // image syntax, figures, keywords, bias words, non-ASCII bytes, and a number too large for
  // float.
  const std::vector<std::string> fragments = {
      "#", "##", "###", " ", "  ", "\t", "\n", "\n\n", "\r\n", "\r", "\v", "\f", "Summary", "Executive",
      "Executive Summary", "![", "]", "(", ")", "](", ".png)", ".png", ".PNG)", "!", "[", "a", "word",
      "Gold", "gold:", "SILVER", "$", ",", ".", "2,345.50", "104.25", "4.25%", "%", "DXY", "VIX", "10Y",
      "GSR", "Bias:", "bullish", "BEARISH", "biased", "Neutral", ":", "Z", "\n##", "\xC3\xA9", "\x85",
      "\xA0", "9999999999999999999999999999999999999999", "_", "0"};
  const std::string journal =
      "# Daily Journal\nGold: $2,226.28 | Silver: $25.13 | GSR: 88.6 | DXY: 105.10 | VIX: 15.1 | 10Y: 4.37%\n"
      "Bias: Bearish\n\n## Summary\n\nGold closed lower.\n\n## Charts\n![4h](charts/GC_4H.png)\n### Lessons\n";
  // A fixed seed makes any failure reproducible.
  std::mt19937 rng(7);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int iteration = 0; iteration < 4000; ++iteration) {
    std::string text;
    // Even iterations build up to 39 pieces from scratch, about one in ten being a random byte.
    // Odd iterations apply 1 to 6 random inserts, erases or overwrites to a valid journal.
    if (iteration % 2 == 0) {
      const std::size_t count = pick(40);
      for (std::size_t i = 0; i < count; ++i) {
        if (pick(10) == 0) {
          text += static_cast<char>(rng());
        } else {
          text += fragments[pick(fragments.size())];
        }
      }
    } else {
      text = journal;
      for (std::size_t edits = 1 + pick(6); edits > 0; --edits) {
        // Positions run from 0 to the text's size. An erase at the end removes nothing.
        const std::size_t at = pick(text.size() + 1);
        switch (pick(3)) {
          case 0:
            text.insert(at, fragments[pick(fragments.size())]);
            break;
          case 1:
            text.erase(at, pick(8));
            break;
          default:
            // Overwrites only touch positions inside the text.
            if (at < text.size()) text[at] = static_cast<char>(rng());
        }
      }
    }
    ASSERT_OK_AND_ASSIGN(const ParsedDocument doc, parse_markdown(text));
    expect_same_structure(doc, Reference::parse(text), text);
    expect_same_market(extract_market_data(text), Reference::market(text), text);
    // The loop stops at the first failing input, so one fault does not print thousands of reports.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace zel
