// Storage: the document type enumeration and the metadata record.
#include <string>
#include <utility>

#include "bindings.hpp"
#include "zel/metadata.hpp"

// Registers DocumentType and Metadata. Text fields go through text_attribute, id and the time
// stamps through integer_setter, and the rest through def_readwrite.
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

  // Only a default constructor is bound, so Python builds a record empty and then fills it field
  // by field.
  py::class_<Metadata> metadata(m, "Metadata", "Descriptive record stored with every vector");
  // id, created_at and updated_at use field_getter and integer_setter, each setter given its
  // qualified attribute name as a string.
  metadata.def(py::init<>())
      .def_property("id", zovur::field_getter(&Metadata::id),
                    zovur::integer_setter(&Metadata::id, "Metadata.id"), "Vector ID (set by the database)")
      .def_readwrite("type", &Metadata::type, "Kind of source document");
  // The setters also take bytes; reading back never raises on invalid UTF-8.
  zovur::text_attribute(metadata, "date", &Metadata::date, "ISO date, compared as an exact string");
  zovur::text_attribute(metadata, "source_file", &Metadata::source_file, "Path of the source file");
  zovur::text_attribute(metadata, "asset", &Metadata::asset, "Traded asset");
  zovur::text_attribute(metadata, "bias", &Metadata::bias, "Market bias");
  zovur::text_attribute(metadata, "content_hash", &Metadata::content_hash, "Hash of the document text");
  // The six figures are plain read-write fields, each holding a value or None.
  metadata.def_readwrite("gold_price", &Metadata::gold_price, "Gold price of the day, or None")
      .def_readwrite("silver_price", &Metadata::silver_price, "Silver price of the day, or None")
      .def_readwrite("gsr", &Metadata::gsr, "Gold/silver ratio, or None")
      .def_readwrite("dxy", &Metadata::dxy, "Dollar index, or None")
      .def_readwrite("vix", &Metadata::vix, "Volatility index, or None")
      .def_readwrite("yield_10y", &Metadata::yield_10y, "Ten-year yield, or None")
      .def_property("created_at", zovur::field_getter(&Metadata::created_at),
                    zovur::integer_setter(&Metadata::created_at, "Metadata.created_at"),
                    "Creation time, ms since the Unix epoch")
      .def_property("updated_at", zovur::field_getter(&Metadata::updated_at),
                    zovur::integer_setter(&Metadata::updated_at, "Metadata.updated_at"),
                    "Last update time, ms since the Unix epoch")
      .def("__repr__", [](const Metadata& md) {
        // The repr is assembled as a std::string with the stored date bytes inserted raw, and only
        // then passed through to_str. A date holding invalid UTF-8 therefore shows U+FFFD instead
        // of raising, and id prints in decimal.
        return zovur::to_str("<Metadata id=" + std::to_string(md.id) + " type=" +
                             std::string(zel::to_string(md.type)) + " date='" + md.date + "'>");
      });
}
