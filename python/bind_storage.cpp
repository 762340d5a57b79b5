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
  py::enum_<DocumentType>(m, "DocumentType")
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
  py::class_<Metadata> metadata(m, "Metadata");
  metadata.def(py::init<>())
      .def_readwrite("id", &Metadata::id)
      .def_readwrite("type", &Metadata::type);
  // The setters also take bytes; reading back never raises on invalid UTF-8.
  for (auto [name, field] : {std::pair{"date", &Metadata::date}, std::pair{"source_file", &Metadata::source_file},
                             std::pair{"asset", &Metadata::asset}, std::pair{"bias", &Metadata::bias}}) {
    metadata.def_property(
        name, [field](const Metadata& md) { return zovur::to_str(md.*field); },
        [field](Metadata& md, std::string value) { md.*field = std::move(value); });
  }
  metadata.def_readwrite("gold_price", &Metadata::gold_price)
      .def_readwrite("silver_price", &Metadata::silver_price)
      .def_readwrite("gsr", &Metadata::gsr)
      .def_readwrite("dxy", &Metadata::dxy)
      .def_readwrite("vix", &Metadata::vix)
      .def_readwrite("yield_10y", &Metadata::yield_10y)
      .def("__repr__", [](const Metadata& md) {
        return zovur::to_str("<Metadata id=" + std::to_string(md.id) + " type=" +
                             std::string(zel::to_string(md.type)) + " date='" + md.date + "'>");
      });
}
