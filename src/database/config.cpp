#include <array>
#include <istream>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "zel/database.hpp"

namespace zel {

DatabasePaths::DatabasePaths(const std::filesystem::path& root_dir)
    : root(root_dir),
      vectors_file(root_dir / "vectors.bin"),
      index_file(root_dir / "index.hnsw"),
      metadata_file(root_dir / "metadata.jsonl"),
      config_file(root_dir / "config.json"),
      texts_file(root_dir / "texts.bin"),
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

DirectoryState directory_state(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!fs::exists(status)) return DirectoryState::Free;
  if (!fs::is_directory(status)) return DirectoryState::Foreign;
  const DatabasePaths paths(path);
  if (paths.exists()) return DirectoryState::Database;
  bool empty = true;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    empty = false;
    const std::string name = it->path().filename().string();
    const bool leftover = name == "LOCK" || name.ends_with(".pending") || name.find(".tmp.") != std::string::npos ||
                          (it->path() == paths.models_dir && fs::is_empty(it->path(), ec));
    if (!leftover) return DirectoryState::Foreign;
  }
  if (ec) return DirectoryState::Foreign;
  return empty ? DirectoryState::Free : DirectoryState::Unfinished;
}

namespace {

// An enumerated setting kept in "config.json" by name; the first name is the
// default, written only when the value differs from it.
template <class Enum, std::size_t N>
struct NamedSetting {
  const char* key;
  std::array<std::pair<const char*, Enum>, N> names;

  // A name it does not know fails like a member of the wrong type: the file
  // is not a configuration this library can honour.
  Enum read(const nlohmann::json& j) const {
    const auto name = j.value(key, std::string(names.front().first));
    for (const auto& [known, value] : names)
      if (name == known) return value;
    throw nlohmann::json::type_error::create(302, std::string("unknown ") + key + " \"" + name + "\"", &j);
  }
  void write(nlohmann::json& j, Enum value) const {
    if (value == names.front().second) return;
    for (const auto& [known, v] : names)
      if (v == value) j[key] = known;
  }
};

// The JSON library converts a float member to an integer with a plain cast,
// undefined when the float is beyond the integer's range: such a member is
// refused first, as a number beyond a double's range is by the parser.
template <class Int>
void check_integer_range(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return;  // value() throws its type error
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_float()) return;
  const double d = it->template get<double>();
  // The cast truncates toward zero, so the bounds are exclusive by one.
  const double low = static_cast<double>(std::numeric_limits<Int>::min()) - 1.0;
  const double high = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
  if (!(d > low && d < high))
    throw nlohmann::json::out_of_range::create(406, std::string(key) + " is out of range", &j);
}

constexpr NamedSetting<NeighborSelection, 2> SELECTION{
    "neighbor_selection", {{{"nearest", NeighborSelection::Nearest}, {"diverse", NeighborSelection::Diverse}}}};
constexpr NamedSetting<StorageLayout, 2> LAYOUT{
    "storage_layout", {{{"vectors_file", StorageLayout::VectorsFile}, {"index_only", StorageLayout::IndexOnly}}}};

constexpr NamedSetting<Quantization, 2> QUANTIZATION{
    "quantization", {{{"float", Quantization::Float}, {"int8", Quantization::Int8}}}};
constexpr NamedSetting<RerankFloats, 3> RERANK_FLOATS{
    "rerank_floats",
    {{{"float32", RerankFloats::Float32}, {"float16", RerankFloats::Float16}, {"none", RerankFloats::Omitted}}}};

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
  SELECTION.write(j, config.neighbor_selection);
  LAYOUT.write(j, config.storage_layout);
  QUANTIZATION.write(j, config.quantization);
  RERANK_FLOATS.write(j, config.rerank_floats);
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
  hc.rerank_floats = config.rerank_floats;
  return hc;
}

DatabaseConfig read_database_config(std::istream& in, const std::filesystem::path& path) {
  const auto j = nlohmann::json::parse(in);
  check_integer_range<std::uint32_t>(j, "dimension");
  check_integer_range<int>(j, "metric");
  check_integer_range<std::uint64_t>(j, "hnsw_m");
  DatabaseConfig config;
  config.path = path;
  config.dimension = j.value("dimension", UNIFIED_DIM);
  config.metric = static_cast<DistanceMetric>(static_cast<std::uint8_t>(j.value("metric", 0)));
  config.hnsw_m = j.value("hnsw_m", std::uint64_t{16});
  config.neighbor_selection = SELECTION.read(j);
  config.storage_layout = LAYOUT.read(j);
  config.quantization = QUANTIZATION.read(j);
  config.rerank_floats = RERANK_FLOATS.read(j);
  return config;
}

Result<void> check_vector_settings(const DatabaseConfig& config) {
  if (config.rerank_floats == RerankFloats::Float32) return {};
  if (config.quantization == Quantization::Int8 && config.storage_layout == StorageLayout::IndexOnly) return {};
  return fail(ErrorCode::InvalidArgument, std::string(msg::RERANK_FLOATS_SETTINGS));
}

}  // namespace zel
