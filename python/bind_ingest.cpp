// Ingest: the pass configuration, its statistics and the archive pipeline.
#include <string>

#include "bindings.hpp"
#include "zel/database.hpp"
#include "zel/ingest.hpp"

void bind_ingest(py::module_& m) {
  using zel::BellwetherIngest;
  using zel::IngestConfig;
  using zel::IngestStats;
  using zovur::unwrap;
  using zovur::without_gil;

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
        return "<IngestStats journals=" + std::to_string(s.journals_added) +
               " charts=" + std::to_string(s.charts_added) + " reports=" + std::to_string(s.reports_added) +
               " errors=" + std::to_string(s.errors) + ">";
      });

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
            return unwrap(without_gil([&] { return ingest.ingest(config); }));
          },
          py::arg("config"), "Run one pass over the archive; per-file failures are in the statistics")
      .def(
          "ingest_journal",
          [](BellwetherIngest& ingest, const std::filesystem::path& path) {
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
            return without_gil([&] { return ingest.discover_files(config); });
          },
          py::arg("config"),
           "The archive files a pass would look at: journals, then charts, then reports, in listing order; "
           "since_date applied")
      .def(
          "last_stats", [](const BellwetherIngest& ingest) { return without_gil([&] { return ingest.last_stats(); }); },
          "A copy of the statistics of the most recent ingest()");
}
