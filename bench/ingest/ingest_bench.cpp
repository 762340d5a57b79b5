// Ingest throughput, driven by bench/ingest_bench.py on the same files as its
// Python peer. Prints one JSON object per run on standard output.
//   ingest_bench parse <file> <repeats>         parse_markdown of the file
//   ingest_bench regex <file> <repeats>         the same patterns with std::regex
//   ingest_bench ingest <archive root> <repeats> discover_files, then whole passes
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "zel/ingest.hpp"
#include "zel/markdown.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Upper median of `repeats` runs; main keeps repeats at 1 or more.
template <class F>
double median_seconds(int repeats, F&& run) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Whole file as raw bytes; an unreadable file gives an empty string.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The parser's patterns run by the standard library, as a baseline.
std::size_t regex_parse(const std::string& text) {
  // Static, so each pattern compiles once, outside the timed runs; multiline lets ^ and $ match at
  // line breaks.
  static const std::regex title(R"(^#\s+(.+)$)", std::regex::ECMAScript | std::regex::multiline);
  static const std::regex section(R"(##\s+[^\n]+)");
  static const std::regex image(R"(\!\[.*?\]\((.*?\.png)\))");
  // [\s\S] crosses newlines, and the lookahead ends the summary at the next "\n##" or the end of
  // the text.
  static const std::regex summary(R"(##\s*(?:Executive\s+)?Summary\s*\n([\s\S]*?)(?=\n##|$))");
  std::size_t found = 0;
  std::smatch m;
  // Each regex_search adds 1 when it finds a match; the section and image lines add every match.
  found += std::regex_search(text, m, title);
  found += std::distance(std::sregex_iterator(text.begin(), text.end(), section), std::sregex_iterator());
  found += std::distance(std::sregex_iterator(text.begin(), text.end(), image), std::sregex_iterator());
  found += std::regex_search(text, m, summary);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s parse|regex|ingest <path> <repeats>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  // Clamped to at least 1 so the median always has a value.
  const int repeats = std::max(1, std::atoi(argv[3]));
  if (mode == "parse" || mode == "regex") {
    const std::string text = read_file(argv[2]);
    std::size_t sink = 0;
    const double seconds = median_seconds(repeats, [&] {
      if (mode == "parse") {
        auto doc = zel::parse_markdown(text, "2024-06-03_Journal.md");
        // Adding to sink uses the parse result across repeats.
        sink += doc->sections.size() + doc->summary.size();
      } else {
        sink += regex_parse(text);
      }
    });
    std::printf("{\"bytes\": %zu, \"median_s\": %.6f, \"sink\": %zu}\n", text.size(), seconds, sink);
    return 0;
  }
  if (mode == "ingest") {
    zel::DatabaseConfig db_config;
    db_config.path = std::filesystem::temp_directory_path() / "zel_ingest_bench_db";  // never initialised
    zel::VectorDatabase db(db_config);
    zel::BellwetherIngest ingest(db);
    zel::IngestConfig config;
    config.bellwether_output = argv[2];
    std::size_t files = 0;
    // files keeps the count from the last pass.
    const double discover = median_seconds(repeats, [&] { files = ingest.discover_files(config).size(); });
    std::uint64_t errors = 0;
    // errors keeps the count from the last whole pass.
    const double pass = median_seconds(repeats, [&] { errors = ingest.ingest(config)->errors; });
    std::printf("{\"files\": %zu, \"errors\": %llu, \"discover_median_s\": %.6f, \"ingest_median_s\": %.6f}\n",
                files, static_cast<unsigned long long>(errors), discover, pass);
    return 0;
  }
  // Modes other than parse, regex or ingest return 2.
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
