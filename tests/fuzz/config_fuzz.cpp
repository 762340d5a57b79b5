// config.json: read_database_config throws the JSON library's parse,
// out-of-range and type errors by contract, and nothing else; what it reads formats and reads
// back the same, and an index can be made from it.
#include <spanstream>

#include <nlohmann/json.hpp>

#include "fuzz_util.hpp"
#include "zel/database.hpp"
#include "zel/hnsw_index.hpp"

namespace {

std::optional<zel::DatabaseConfig> read(std::string_view text) {
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  try {
    return zel::read_database_config(in, "db");
  } catch (const nlohmann::json::parse_error&) {
  } catch (const nlohmann::json::out_of_range&) {
  } catch (const nlohmann::json::type_error&) {
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zel;
  const auto config = read(fuzz::as_text(data, size));
  if (!config) return 0;
  const auto again = read(format_database_config(*config));
  fuzz::check(again && again->dimension == config->dimension && again->metric == config->metric &&
                  again->hnsw_m == config->hnsw_m && again->neighbor_selection == config->neighbor_selection &&
                  again->storage_layout == config->storage_layout && again->quantization == config->quantization,
              "a read configuration formats and reads back the same");
  // What a database whose directory holds no index file makes of it, but
  // for the reservation of a million nodes' address space at every run.
  HnswConfig index_config = hnsw_config_for(*config);
  index_config.max_elements = 16;
  const HnswIndex index(index_config);
  (void)index.stats();
  return 0;
}
