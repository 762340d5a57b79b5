#include <istream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "zel/database.hpp"

namespace zel {

DatabasePaths::DatabasePaths(const std::filesystem::path& root_dir)
    : root(root_dir),
      vectors_file(root_dir / "vectors.bin"),
      index_file(root_dir / "index.hnsw"),
      metadata_file(root_dir / "metadata.jsonl"),
      config_file(root_dir / "config.json"),
      models_dir(root_dir / "models"),
      text_model_file(models_dir / "all-MiniLM-L6-v2.onnx"),
      image_model_file(models_dir / "clip-vit-b32.onnx"),
      projection_file(models_dir / "projection.bin") {}

bool DatabasePaths::exists() const {
  std::error_code ec;
  return std::filesystem::exists(config_file, ec);
}

Result<void> DatabasePaths::ensure_dirs() const {
  for (const auto* dir : {&root, &models_dir}) {
    try {
      std::filesystem::create_directories(*dir);
    } catch (const std::exception& e) {
      return fail(ErrorCode::IoError, std::string(e.what()));
    }
  }
  return {};
}

namespace {

constexpr const char* SELECTION_KEY = "neighbor_selection";
constexpr const char* NEAREST = "nearest";
constexpr const char* DIVERSE = "diverse";

// A name it does not know fails like a member of the wrong type: the file
// is not a configuration this library can honour.
NeighborSelection read_neighbor_selection(const nlohmann::json& j) {
  const auto name = j.value(SELECTION_KEY, std::string(NEAREST));
  if (name == NEAREST) return NeighborSelection::Nearest;
  if (name == DIVERSE) return NeighborSelection::Diverse;
  throw nlohmann::json::type_error::create(302, std::string("unknown ") + SELECTION_KEY + " \"" + name + "\"", &j);
}

constexpr const char* LAYOUT_KEY = "storage_layout";
constexpr const char* VECTORS_FILE = "vectors_file";
constexpr const char* INDEX_ONLY = "index_only";

StorageLayout read_storage_layout(const nlohmann::json& j) {
  const auto name = j.value(LAYOUT_KEY, std::string(VECTORS_FILE));
  if (name == VECTORS_FILE) return StorageLayout::VectorsFile;
  if (name == INDEX_ONLY) return StorageLayout::IndexOnly;
  throw nlohmann::json::type_error::create(302, std::string("unknown ") + LAYOUT_KEY + " \"" + name + "\"", &j);
}

constexpr const char* QUANTIZATION_KEY = "quantization";
constexpr const char* NO_QUANTIZATION = "float";
constexpr const char* INT8 = "int8";

Quantization read_quantization(const nlohmann::json& j) {
  const auto name = j.value(QUANTIZATION_KEY, std::string(NO_QUANTIZATION));
  if (name == NO_QUANTIZATION) return Quantization::Float;
  if (name == INT8) return Quantization::Int8;
  throw nlohmann::json::type_error::create(302, std::string("unknown ") + QUANTIZATION_KEY + " \"" + name + "\"", &j);
}

}  // namespace

std::string format_database_config(const DatabaseConfig& config) {
  // nlohmann's object keeps keys sorted, which is the written order.
  nlohmann::json j = {
      {"dimension", config.dimension},
      {"hnsw_m", config.hnsw_m},
      {"metric", static_cast<int>(config.metric)},
      {"version", 1},
  };
  // Only a setting other than the default is written, so a default
  // database keeps the file it always had.
  if (config.neighbor_selection == NeighborSelection::Diverse) j[SELECTION_KEY] = DIVERSE;
  if (config.storage_layout == StorageLayout::IndexOnly) j[LAYOUT_KEY] = INDEX_ONLY;
  if (config.quantization == Quantization::Int8) j[QUANTIZATION_KEY] = INT8;
  return j.dump(2);
}

HnswConfig hnsw_config_for(const DatabaseConfig& config) {
  HnswConfig hc;
  hc.dimension = config.dimension;
  hc.max_elements = config.max_elements;
  hc.m = config.hnsw_m;
  hc.ef_construction = config.hnsw_ef_construction;
  hc.ef_search = config.hnsw_ef_search;
  hc.metric = config.metric;
  hc.seed = 42;
  hc.allow_replace = false;
  hc.neighbor_selection = config.neighbor_selection;
  hc.quantization = config.quantization;
  return hc;
}

DatabaseConfig read_database_config(std::istream& in, const std::filesystem::path& path) {
  const auto j = nlohmann::json::parse(in);
  DatabaseConfig config;
  config.path = path;
  config.dimension = j.value("dimension", UNIFIED_DIM);
  config.metric = static_cast<DistanceMetric>(static_cast<std::uint8_t>(j.value("metric", 0)));
  config.hnsw_m = j.value("hnsw_m", std::uint64_t{16});
  config.neighbor_selection = read_neighbor_selection(j);
  config.storage_layout = read_storage_layout(j);
  config.quantization = read_quantization(j);
  return config;
}

}  // namespace zel
