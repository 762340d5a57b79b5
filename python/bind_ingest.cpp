// Ingest: the pass configuration, its statistics and the archive pipeline;
// document identity and parsing; chunking.
//
// Text arguments take str (passed as UTF-8) or bytes (passed unchanged, so
// files in other encodings parse); pybind11's string casters accept both.
// Text that comes back goes through zovur::to_str: bytes that are not valid
// UTF-8 come back as U+FFFD instead of raising.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bindings.hpp"
#include "zel/chunker.hpp"
#include "zel/database.hpp"
#include "zel/document.hpp"
#include "zel/ingest.hpp"
#include "zel/markdown.hpp"

namespace {

using zovur::text_attribute;
using zovur::text_list_attribute;
using zovur::to_str;
using zovur::to_str_list;
using zovur::unwrap;
using zovur::without_gil;

// Maps an absent optional to None and a present one through to_str. It serves MarketData.bias and
// the date found in a file name.
py::object optional_str(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return to_str(*text);
}

// Registers MarketData and ParsedDocument, plus the free parsing, hashing and chart-record
// functions. It is called from bind_ingest after the ingest classes.
void bind_documents(py::module_& m) {
  using zel::MarketData;
  using zel::ParsedDocument;

  // The numeric fields bind straight through def_readwrite. Only bias is a property, so reading it
  // goes through optional_str and assigning None clears it.
  py::class_<MarketData> market(m, "MarketData", "Market figures read from the head of a document");
  market.def(py::init<>())
      .def_readwrite("gold_price", &MarketData::gold_price, "Gold price, or None")
      .def_readwrite("silver_price", &MarketData::silver_price, "Silver price, or None")
      .def_readwrite("dxy", &MarketData::dxy, "Dollar index, or None")
      .def_readwrite("vix", &MarketData::vix, "Volatility index, or None")
      .def_readwrite("yield_10y", &MarketData::yield_10y, "Ten-year yield in percent, or None")
      .def_readwrite("gsr", &MarketData::gsr, "Gold/silver ratio, or None")
      .def_property(
          "bias", [](const MarketData& d) { return optional_str(d.bias); },
          [](MarketData& d, std::optional<std::string> bias) { d.bias = std::move(bias); },
          "\"BULLISH\", \"BEARISH\", \"NEUTRAL\" or None");

  // Text fields go through text_attribute and list fields through text_list_attribute, so reading
  // them never raises on invalid UTF-8. type and the figures are plain read-write fields.
  py::class_<ParsedDocument> doc(m, "ParsedDocument",
                                 "A Markdown journal or report, parsed. Text attributes come back as str with "
                                 "bytes that are not valid UTF-8 replaced by U+FFFD.");
  // A default-constructed document lets Python build one by hand, for example to pass to
  // chunk_document or create_metadata.
  doc.def(py::init<>());
  text_attribute(doc, "title", &ParsedDocument::title, "Text of the first \"# \" heading; empty if none");
  text_attribute(doc, "date", &ParsedDocument::date, "ISO date from the file name; empty if none");
  doc.def_readwrite("type", &ParsedDocument::type, "Kind of document");
  text_attribute(doc, "bias", &ParsedDocument::bias, "Market bias word; empty if absent");
  text_attribute(doc, "content", &ParsedDocument::content, "The whole input text");
  text_attribute(doc, "summary", &ParsedDocument::summary, "The Summary or Executive Summary section, trimmed");
  doc.def_readwrite("gold_price", &ParsedDocument::gold_price, "Gold price, or None")
      .def_readwrite("silver_price", &ParsedDocument::silver_price, "Silver price, or None")
      .def_readwrite("gsr", &ParsedDocument::gsr, "Gold/silver ratio, or None")
      .def_readwrite("dxy", &ParsedDocument::dxy, "Dollar index, or None")
      .def_readwrite("vix", &ParsedDocument::vix, "Volatility index, or None")
      .def_readwrite("yield_10y", &ParsedDocument::yield_10y, "Ten-year yield in percent, or None");
  text_list_attribute(doc, "sections", &ParsedDocument::sections,
                      "The \"##\" sections in document order, each with its heading line");
  text_list_attribute(doc, "images", &ParsedDocument::images, "Targets of linked PNG images, in document order");
  doc.def_property_readonly(
         "tables",
         [](const ParsedDocument& d) {
           // Each access builds new lists, so changing the result leaves the document untouched.
           // Every table becomes a (headers, rows) tuple whose rows is a list of str lists.
           py::list out;
           for (const auto& table : d.tables) {
             py::list rows;
             for (const auto& row : table.rows) rows.append(to_str_list(row));
             out.append(py::make_tuple(to_str_list(table.headers), rows));
           }
           return out;
         },
         "Tables as (headers, rows) pairs; the parser leaves this empty")
      .def("__repr__", [](const ParsedDocument& d) {
        // Formatting uses Python's str.format. {!r} quotes and escapes the title, while the date
        // sits unescaped inside literal quotes, and only the lengths of the section and image
        // lists are shown.
        py::str text = py::str("<ParsedDocument type={} date='{}' title={!r} sections={} images={}>")
                           .format(zel::to_string(d.type), to_str(d.date), to_str(d.title), d.sections.size(),
                                   d.images.size());
        return text;
      });

  m.def(
      "parse_markdown",
      [](std::string_view content, std::string_view filename) {
        // Both arguments arrive as string_view, so a str is parsed as its UTF-8 encoding and bytes
        // as given. Only the parse itself runs inside without_gil.
        return unwrap(without_gil([&] { return zel::parse_markdown(content, filename); }));
      },
      py::arg("content"), py::arg("filename") = "",
      "Parse a Markdown document (str, or bytes in any encoding); `filename` is the bare file name, "
      "which gives the date and the type");
  // Bound directly, without without_gil or unwrap. Its MarketData result is converted through the
  // class registered above.
  m.def("extract_market_data", &zel::extract_market_data, py::arg("text"),
        "Market figures from the first match of each pattern in `text`");
  // With the default empty content there are no bytes to fall back on, so only the name is
  // available.
  m.def("detect_document_type", &zel::detect_document_type, py::arg("filename"), py::arg("content") = "",
        "Kind of a file from its bare name, else from the first 500 bytes of `content`");
  // The optional result goes through optional_str, so a name without a date returns None.
  m.def(
      "extract_date_from_filename",
      [](std::string_view name) { return optional_str(zel::extract_date_from_filename(name)); },
      py::arg("name"), "The first YYYY-MM-DD in a name or path, or None");
  // Because the argument is a string_view, a str is hashed as its UTF-8 encoding and bytes as
  // given. The same text in two encodings therefore hashes differently.
  m.def(
      "content_hash", [](std::string_view text) { return zel::content_hash(text); }, py::arg("text"),
      "SHA-256 of the text's bytes (str as UTF-8) as 64 lower-case hex digits");
  // Runs outside without_gil and without unwrap. image=None reaches chart_record as an empty
  // optional.
  m.def(
      "chart_record",
      [](const std::filesystem::path& path, std::optional<std::string_view> image) {
        return zel::chart_record(path, image);
      },
      py::arg("path"), py::arg("image") = py::none(),
      "The record of a chart image, as every ingest makes it: asset = the file name before its last \".\", "
      "date = the first YYYY-MM-DD in its directory's name, else in its own name; content_hash = SHA-256 of "
      "`image` (the file's bytes) when given. Reads no file");
  // Unlike chart_record this reads the file, so it runs inside without_gil and its result goes
  // through unwrap.
  m.def(
      "file_hash",
      [](const std::filesystem::path& path) { return unwrap(without_gil([&] { return zel::file_hash(path); })); },
      py::arg("path"),
      "SHA-256 of the file's bytes as 64 lower-case hex digits");
}

// Registers the chunking enum and config, chunk_text and chunk_document, and the passage splitter
// with its Passage result type.
void bind_chunking(py::module_& m) {
  using zel::ChunkConfig;
  using zel::ChunkStrategy;

  // export_values also places each strategy name on the module itself, beside ChunkStrategy.
  // WholeDocument and Passthrough carry the same description.
  py::enum_<ChunkStrategy>(m, "ChunkStrategy", "How a text or document is cut")
      .value("WholeDocument", ChunkStrategy::WholeDocument, "The whole text as one chunk")
      .value("BySection", ChunkStrategy::BySection, "A document's non-empty \"##\" sections")
      .value("ByParagraph", ChunkStrategy::ByParagraph, "Pieces between blank lines, trimmed")
      .value("FixedSize", ChunkStrategy::FixedSize, "Windows of chunk_size bytes overlapping by overlap bytes")
      .value("Passthrough", ChunkStrategy::Passthrough, "The whole text as one chunk")
      .export_values();

  // chunk_size and overlap go through field_getter and integer_setter instead of def_readwrite.
  // Each setter is given its qualified attribute name as a string.
  py::class_<ChunkConfig>(m, "ChunkConfig", "How to cut texts into chunks")
      .def(py::init<>())
      .def_readwrite("strategy", &ChunkConfig::strategy, "How to cut (default: FixedSize)")
      .def_property("chunk_size", zovur::field_getter(&ChunkConfig::chunk_size),
                    zovur::integer_setter(&ChunkConfig::chunk_size, "ChunkConfig.chunk_size"),
                    "FixedSize: window length in bytes (default: 512)")
      .def_property("overlap", zovur::field_getter(&ChunkConfig::overlap),
                    zovur::integer_setter(&ChunkConfig::overlap, "ChunkConfig.overlap"),
                    "FixedSize: bytes shared with the previous window (default: 50)");

  // Sizes count bytes, so a window can end inside a UTF-8 sequence: the
  // broken character comes back as U+FFFD.
  m.def(
      "chunk_text",
      [](std::string_view text, const ChunkConfig& config) {
        // Chunks are turned into str only after the lambda returns, so the U+FFFD replacement
        // happens outside without_gil.
        return to_str_list(without_gil([&] { return zel::chunk_text(text, config); }));
      },
      py::arg("text"), py::arg("config"), "Cut a text into chunks (str; bytes cut inside a character become U+FFFD)");
  m.def(
      "chunk_document",
      [](const zel::ParsedDocument& document, const ChunkConfig& config) {
        // The document is taken by const reference, so chunking leaves it unchanged.
        return to_str_list(without_gil([&] { return zel::chunk_document(document, config); }));
      },
      py::arg("document"), py::arg("config"), "Cut a parsed document into chunks");

  using zel::Passage;
  // No constructor is bound, so Passage objects come only from split_passages, and all four
  // attributes are read-only.
  py::class_<Passage>(m, "Passage", "A piece of a document short enough for a sentence encoder")
      .def_readonly("begin", &Passage::begin, "Where it starts in the text split (characters of a str, bytes of bytes)")
      .def_readonly("end", &Passage::end, "Where it ends (exclusive), counted as begin")
      .def_property_readonly(
          "text", [](const Passage& p) { return to_str(p.text); }, "Its text")
      .def_property_readonly(
          "heading", [](const Passage& p) { return to_str(p.heading); },
          "The heading of the section it begins in (without the #), or \"\"")
      .def("__repr__", [](const Passage& p) {
        // begin and end print in whatever units split_passages left them in: characters for a str
        // input, bytes for a bytes input.
        return "<Passage " + std::to_string(p.begin) + ".." + std::to_string(p.end) + ">";
      });
  m.def(
      "split_passages",
      [](const py::object& text, std::uint64_t max_bytes, std::uint64_t overlap_bytes) {
        // is_str is checked once. It decides both how the text is turned into bytes and whether
        // offsets are later converted to characters.
        const bool is_str = py::isinstance<py::str>(text);
        // A str is encoded as UTF-8; any other object is cast to bytes and copied as is.
        const std::string bytes = is_str ? text.cast<std::string>() : std::string(text.cast<py::bytes>());
        auto passages = without_gil([&] {
          // PassageConfig is filled in member order from the two limits. The Python defaults are
          // read from a default PassageConfig, so both sides share the same values.
          return zel::split_passages(bytes, zel::PassageConfig{max_bytes, overlap_bytes});
        });
        if (is_str) {
          // utf8_offsets maps a byte offset to the number of characters before it. Example: in the
          // str 'é a', é takes two bytes, so a passage starting at byte 3 on 'a' gets begin 2.
          const auto chars_before = zovur::utf8_offsets(bytes);
          // Both ends are rewritten in one statement through the comma operator. Bytes input skips
          // this step and keeps byte offsets, which index the bytes object directly.
          for (Passage& p : passages) p.begin = chars_before[p.begin], p.end = chars_before[p.end];
        }
        return passages;
      },
      py::arg("text"), py::arg("max_bytes") = zel::PassageConfig{}.max_bytes,
      py::arg("overlap_bytes") = zel::PassageConfig{}.overlap_bytes,
      "Cut a document's text (str or bytes) into passages of at most max_bytes UTF-8 bytes: headings first, "
      "then paragraphs, then sentences, continuing passages repeating up to overlap_bytes of whole sentences");
}

}  // namespace

// Registers the pass statistics, the pass configuration and the pipeline, then adds the document
// and chunking bindings.
void bind_ingest(py::module_& m) {
  using zel::BellwetherIngest;
  using zel::IngestConfig;
  using zel::IngestStats;

  // Every counter is read-only, so Python cannot alter a returned statistics object.
  py::class_<IngestStats>(m, "IngestStats", "Statistics of one ingest pass")
      .def_readonly("journals_added", &IngestStats::journals_added, "Journals stored in the pass")
      .def_readonly("charts_added", &IngestStats::charts_added, "Charts stored in the pass")
      .def_readonly("reports_added", &IngestStats::reports_added, "Reports stored in the pass")
      .def_readonly("skipped", &IngestStats::skipped, "Files skipped as already ingested")
      .def_readonly("errors", &IngestStats::errors, "Files that failed")
      // Messages start with file paths, which need not be UTF-8.
      .def_property_readonly(
          "error_messages", [](const IngestStats& s) { return zovur::to_str_list(s.error_messages); },
          "One message per failed file, in processing order (a new list on each access)")
      .def("__repr__", [](const IngestStats& s) {
        // The repr shows the three added counts and errors. skipped and the messages are read from
        // their own attributes.
        return "<IngestStats journals=" + std::to_string(s.journals_added) +
               " charts=" + std::to_string(s.charts_added) + " reports=" + std::to_string(s.reports_added) +
               " errors=" + std::to_string(s.errors) + ">";
      });

  // Every field is a plain read-write attribute, so a default IngestConfig is filled by assignment
  // before it is passed to ingest or discover_files.
  py::class_<IngestConfig>(m, "IngestConfig", "What an ingest pass looks at")
      .def(py::init<>())
      .def_readwrite("bellwether_output", &IngestConfig::bellwether_output, "Root directory of the archive")
      .def_readwrite("include_journals", &IngestConfig::include_journals, "Discover journals in the root")
      .def_readwrite("include_charts", &IngestConfig::include_charts, "Discover charts in \"charts\"")
      .def_readwrite("include_reports", &IngestConfig::include_reports, "Discover reports in \"reports\"")
      .def_readwrite("overwrite_existing", &IngestConfig::overwrite_existing, "Unused by the pipeline")
      .def_readwrite("incremental", &IngestConfig::incremental, "Skip files this object has already ingested")
      .def_readwrite("since_date", &IngestConfig::since_date, "Drop files dated before this ISO date");

  // The pipeline holds a reference to its database: keep_alive ties the
  // database's Python object to the pipeline's lifetime.
  py::class_<BellwetherIngest>(m, "BellwetherIngest", "Ingest pipeline of the Bellwether archive")
      .def(py::init<zel::VectorDatabase&>(), py::keep_alive<1, 2>(), "Build the pipeline on a database")
      .def(
          "ingest",
          [](BellwetherIngest& ingest, const IngestConfig& config) {
            // The whole pass runs inside without_gil, and unwrap applies to the pass result as a
            // whole.
            return unwrap(without_gil([&] { return ingest.ingest(config); }));
          },
          py::arg("config"), "Run one pass over the archive; per-file failures are in the statistics")
      .def(
          "ingest_journal",
          [](BellwetherIngest& ingest, const std::filesystem::path& path) {
            // Each single-file call runs inside without_gil and returns the new vector's ID
            // through unwrap.
            return unwrap(without_gil([&] { return ingest.ingest_journal(path); }));
          },
          py::arg("path"), "Ingest one journal; returns the new vector ID")
      .def(
          "ingest_chart",
          [](BellwetherIngest& ingest, const std::filesystem::path& path) {
            return unwrap(without_gil([&] { return ingest.ingest_chart(path); }));
          },
          py::arg("path"), "Ingest one chart image; returns the new vector ID")
      .def(
          "ingest_report",
          [](BellwetherIngest& ingest, const std::filesystem::path& path) {
            return unwrap(without_gil([&] { return ingest.ingest_report(path); }));
          },
          py::arg("path"), "Ingest one report; returns the new vector ID")
      .def(
          "discover_files",
          [](const BellwetherIngest& ingest, const IngestConfig& config) {
            // The list is returned as discover_files produced it, with no unwrap.
            return without_gil([&] { return ingest.discover_files(config); });
          },
          py::arg("config"),
           "The archive files a pass would look at: journals, then charts, then reports, in listing order; "
           "since_date applied")
      .def(
          "create_metadata",
          [](const BellwetherIngest& ingest, const zel::ParsedDocument& document, const std::filesystem::path& path) {
            // Called directly on the given document and path, outside without_gil. It builds the
            // record without storing anything.
            return ingest.create_metadata(document, path);
          },
          py::arg("document"), py::arg("path"),
          "The record a pass stores for a parsed document: its type, date, bias and figures, source_file = "
          "path, the content hash, both time stamps now")
      .def(
          "last_stats", [](const BellwetherIngest& ingest) { return without_gil([&] { return ingest.last_stats(); }); },
          "A copy of the statistics of the most recent ingest()");

  // The document and chunking bindings are added last, after the ingest classes.
  bind_documents(m);
  bind_chunking(m);
}
