// Storage: the document type enumeration and the metadata record.
#include <string>
#include <utility>

#include "bindings.hpp"
#include "zel/metadata.hpp"

void bind_storage(py::module_& m) {
  using zel::DocumentType;
  using zel::Metadata;

  // YearlyReport (9) has no member; a record holding it still converts (its
  // value is kept, its name shows as "???").
  py::enum_<DocumentType>(m, "DocumentType", "Kind of source document")
      .value("Journal", DocumentType::Journal)
      .value("Chart", DocumentType::Chart)
      .value("CatalystWatchlist", DocumentType::CatalystWatchlist)
      .value("InstitutionalMatrix", DocumentType::InstitutionalMatrix)
      .value("EconomicCalendar", DocumentType::EconomicCalendar)
      .value("WeeklyRundown", DocumentType::WeeklyRundown)
      .value("ThreeMonthReport", DocumentType::ThreeMonthReport)
      .value("OneYearReport", DocumentType::OneYearReport)
      .value("MonthlyReport", DocumentType::MonthlyReport)
      .value("PreMarket", DocumentType::PreMarket)
      .value("Unknown", DocumentType::Unknown)
      .export_values();

  // content_hash, created_at and updated_at are not reachable from Python;
  // they travel with the record.
  py::class_<Metadata> metadata(m, "Metadata", "Descriptive record stored with every vector");
  metadata.def(py::init<>())
      .def_property("id", zovur::field_getter(&Metadata::id),
                    zovur::integer_setter(&Metadata::id, "Metadata.id"), "Vector ID (set by the database)")
      .def_readwrite("type", &Metadata::type, "Kind of source document");
  // The setters also take bytes; reading back never raises on invalid UTF-8.
  struct Text {
    const char* name;
    std::string Metadata::*field;
    const char* doc;
  };
  for (auto [name, field, doc] : {Text{"date", &Metadata::date, "ISO date, compared as an exact string"},
                                  Text{"source_file", &Metadata::source_file, "Path of the source file"},
                                  Text{"asset", &Metadata::asset, "Traded asset"},
                                  Text{"bias", &Metadata::bias, "Market bias"}}) {
    metadata.def_property(
        name, [field](const Metadata& md) { return zovur::to_str(md.*field); },
        [field](Metadata& md, std::string value) { md.*field = std::move(value); }, doc);
  }
  metadata.def_readwrite("gold_price", &Metadata::gold_price, "Gold price of the day, or None")
      .def_readwrite("silver_price", &Metadata::silver_price, "Silver price of the day, or None")
      .def_readwrite("gsr", &Metadata::gsr, "Gold/silver ratio, or None")
      .def_readwrite("dxy", &Metadata::dxy, "Dollar index, or None")
      .def_readwrite("vix", &Metadata::vix, "Volatility index, or None")
      .def_readwrite("yield_10y", &Metadata::yield_10y, "Ten-year yield, or None")
      .def("__repr__", [](const Metadata& md) {
        return zovur::to_str("<Metadata id=" + std::to_string(md.id) + " type=" +
                             std::string(zel::to_string(md.type)) + " date='" + md.date + "'>");
      });
}
