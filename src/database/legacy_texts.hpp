// Private to src/database: the texts an archive kept beside its database
// before they joined the database's commit: "texts.bm25", a BM25 engine file
// the archive layer wrote, with "texts.json" (its ids) beside it.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string_view>

#include "database/text_store.hpp"
#include "storage/metadata_store.hpp"
#include "zel/database.hpp"

namespace zel::detail {

inline constexpr std::array<std::string_view, 2> LEGACY_TEXT_FILES = {"texts.bm25", "texts.json"};

// A store holding the text of every record of `records` that "texts.bm25"
// holds, analysed with the file's settings; null when there is no such file
// or it cannot be read (the records then have no text: the archive stores
// their documents again). Ids are never reused, so a text filed under a
// record's id is that record's, whatever else the file holds.
std::unique_ptr<TextStore> import_legacy_texts(const DatabasePaths& paths, const MetadataStore& records);

// The files of that layout present in the directory.
std::vector<std::filesystem::path> legacy_text_files(const DatabasePaths& paths);

}  // namespace zel::detail
