/*
 * Rebuilds an in-memory text store from the first legacy BM25 file under the database root,
 * keeping only texts whose ids are records in the metadata store. A missing, unloadable or damaged
 * file, or a failed put, gives nullptr. legacy_text_files lists whichever legacy files exist.
 */
#include "database/legacy_texts.hpp"

#include <system_error>

namespace zel::detail {

std::unique_ptr<TextStore> import_legacy_texts(const DatabasePaths& paths, const MetadataStore& records) {
  const auto file = paths.root / LEGACY_TEXT_FILES[0];
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return nullptr;
  std::optional<hybrid::BM25Engine> engine;
  try {
    auto loaded = hybrid::BM25Engine::load(file.string());
    if (!loaded) return nullptr;
    engine.emplace(std::move(*loaded));
  } catch (const std::exception&) {
    return nullptr;  // a header number that is not one: the file is damaged
  }
  auto store = std::make_unique<TextStore>(engine->config());
  std::vector<std::uint64_t> ids;
  std::vector<std::string> texts;
  // Ids absent from the metadata store are dropped, even if the legacy file has their text.
  for (const std::uint64_t id : records.ids()) {
    if (auto text = engine->text(id)) {
      ids.push_back(id);
      texts.push_back(std::move(*text));
    }
  }
  // In memory only: the store has no file yet.
  if (!store->put(ids, texts)) return nullptr;
  return store;
}

std::vector<std::filesystem::path> legacy_text_files(const DatabasePaths& paths) {
  std::vector<std::filesystem::path> out;
  // Errors from exists count as absent, so an unreadable path is silently left out.
  for (const auto name : LEGACY_TEXT_FILES) {
    std::error_code ec;
    if (std::filesystem::exists(paths.root / name, ec)) out.push_back(paths.root / name);
  }
  return out;
}

}  // namespace zel::detail
