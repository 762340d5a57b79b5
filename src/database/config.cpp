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

std::string format_database_config(const DatabaseConfig& config) {
  // nlohmann's object keeps keys sorted, which is the written order.
  nlohmann::json j = {
      {"dimension", config.dimension},
      {"hnsw_m", config.hnsw_m},
      {"metric", static_cast<int>(config.metric)},
      {"version", 1},
  };
  return j.dump(2);
}

DatabaseConfig read_database_config(std::istream& in, const std::filesystem::path& path) {
  const auto j = nlohmann::json::parse(in);
  DatabaseConfig config;
  config.path = path;
  config.dimension = j.value("dimension", UNIFIED_DIM);
  config.metric = static_cast<DistanceMetric>(static_cast<std::uint8_t>(j.value("metric", 0)));
  config.hnsw_m = j.value("hnsw_m", std::uint64_t{16});
  return config;
}

}  // namespace zel
