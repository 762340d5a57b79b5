// VectorDatabase (its private implementation): attached encoders, and the
// adds and queries that go through them (texts and images).
#include <mutex>

#include "core/clock.hpp"
#include "database/database_impl.hpp"
#include "database/not_ready.hpp"
#include "encoder/encoding.hpp"
#include "encoder/projection_file.hpp"

namespace zel {
namespace {

// The attachment is reached through a pointer to const, so a copy taken under encoders_lock_ stays
// usable after the lock is released, even if set_text_encoder or set_image_encoder later replaces
// the member it came from.
template <class Encoder>
using AttachedPtr = std::shared_ptr<const detail::Attached<Encoder>>;

// The attachment for `encoder` (empty for nullptr), with its projection
// when the dimensions differ. The caller holds encoders_lock_.
template <class Encoder>
Result<AttachedPtr<Encoder>> make_attached(std::shared_ptr<Encoder> encoder,
                                           std::unique_ptr<detail::ProjectionStore>& projections,
                                           const std::filesystem::path& projection_file, std::uint32_t database_dim) {
  // A null encoder detaches: the caller stores the empty pointer, and later adds and queries take
  // the no-encoder paths (NotImplemented, or add_each for batches).
  if (!encoder) return AttachedPtr<Encoder>();
  const std::uint32_t dim = encoder->dimension();
  // A zero dimension is refused before any attachment or projection store is created.
  if (dim == 0) return fail(ErrorCode::InvalidArgument, msg::ENCODER_DIMENSION_ZERO);
  auto attached = std::make_shared<detail::Attached<Encoder>>();
  attached->encoder = std::move(encoder);
  attached->dimension = dim;
  // The projection store is built lazily, for the first encoder whose dimension differs from the
  // database's, and is shared by text and image attachments since both pass projections_. For
  // example, a 512-wide encoder on a 384-wide database asks a store built for 384 for its
  // projection from 512.
  if (dim != database_dim) {
    if (!projections) projections = std::make_unique<detail::ProjectionStore>(projection_file, database_dim);
    ZEL_ASSIGN_OR_RETURN(attached->projection, projections->projection_for(dim));
  }
  return attached;
}

template <class Encoder, class Input>
Result<Vector> encode_one(const detail::Attached<Encoder>& attached, const Input& input) {
  // Reuses the batch path with a span of one, relying on encode_checked returning one vector for
  // the one input before front() is taken.
  ZEL_ASSIGN_OR_RETURN(std::vector<Vector> vectors, detail::encode_checked(attached, std::span<const Input>(&input, 1)));
  return std::move(vectors.front());
}

// Checks every record before the encoder does its (slow) work, so that a
// bad record costs nothing and stores nothing.
template <class Encoder, class Input>
Result<std::vector<Vector>> encode_batch(const detail::Attached<Encoder>& attached, std::span<const Input> inputs,
                                         std::span<const Metadata> metadatas) {
  // Metadata is checked by index, and the error names the index. The callers have already checked
  // that metadatas and inputs have the same length.
  for (std::size_t i = 0; i < metadatas.size(); ++i) {
    if (auto r = validate_metadata(metadatas[i]); !r) {
      return fail(ErrorCode::InvalidData, msg::failed_at_index(i, r.error().message));
    }
  }
  return detail::encode_checked(attached, inputs);
}

// The path without an encoder: one add per element, stopping at the first
// failure (so any non-empty batch fails at index 0).
template <class Item, class AddOne>
Result<std::vector<std::uint64_t>> add_each(std::span<const Item> items, std::span<const Metadata> metadatas,
                                            AddOne add_one) {
  std::vector<std::uint64_t> ids;
  ids.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // items and metadatas are indexed together, so both must have the same length, which add_texts
    // and add_images check first. Unlike add_encoded, ids added before a failure are not removed.
    auto r = add_one(items[i], metadatas[i]);
    if (!r) return fail(ErrorCode::InvalidData, msg::failed_at_index(i, r.error().message));
    ids.push_back(*r);
  }
  return ids;
}

Metadata dated_record(DocumentType type, std::string_view date) {
  Metadata md;
  md.type = type;
  md.date = std::string(date);
  // One clock reading sets both stamps, so a new record's created_at equals its updated_at.
  md.created_at = md.updated_at = now_ms();
  return md;
}

}  // namespace

Result<void> VectorDatabase::Impl::set_text_encoder(std::shared_ptr<TextEncoder> encoder) {
  // Refused before the lock is taken; the lock then orders this swap against readers copying text_
  // and against projection saves.
  if (!ready_) return database_not_ready();
  const std::lock_guard guard(encoders_lock_);
  ZEL_ASSIGN_OR_RETURN(text_, make_attached(std::move(encoder), projections_, paths_.projection_file, config_.dimension));
  return {};
}

Result<void> VectorDatabase::Impl::set_image_encoder(std::shared_ptr<ImageEncoder> encoder) {
  if (!ready_) return database_not_ready();
  const std::lock_guard guard(encoders_lock_);
  ZEL_ASSIGN_OR_RETURN(image_, make_attached(std::move(encoder), projections_, paths_.projection_file, config_.dimension));
  return {};
}

std::shared_ptr<const detail::AttachedText> VectorDatabase::Impl::attached_text() const {
  // Returns a copy of the shared pointer, so the caller keeps the attachment alive and consistent
  // even if the encoder is replaced right after.
  const std::lock_guard guard(encoders_lock_);
  return text_;
}

std::shared_ptr<const detail::AttachedImage> VectorDatabase::Impl::attached_image() const {
  const std::lock_guard guard(encoders_lock_);
  return image_;
}

std::shared_ptr<TextEncoder> VectorDatabase::Impl::text_encoder() const {
  const auto attached = attached_text();
  // Null when no text encoder is attached.
  return attached ? attached->encoder : nullptr;
}

std::shared_ptr<ImageEncoder> VectorDatabase::Impl::image_encoder() const {
  const auto attached = attached_image();
  return attached ? attached->encoder : nullptr;
}

Result<void> VectorDatabase::Impl::save_projections() {
  // Once per new projection: a file write under the attachments' lock,
  // which only attaching and snapshotting take.
  const std::lock_guard guard(encoders_lock_);
  // Without a store no mismatched encoder was ever attached, so there is nothing to write and this
  // succeeds.
  return projections_ ? projections_->save_pending() : Result<void>{};
}

// Adds pre-encoded vectors in order and, on the first failure, removes every id already added,
// ignoring the results of those removals. For example, if the third of five fails, the first two
// ids are removed and the error reports index 2.
Result<std::vector<std::uint64_t>> VectorDatabase::Impl::add_encoded(const std::vector<Vector>& vectors,
                                                               std::span<const Metadata> metadatas) {
  std::vector<std::uint64_t> ids;
  ids.reserve(vectors.size());
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    auto r = add_vector(vectors[i], metadatas[i]);
    if (!r) {
      for (const std::uint64_t id : ids) (void)remove(id);
      return fail(ErrorCode::InvalidData, msg::failed_at_index(i, r.error().message));
    }
    ids.push_back(*r);
  }
  return ids;
}

// The order is: encoder present, writable, metadata valid, encode, save the projection, store.
// Each refusal comes before the slow encoding, and the projection is on disk before a vector that
// depends on it is stored.
Result<std::uint64_t> VectorDatabase::Impl::add_text(std::string_view text, const Metadata& metadata, const IngestOptions&) {
  const auto attached = attached_text();
  if (!attached) return fail(ErrorCode::NotImplemented, msg::TEXT_ENCODING_REQUIRES_ONNX);
  // Refused before encoding: nothing, not even the projection file, is written.
  if (read_only_) return database_read_only();
  ZEL_TRY(validate_metadata(metadata));
  ZEL_ASSIGN_OR_RETURN(const Vector vector, encode_one(*attached, text));
  if (attached->projection) ZEL_TRY(save_projections());
  return add_vector(vector, metadata);
}

Result<std::uint64_t> VectorDatabase::Impl::add_text(std::string_view text, DocumentType type, std::string_view date,
                                               const IngestOptions& options) {
  // Builds the record from the type and date with dated_record, then takes the general path.
  return add_text(text, dated_record(type, date), options);
}

Result<std::uint64_t> VectorDatabase::Impl::add_image(const std::filesystem::path& path, const Metadata& metadata,
                                                const IngestOptions&) {
  const auto attached = attached_image();
  if (!attached) return fail(ErrorCode::NotImplemented, msg::IMAGE_ENCODING_REQUIRES_ONNX);
  // Refused before encoding: nothing, not even the projection file, is written.
  if (read_only_) return database_read_only();
  ZEL_TRY(validate_metadata(metadata));
  ZEL_ASSIGN_OR_RETURN(const Vector vector, encode_one(*attached, path));
  if (attached->projection) ZEL_TRY(save_projections());
  return add_vector(vector, metadata);
}

Result<std::uint64_t> VectorDatabase::Impl::add_image(const std::filesystem::path& path, const IngestOptions& options) {
  // Builds the record with chart_record from the path, then takes the general path.
  return add_image(path, chart_record(path), options);
}

Result<std::vector<std::uint64_t>> VectorDatabase::Impl::add_texts(std::span<const std::string> texts,
                                                             std::span<const Metadata> metadatas) {
  // The length check comes before the encoder check, so a mismatch reports InvalidArgument even
  // when no encoder is attached.
  if (texts.size() != metadatas.size()) return fail(ErrorCode::InvalidArgument, msg::TEXTS_METADATA_SIZE);
  const auto attached = attached_text();
  if (!attached) {
    return add_each(texts, metadatas, [this](const std::string& text, const Metadata& md) { return add_text(text, md); });
  }
  // Read-only is checked before the empty-batch shortcut, so a read-only database refuses even an
  // empty batch.
  if (read_only_) return database_read_only();
  if (texts.empty()) return std::vector<std::uint64_t>{};
  // The encoder takes string views; these point into texts, which outlives this call.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  ZEL_ASSIGN_OR_RETURN(const std::vector<Vector> vectors,
                       encode_batch(*attached, std::span<const std::string_view>(views), metadatas));
  if (attached->projection) ZEL_TRY(save_projections());
  // Encoding already validated every record, so add_encoded only fails on storage errors, and then
  // it rolls the batch back.
  return add_encoded(vectors, metadatas);
}

Result<std::vector<std::uint64_t>> VectorDatabase::Impl::add_images(std::span<const std::filesystem::path> paths,
                                                              std::span<const Metadata> metadatas) {
  if (paths.size() != metadatas.size()) return fail(ErrorCode::InvalidArgument, msg::PATHS_METADATA_SIZE);
  const auto attached = attached_image();
  if (!attached) {
    return add_each(paths, metadatas,
                    [this](const std::filesystem::path& path, const Metadata& md) { return add_image(path, md); });
  }
  if (read_only_) return database_read_only();
  if (paths.empty()) return std::vector<std::uint64_t>{};
  // Paths already form a span of the encoder's input type, so they are passed through without
  // conversion.
  ZEL_ASSIGN_OR_RETURN(const std::vector<Vector> vectors, encode_batch(*attached, paths, metadatas));
  if (attached->projection) ZEL_TRY(save_projections());
  return add_encoded(vectors, metadatas);
}

// Stores nothing, so it is not refused on a read-only database. Only the projection save below
// depends on being a writer.
Result<std::vector<Vector>> VectorDatabase::Impl::embed_texts(std::span<const std::string> texts) {
  const auto attached = attached_text();
  if (!attached) return fail(ErrorCode::NotImplemented, msg::TEXT_ENCODING_REQUIRES_ONNX);
  if (texts.empty()) return std::vector<Vector>{};
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  ZEL_ASSIGN_OR_RETURN(std::vector<Vector> vectors,
                       detail::encode_checked(*attached, std::span<const std::string_view>(views)));
  // A writer keeps the projection before its vectors can be stored.
  if (attached->projection && !read_only_) ZEL_TRY(save_projections());
  return vectors;
}

Result<std::vector<Vector>> VectorDatabase::Impl::from_text_encoder(std::span<const float> rows, std::uint32_t dim) {
  const auto attached = attached_text();
  if (!attached) return fail(ErrorCode::NotImplemented, msg::TEXT_ENCODING_REQUIRES_ONNX);
  // rows is a flat list of dim-wide rows. For example, 6 floats with dim 3 give 2 vectors, while 7
  // floats, or dim 0, give DimensionMismatch. The message compares dim with the encoder's own
  // dimension.
  if (dim == 0 || rows.size() % dim != 0) {
    return fail(ErrorCode::DimensionMismatch, msg::encoder_returned_dimension("Text", dim, attached->dimension));
  }
  std::vector<Vector> vectors;
  vectors.reserve(rows.size() / dim);
  for (std::size_t at = 0; at < rows.size(); at += dim) vectors.emplace_back(std::vector<float>(rows.begin() + at, rows.begin() + at + dim));
  // Checks that each split row has the attached encoder's width, so a dim that divides the rows
  // evenly but differs from the encoder is still refused.
  ZEL_TRY(detail::check_encoded("Text", vectors, vectors.size(), attached->dimension));
  if (attached->projection) {
    if (!read_only_) ZEL_TRY(save_projections());
    // Projection happens after the check, because the check is against the encoder's width, not
    // the database's.
    for (Vector& v : vectors) v = attached->projection->project(v);
  }
  return vectors;
}

Result<std::vector<QueryResult>> VectorDatabase::Impl::query_text(std::string_view text, const QueryOptions& options) {
  const auto attached = attached_text();
  if (!attached) return fail(ErrorCode::NotImplemented, msg::TEXT_QUERY_REQUIRES_ONNX);
  // A query stores nothing, so there is no read-only refusal and no projection save here.
  ZEL_ASSIGN_OR_RETURN(const Vector vector, encode_one(*attached, text));
  return query_vector(vector, options);
}

Result<std::vector<QueryResult>> VectorDatabase::Impl::query_image(const std::filesystem::path& path,
                                                             const QueryOptions& options) {
  const auto attached = attached_image();
  if (!attached) return fail(ErrorCode::NotImplemented, msg::IMAGE_QUERY_REQUIRES_ONNX);
  ZEL_ASSIGN_OR_RETURN(const Vector vector, encode_one(*attached, path));
  return query_vector(vector, options);
}

}  // namespace zel
