#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/iso_date.hpp"
#include "core/sha256.hpp"
#include "zel/metadata.hpp"

namespace zel {

Metadata chart_record(const std::filesystem::path& path, std::optional<std::string_view> image) {
  Metadata md;
  md.type = DocumentType::Chart;
  md.source_file = path.native();
  const std::string name = path.filename().native();
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos) md.asset = name.substr(0, dot);
  // The directory's own name only: a date higher up the path (the archive's
  // root, say) is not the chart's.
  md.date = detail::find_iso_date(path.parent_path().filename().native())
                .or_else([&] { return detail::find_iso_date(name); })
                .value_or("");
  if (image) {
    detail::Sha256 hasher;
    hasher.update(*image);
    md.content_hash = hasher.hex_digest();
  }
  md.created_at = md.updated_at = now_ms();
  return md;
}

}  // namespace zel
