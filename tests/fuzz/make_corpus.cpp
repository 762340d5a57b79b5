// Writes the seed files of every fuzz target into corpus/<target>/: small
// files made by the library itself (a database of a few 4-float vectors, an
// index in every form, with and without checksum, an engine file of both
// versions, ...). Run by make_corpus.sh; the output is committed.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "encoder/projection_file.hpp"
#include "zel/bm25_engine.hpp"
#include "zel/database.hpp"
#include "zel/hnsw_index.hpp"
#include "zel/metadata.hpp"
#include "storage/vector_store.hpp"

namespace fs = std::filesystem;
using namespace zel;

namespace {

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& corpus, const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(corpus / target);
  std::ofstream(corpus / target / name, std::ios::binary) << bytes;
}

void ok(const auto& result, const char* what) {
  if (!result) {
    std::cerr << what << ": " << result.error().message << '\n';
    std::exit(1);
  }
}

std::vector<float> vec(int i) {
  return {0.1f * i, 1.0f - 0.2f * i, 0.5f, i % 2 ? -0.25f : 0.75f};
}

Metadata record(int i) {
  Metadata md;
  md.type = static_cast<DocumentType>(i % 3);
  md.date = "2024-04-0" + std::to_string(i + 1);
  md.source_file = "2024-04-0" + std::to_string(i + 1) + "_Journal.md";
  md.asset = i % 2 ? "XAUUSD" : "XAGUSD";
  md.bias = i % 2 ? "BULLISH" : "NEUTRAL";
  if (i % 2) md.gold_price = 2310.5f + i;
  md.vix = 13.25f;
  md.content_hash = "ab12cd34";
  md.created_at = 1711929600000 + i;
  md.updated_at = 1711929600000 + i;
  return md;
}

// A database's committed files: MANIFEST, config.json, metadata.jsonl, texts.bin, vectors.bin.
void database(const fs::path& corpus, const fs::path& work, const std::string& tag, Quantization q,
              StorageLayout layout) {
  const fs::path dir = work / tag;
  DatabaseConfig c;
  c.path = dir;
  c.dimension = 4;
  c.metric = DistanceMetric::L2;
  c.hnsw_m = 4;
  c.quantization = q;
  c.storage_layout = layout;
  c.neighbor_selection = q == Quantization::Int8 ? NeighborSelection::Diverse : NeighborSelection::Nearest;
  {
    VectorDatabase db(c);
    ok(db.init(), "init");
    for (int i = 0; i < 5; ++i) {
      const auto v = vec(i);
      ok(db.add_vector(VectorView(v.data(), 4), record(i)), "add");
    }
    // Texts, one without a word to index, analysed as the tag says.
    if (q == Quantization::Int8) {
      hybrid::BM25Config unicode;
      unicode.analyzer = hybrid::Analyzer::Unicode;
      ok(db.reanalyse_words(unicode), "reanalyse");
    }
    ok(db.set_texts(std::vector<std::uint64_t>{1, 2, 3, 4, 5},
                    std::vector<std::string>{"gold at 2,547.81", "silver lagged", "the of", "Zürich 央行官员", "yields 3.85%"}),
       "texts");
    ok(db.remove(2), "remove");
    ok(db.sync(), "sync");
  }
  put(corpus, "texts", tag, read_all(dir / "texts.bin"));
  put(corpus, "manifest", tag, read_all(dir / "MANIFEST"));
  put(corpus, "config", tag, read_all(dir / "config.json"));
  const std::string records = read_all(dir / "metadata.jsonl");
  put(corpus, "records", tag, records);
  std::size_t line = 0;
  for (std::size_t at = 0; at < records.size(); ++line) {
    const auto nl = records.find('\n', at);
    put(corpus, "record_json", tag + "-" + std::to_string(line), records.substr(at, nl - at));
    at = nl + 1;
  }
}

void indexes(const fs::path& corpus, const fs::path& work) {
  struct Form {
    const char* name;
    Quantization quantization;
    RerankFloats rerank_floats;
  };
  for (const Form& form : {Form{"index-float", Quantization::Float, RerankFloats::Float32},
                           Form{"index-int8", Quantization::Int8, RerankFloats::Float32},
                           Form{"index-int8-f16", Quantization::Int8, RerankFloats::Float16},
                           Form{"index-int8-bare", Quantization::Int8, RerankFloats::Omitted}}) {
    const bool quantized = form.quantization == Quantization::Int8;
    HnswConfig c;
    c.dimension = 4;
    c.max_elements = 16;
    c.m = 2;
    c.ef_construction = 8;
    c.ef_search = 8;
    c.metric = quantized ? DistanceMetric::Cosine : DistanceMetric::L2;
    c.quantization = form.quantization;
    c.rerank_floats = form.rerank_floats;
    HnswIndex index(c);
    for (int i = 0; i < 6; ++i) {
      const auto v = vec(i);
      ok(index.add(10 + i, VectorView(v.data(), 4)), "index add");
    }
    ok(index.remove(12), "index remove");
    for (const bool checked : {false, true}) {
      const std::string name = std::string(form.name) + (checked ? "-checked" : "");
      ok(index.save((work / name).string(), SaveOptions{.checksum = checked}), "index save");
      put(corpus, "hnsw_stream", name, read_all(work / name));
      put(corpus, "hnsw_mapped", name, read_all(work / name));
    }
  }
}

void vectors(const fs::path& corpus, const fs::path& work) {
  VectorStore store(VectorStoreConfig{.path = work / "vectors", .dimension = 4, .initial_capacity = 4});
  ok(store.init(), "vectors init");
  for (int i = 0; i < 3; ++i) {
    const auto v = vec(i);
    ok(store.add(i + 1, VectorView(v.data(), 4)), "vectors add");
  }
  ok(store.remove(2), "vectors remove");
  ok(store.sync(), "vectors sync");
  put(corpus, "vectors", "three-slots", read_all(work / "vectors" / "vectors.bin"));
}

void projections(const fs::path& corpus, const fs::path& work) {
  std::vector<detail::StoredProjection> p;
  p.push_back({detail::PROJECTION_SEED, ProjectionMatrix(3, 4)});
  p.push_back({7, ProjectionMatrix(2, 4)});
  ok(detail::write_projection_file(work / "projection.bin", p), "projection write");
  put(corpus, "projection", "two-matrices", read_all(work / "projection.bin"));
}

void engines(const fs::path& corpus, const fs::path& work) {
  hybrid::BM25Engine engine;
  ok(engine.add_document(1, "Gold rallied to 2310 as the DXY slipped.\nSilver followed."), "bm25 add");
  ok(engine.add_document(9, "Risk-off: gold bid, miners lag."), "bm25 add");
  const auto save = [&](const char* name, bool checked) {
    ok(engine.save((work / "texts.bm25").string(), SaveOptions{.checksum = checked}), "bm25 save");
    put(corpus, "bm25", name, read_all(work / "texts.bm25"));
  };
  save("version-1", false);
  // A backslash before an n makes the file version 2 (with its checksum).
  ok(engine.add_document(7, "VIX 13.2, yields flat; C:\\notes kept"), "bm25 add");
  save("version-2", false);
}

// Markdown seeds: "<file name>\n<document>", as the markdown target splits them.
void documents(const fs::path& corpus, const fs::path& archive) {
  for (const char* name : {"2024-04-01_Journal.md", "reports/Weekly_Rundown_2024-04-12.md",
                           "reports/Economic_Calendar_2024-04-08.md", "reports/Desk_Notes_2024-05-22.md"}) {
    const fs::path file = archive / name;
    const std::string text = read_all(file);
    put(corpus, "markdown", file.stem().string(), file.filename().string() + "\n" + text);
    // Passage sizes 40 x 4 and 10 x 2 bytes, then the text.
    put(corpus, "passages", file.stem().string(), std::string("\x28\x0a", 2) + text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: make_corpus CORPUS_DIR WORK_DIR ARCHIVE_DIR\n";
    return 2;
  }
  const fs::path corpus = argv[1], work = argv[2], archive = argv[3];
  fs::remove_all(work);
  fs::create_directories(work);
  database(corpus, work, "float", Quantization::Float, StorageLayout::VectorsFile);
  database(corpus, work, "int8-index-only", Quantization::Int8, StorageLayout::IndexOnly);
  indexes(corpus, work);
  vectors(corpus, work);
  projections(corpus, work);
  engines(corpus, work);
  documents(corpus, archive);
  fs::remove_all(work);
  return 0;
}
