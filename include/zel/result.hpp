// Errors as values: `Error`, `ErrorCode`, `Result<T>` and every message the
// library attaches to an error. Messages live here once; code elsewhere names
// them and never retypes the text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zel {

// The kind of a failure. The numbers are part of the contract (stored as
// one byte, and passed to Python as zovur.ErrorCode); the gaps are
// deliberately unassigned. Each kind a caller handles differently has a
// code of its own, so nothing needs to read a message to tell them apart;
// the Python module raises zovur.ZelError (a RuntimeError) carrying the
// code, as the subclass named below where there is one.
enum class ErrorCode : std::uint8_t {
  DimensionMismatch = 1,
  DuplicateId = 2,
  // Lexical input or file content that cannot be used; the wrapper of a
  // failed element of a batch.
  InvalidData = 5,
  NotFound = 6,  // an id or document that is not there: zovur.NotFoundError
  CapacityExceeded = 7,
  // A file that is damaged: a checksum that differs, a wrong magic, content
  // that contradicts itself, an unsupported version: zovur.DamagedError.
  // (The vectors file's header and the lexical engines' files report
  // damage as IoError and InvalidData, codes their formats fixed first.)
  InvalidFormat = 8,
  IoError = 10,  // any other failure of a file, directory or mapping
  // A writer in another process holds the database's lock:
  // zovur.LockedError. (A second writer in the same process is IoError.)
  Locked = 11,
  // The disk or the quota is full (ENOSPC, EDQUOT); the message says so
  // (and names the file, for a file of a commit): zovur.NoSpaceError.
  NoSpace = 12,
  // Arguments that cannot be used or contradict each other:
  // zovur.InvalidArgumentError.
  InvalidArgument = 13,
  NotImplemented = 15,
};

struct [[nodiscard]] Error {
  ErrorCode code;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

// Holds a T or an Error, never both: a std::expected that may not be
// ignored (a call whose Result is dropped does not compile silently).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  // What the monadic members of std::expected return.
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// Builds the failed form of any Result<T>. One overload per kind of message
// argument, so a literal, a zel::msg constant and a built string each pick
// exactly one.
[[nodiscard]] inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error{code, std::move(message)});
}
[[nodiscard]] inline std::unexpected<Error> fail(ErrorCode code, std::string_view message) {
  return std::unexpected<Error>(Error{code, std::string(message)});
}
[[nodiscard]] inline std::unexpected<Error> fail(ErrorCode code, const char* message) {
  return std::unexpected<Error>(Error{code, std::string(message)});
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// The message table. Fixed texts are constants; texts that carry a value are
// built by the functions below (decimal numbers, plain path strings).
namespace msg {
// 1 DimensionMismatch
inline constexpr std::string_view DIMENSION_MISMATCH = "Dimension mismatch";
inline constexpr std::string_view QUERY_DIMENSION_MISMATCH = "Query dimension mismatch";
// 2 DuplicateId
inline constexpr std::string_view VECTOR_ID_EXISTS = "Vector ID already exists";
inline constexpr std::string_view ID_EXISTS = "ID already exists";
// 5 InvalidData
inline constexpr std::string_view DOCUMENT_EXISTS = "Document already exists";
inline constexpr std::string_view NO_VALID_TERMS_IN_DOCUMENT = "No valid terms in document";
inline constexpr std::string_view INVALID_BM25_FILE = "Invalid BM25 engine file format";
inline constexpr std::string_view INVALID_KEYWORD_FILE = "Invalid keyword extractor file format";
inline constexpr std::string_view METADATA_NOT_UTF8 = "Metadata is not valid UTF-8";
// 6 NotFound
inline constexpr std::string_view VECTOR_ID_NOT_FOUND = "Vector ID not found";
// 7 CapacityExceeded
inline constexpr std::string_view INDEX_CAPACITY_REACHED = "Index capacity reached";
inline constexpr std::string_view IDS_EXHAUSTED = "No vector IDs left: every 64-bit ID has been drawn";
// 8 InvalidFormat
inline constexpr std::string_view INVALID_FILE_FORMAT = "Invalid file format";
inline constexpr std::string_view INVALID_PROJECTION_FILE = "Invalid projection file";
inline constexpr std::string_view PROJECTION_CHECKSUM_MISMATCH = "Projection file checksum mismatch";
// 10 IoError
inline constexpr std::string_view DATABASE_NOT_FOUND = "Database not found at path";
inline constexpr std::string_view FAILED_TO_READ_CONFIG = "Failed to read config file";
inline constexpr std::string_view DATABASE_NOT_INITIALIZED = "Database not initialized";
inline constexpr std::string_view FAILED_TO_CREATE_OUTPUT = "Failed to create output file";
inline constexpr std::string_view FAILED_TO_OPEN_FOR_WRITING = "Failed to open file for writing";
inline constexpr std::string_view FAILED_TO_OPEN_FOR_READING = "Failed to open file for reading";
inline constexpr std::string_view FAILED_TO_OPEN_FILE = "Failed to open file";
inline constexpr std::string_view FAILED_TO_READ_FILE = "Failed to read file";
inline constexpr std::string_view FAILED_TO_OPEN_JOURNAL = "Failed to open journal file";
inline constexpr std::string_view FAILED_TO_OPEN_REPORT = "Failed to open report file";
inline constexpr std::string_view CANNOT_RESIZE_READ_ONLY = "Cannot resize read-only mapping";
inline constexpr std::string_view FAILED_TO_EXTEND_FILE = "Failed to extend file";
inline constexpr std::string_view FAILED_TO_REMAP = "Failed to remap file after resize";
inline constexpr std::string_view FAILED_TO_SYNC_MMAP = "Failed to sync mmap";
inline constexpr std::string_view FAILED_TO_SET_FILE_SIZE = "Failed to set file size";
inline constexpr std::string_view FAILED_TO_MMAP = "Failed to mmap file";
inline constexpr std::string_view VECTORS_FILE_TOO_SMALL = "Vectors file too small";
inline constexpr std::string_view UNSUPPORTED_VECTORS_VERSION = "Unsupported vectors file version";
inline constexpr std::string_view INVALID_VECTORS_MAGIC = "Invalid vectors file magic";
inline constexpr std::string_view FAILED_TO_ALLOCATE_SLOT = "Failed to allocate vector slot";
inline constexpr std::string_view FAILED_TO_GET_SLOT = "Failed to get slot pointer";
inline constexpr std::string_view FAILED_TO_OPEN_METADATA_FOR_WRITING = "Failed to open metadata file for writing";
inline constexpr std::string_view FAILED_TO_OPEN_METADATA_FOR_APPEND = "Failed to open metadata file for append";
inline constexpr std::string_view FAILED_TO_OPEN_METADATA = "Failed to open metadata file";
inline constexpr std::string_view DATABASE_OPEN_IN_THIS_PROCESS = "Database is already open for writing in this process";
inline constexpr std::string_view COMMITS_KEPT_MOVING = "Database files kept changing while a commit was read";
inline constexpr std::string_view DATABASE_READ_ONLY = "Database is open read-only";
inline constexpr std::string_view VECTORS_FILE_READ_ONLY = "Vectors file is open read-only";
// 11 Locked
inline constexpr std::string_view DATABASE_LOCKED = "Database is locked by another process";
// 12 NoSpace: the IoError messages of a failed write, with ": No space left
// on device" (or the quota's reason) appended.
// 13 InvalidArgument
inline constexpr std::string_view TEXTS_METADATA_SIZE = "Texts and metadata arrays must have the same size";
inline constexpr std::string_view PATHS_METADATA_SIZE = "Paths and metadata arrays must have the same size";
inline constexpr std::string_view IDS_VECTORS_COUNT_MISMATCH = "IDs and vectors count mismatch";
inline constexpr std::string_view CAPACITY_BELOW_COUNT = "New capacity must be at least current element count";
inline constexpr std::string_view NO_VALID_TERMS_IN_QUERY = "No valid terms in query";
inline constexpr std::string_view PROJECTION_WEIGHTS_MISMATCH = "Projection weights do not match the dimensions";
inline constexpr std::string_view ENCODER_DIMENSION_ZERO = "Encoder dimension must be positive";
inline constexpr std::string_view NON_FINITE_VECTOR =
    "Vector has NaN or infinite components, or a norm too large for 32-bit floats";
inline constexpr std::string_view VALUE_BEYOND_HALF =
    "Vector has a component beyond +-65504, which the index's half-precision floats cannot hold";
inline constexpr std::string_view RERANK_FLOATS_SETTINGS =
    "rerank_floats float16 or none needs quantization int8 and storage_layout index_only";
inline constexpr std::string_view NEGATIVE_THREAD_COUNT = "Thread count must not be negative";
inline constexpr std::string_view VECTORS_METADATA_SIZE = "Vectors and metadata arrays must have the same size";
inline constexpr std::string_view TEXTS_IDS_SIZE = "Texts and ids arrays must have the same size";
inline constexpr std::string_view VECTORS_TEXTS_SIZE = "Vectors and texts arrays must have the same size";
inline constexpr std::string_view TEXT_TOO_LONG = "A text must be shorter than 4 GiB";
inline constexpr std::string_view BAD_WORDS_CONFIG =
    "Words settings must have k1 from 0 to 100, b from 0 to 1 and min_term_length at most 1024";
inline constexpr std::string_view BAD_USER_FILE_NAME =
    "A database file name holds 1 to 64 letters, digits, '.', '_' or '-', is not one of the database's own "
    "and does not end in .pending or .tmp";
inline constexpr std::string_view NON_FINITE_QUERY =
    "Query has NaN or infinite components, or a norm too large for 32-bit floats";
// 15 NotImplemented
inline constexpr std::string_view TEXT_ENCODING_REQUIRES_ONNX = "Text encoding requires ONNX Runtime (ZEL_USE_ONNX_RUNTIME)";
inline constexpr std::string_view TEXT_QUERY_REQUIRES_ONNX = "Text query requires ONNX Runtime (ZEL_USE_ONNX_RUNTIME)";
inline constexpr std::string_view IMAGE_ENCODING_REQUIRES_ONNX = "Image encoding requires ONNX Runtime (ZEL_USE_ONNX_RUNTIME)";
inline constexpr std::string_view IMAGE_QUERY_REQUIRES_ONNX = "Image query requires ONNX Runtime (ZEL_USE_ONNX_RUNTIME)";
inline constexpr std::string_view PROJECTION_LOAD_NOT_IMPLEMENTED = "ProjectionMatrix::load not implemented";
inline constexpr std::string_view PROJECTION_SAVE_NOT_IMPLEMENTED = "ProjectionMatrix::save not implemented";
// Raised by the Python module itself (InvalidArgument): a vector argument that is not one-dimensional.
inline constexpr std::string_view EXPECTED_1D_ARRAY = "Expected 1D array";
// Raised by the Python module itself (InvalidArgument): a batch argument that is not two-dimensional.
inline constexpr std::string_view EXPECTED_2D_ARRAY = "Expected 2D array";
// Raised by the Python module itself (TypeError): an object attached as an encoder.
inline constexpr std::string_view ENCODER_NEEDS_DIMENSION =
    "An encoder must be callable and have an integer dimension attribute";
// Raised by the Python module itself (ValueError): a lock timeout in seconds
// that is negative, not a number or longer than the milliseconds field holds.
inline constexpr std::string_view LOCK_TIMEOUT_RANGE = "lock_timeout must be from 0 to 4294967 seconds";
// Raised by the Python module itself (TypeError): an integer attribute set to
// a value its field cannot hold, for example "QueryOptions.k must be an
// integer from 0 to 18446744073709551615, got -1" (`got` is the value, or the
// type's name for something that is not an integer).
inline std::string integer_attribute(std::string_view attribute, std::string_view low, std::string_view high,
                                     std::string_view got) {
  return std::string(attribute) + " must be an integer from " + std::string(low) + " to " + std::string(high) +
         ", got " + std::string(got);
}

inline std::string concat(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a).append(b);
  return s;
}

// 1
inline std::string expected_dimension_got(std::uint64_t expected, std::uint64_t got) {
  return "Expected dimension " + std::to_string(expected) + ", got " + std::to_string(got);
}
inline std::string expected_dimension_but_got(std::uint64_t expected, std::uint64_t got) {
  return "Expected dimension " + std::to_string(expected) + " but got " + std::to_string(got);
}
inline std::string file_dimension_mismatch(std::uint64_t in_file, std::uint64_t configured) {
  return "Dimension mismatch: file has " + std::to_string(in_file) + " but config has " +
         std::to_string(configured);
}
// 1, 5: what an encoder returned (kind is "Text" or "Image").
inline std::string encoder_returned_dimension(std::string_view kind, std::uint64_t got, std::uint64_t expected) {
  return std::string(kind) + " encoder returned a vector of dimension " + std::to_string(got) + ", expected " +
         std::to_string(expected);
}
inline std::string encoder_returned_count(std::string_view kind, std::uint64_t got, std::uint64_t inputs) {
  return std::string(kind) + " encoder returned " + std::to_string(got) + " vectors for " + std::to_string(inputs) +
         " inputs";
}
inline std::string encoder_returned_non_finite(std::string_view kind) {
  return std::string(kind) + " encoder returned a value that is not finite";
}
// 5: raised by the Python module's adapter around a Python encoder.
inline std::string encoder_raised(std::string_view kind, std::string_view what) {
  return std::string(kind) + " encoder raised " + std::string(what);
}
// `got` says what came back instead, for example "shape (3,)" or "str".
inline std::string encoder_must_return_2d(std::string_view kind, std::string_view got) {
  return std::string(kind) + " encoder must return a 2-D float array, got " + std::string(got);
}
// 5
inline std::string failed_at_index(std::uint64_t index, std::string_view inner) {
  return "Failed at index " + std::to_string(index) + ": " + std::string(inner);
}
inline std::string failed_to_load_document(std::uint64_t id, std::string_view inner) {
  return "Failed to load document " + std::to_string(id) + ": " + std::string(inner);
}
// 6
inline std::string document_not_found(std::uint64_t id) {
  return "Document not found: " + std::to_string(id);
}
// 8
inline std::string unsupported_file_version(std::uint64_t version) {
  return "Unsupported file version: " + std::to_string(version);
}
// A file whose structure is sound but whose content contradicts itself.
inline std::string invalid_file_format(std::string_view detail) {
  return concat("Invalid file format: ", detail);
}
// Details for invalid_file_format and invalid_bm25_file.
inline constexpr std::string_view CHECKSUM_MISMATCH = "checksum mismatch";
inline constexpr std::string_view BYTES_AFTER_LAST_RECORD = "bytes after the last record";
inline constexpr std::string_view EF_SEARCH_ZERO = "ef_search is 0";
inline constexpr std::string_view M_BELOW_TWO = "m is below 2";
inline constexpr std::string_view LIST_ABOVE_BOUND = "a neighbour list is longer than its level allows";
inline constexpr std::string_view BAD_QUANTIZER_RANGE = "a quantizer range is not finite or inverted";
inline std::string duplicate_id(std::uint64_t id) { return "duplicate id " + std::to_string(id); }
inline std::string non_finite_vector_of(std::uint64_t id) {
  return "non-finite vector under id " + std::to_string(id);
}
inline std::string count_mismatch(std::string_view what, std::uint64_t stated, std::uint64_t found) {
  return std::string(what) + " is " + std::to_string(stated) + " but the file holds " + std::to_string(found);
}
inline std::string element_count_mismatch(std::uint64_t stated, std::uint64_t found) {
  return count_mismatch("element count", stated, found);
}
inline std::string total_documents_mismatch(std::uint64_t stated, std::uint64_t found) {
  return count_mismatch("total_documents", stated, found);
}
inline std::string capacity_below_count(std::uint64_t capacity, std::uint64_t count) {
  return "capacity " + std::to_string(capacity) + " is below the element count " + std::to_string(count);
}
inline std::string bad_entry_point(std::uint64_t id) {
  return "entry point " + std::to_string(id) + " is not a node of the top level";
}
inline std::string bad_max_level(std::int64_t stated, std::int64_t highest) {
  return "max level is " + std::to_string(stated) + " but the highest node level is " + std::to_string(highest);
}
// 5: a BM25 file that starts right but is damaged further on.
inline std::string invalid_bm25_file(std::string_view detail) {
  return concat("Invalid BM25 engine file format: ", detail);
}
inline constexpr std::string_view MISSING_DOCUMENTS_START = "no DOCUMENTS_START line";
inline constexpr std::string_view MISSING_DOCUMENTS_END = "no DOCUMENTS_END line (truncated file)";
inline constexpr std::string_view CHECKSUM_IN_VERSION_1 = "a checksum line in a version 1 file";
inline std::string bad_escape_in_document(std::uint64_t id) {
  return "a backslash not followed by n or a backslash in document " + std::to_string(id);
}
inline std::string unknown_analyzer(std::string_view name) { return concat("unknown analyzer ", name); }
inline std::string bad_total_documents(std::string_view value) {
  return concat("total_documents is not a number: ", value);
}
// A file named by the database's last commit no longer holds what was
// committed (its size or its checksum differs).
inline std::string database_replaced(std::string_view path) {
  return concat("Database was removed or replaced: ", path);
}
inline std::string damaged_texts_file(std::string_view path) { return concat("Damaged texts file: ", path); }
inline std::string checksum_mismatch(std::string_view path) {
  return concat("Checksum mismatch in file: ", path);
}
inline std::string damaged_manifest(std::string_view path) {
  return concat("Damaged manifest file: ", path);
}
// A line of the committed part of a metadata file that is not a valid record.
inline std::string damaged_metadata_line(std::string_view path, std::uint64_t line) {
  return "Damaged record in metadata file: " + std::string(path) + " line " + std::to_string(line);
}
// 10
inline std::string failed_to_open_for_writing(std::string_view path) {
  return concat("Failed to open file for writing: ", path);
}
inline std::string failed_to_open_for_reading(std::string_view path) {
  return concat("Failed to open file for reading: ", path);
}
inline std::string failed_to_open_synonym_file(std::string_view path) {
  return concat("Failed to open synonym file: ", path);
}
inline std::string failed_to_allocate_slot_in(std::string_view path) {
  return concat(concat(FAILED_TO_ALLOCATE_SLOT, " in file: "), path);
}
inline std::string failed_to_create_file(std::string_view path) {
  return concat("Failed to create file: ", path);
}
inline std::string file_does_not_exist(std::string_view path) {
  return concat("File does not exist: ", path);
}
inline std::string failed_to_open_file(std::string_view path) {
  return concat("Failed to open file: ", path);
}
inline std::string committed_file_missing(std::string_view path) {
  return concat("Committed file missing: ", path);
}
// A database written before commits were recorded holds records but no index.
inline std::string index_file_missing(std::string_view path) {
  return concat("Index file missing: ", path);
}
inline std::string failed_to_open_lock_file(std::string_view path) {
  return concat("Failed to open lock file: ", path);
}
// An atomic rewrite could not be completed (write, fsync or rename failed).
inline std::string failed_to_write_file(std::string_view path) {
  return concat("Failed to write file: ", path);
}
}  // namespace msg

}  // namespace zel

// Propagation helpers: one line per fallible step.
#define ZEL_CONCAT_INNER_(a, b) a##b
#define ZEL_CONCAT_(a, b) ZEL_CONCAT_INNER_(a, b)

// Returns the error of `expr` (any Result) from the enclosing function.
#define ZEL_TRY(expr)                                                   \
  do {                                                                  \
    auto&& zel_try_result_ = (expr);                                    \
    if (!zel_try_result_) return ::zel::fail(std::move(zel_try_result_).error()); \
  } while (0)

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define ZEL_ASSIGN_OR_RETURN(lhs, expr) \
  ZEL_ASSIGN_OR_RETURN_IMPL_(ZEL_CONCAT_(zel_result_, __LINE__), lhs, expr)
#define ZEL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)       \
  auto tmp = (expr);                                     \
  if (!tmp) return ::zel::fail(std::move(tmp).error());  \
  lhs = std::move(tmp).value()
