#include "storage/vector_store.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <cerrno>

#include "core/file_io.hpp"

namespace zel {
namespace {

constexpr std::uint64_t HEADER_SIZE = 64;
constexpr char MAGIC[4] = {'Z', 'E', 'L', '\0'};
constexpr std::uint32_t VERSION = 1;
constexpr std::uint64_t NO_SLOT = ~std::uint64_t{0};

// Header offsets.
constexpr std::size_t OFF_VERSION = 4;
constexpr std::size_t OFF_DIMENSION = 8;
constexpr std::size_t OFF_COUNT = 16;
constexpr std::size_t OFF_CAPACITY = 24;
constexpr std::size_t OFF_ALL_ONES = 32;
// Reserved bytes 40..47: the high-water slot count. Zero in files written
// before it was kept, which then fall back to the live count.
constexpr std::size_t OFF_HIGH_WATER = 40;

template <class T>
T load(const std::byte* base, std::size_t offset) {
  T v;
  std::memcpy(&v, base + offset, sizeof(T));
  return v;
}
template <class T>
void store(std::byte* base, std::size_t offset, T v) {
  std::memcpy(base + offset, &v, sizeof(T));
}

}  // namespace

VectorStore::VectorStore(const VectorStoreConfig& config)
    : config_(config), slot_size_(std::uint64_t{4} * config.dimension) {}

VectorStore::VectorStore(VectorStore&& other) noexcept
    : config_(std::move(other.config_)),
      file_(std::move(other.file_)),
      id_to_slot_(std::move(other.id_to_slot_)),
      free_slots_(std::move(other.free_slots_)),
      capacity_(std::exchange(other.capacity_, 0)),
      slot_size_(other.slot_size_),
      high_water_(std::exchange(other.high_water_, 0)),
      reserved_floor_(std::exchange(other.reserved_floor_, 0)),
      unknown_live_(std::exchange(other.unknown_live_, 0)),
      unsynced_(std::exchange(other.unsynced_, false)),
      reserved_(std::exchange(other.reserved_, 0)),
      released_(std::exchange(other.released_, 0)) {}

VectorStore& VectorStore::operator=(VectorStore&& other) noexcept {
  if (this != &other) {
    (void)sync();
    config_ = std::move(other.config_);
    file_ = std::move(other.file_);
    id_to_slot_ = std::move(other.id_to_slot_);
    free_slots_ = std::move(other.free_slots_);
    capacity_ = std::exchange(other.capacity_, 0);
    slot_size_ = other.slot_size_;
    high_water_ = std::exchange(other.high_water_, 0);
    reserved_floor_ = std::exchange(other.reserved_floor_, 0);
    unknown_live_ = std::exchange(other.unknown_live_, 0);
    unsynced_ = std::exchange(other.unsynced_, false);
    reserved_ = std::exchange(other.reserved_, 0);
    released_ = std::exchange(other.released_, 0);
  }
  return *this;
}

VectorStore::~VectorStore() {
  (void)sync();
  // Synced just above, or nothing written: closing flushes nothing more.
  file_.close(false);
}

Result<void> VectorStore::init() {
  file_.close();
  id_to_slot_.clear();
  free_slots_.clear();
  capacity_ = high_water_ = reserved_floor_ = unknown_live_ = 0;
  reserved_ = released_ = 0;
  unsynced_ = false;
  if (config_.dimension == 0) return fail(ErrorCode::DimensionMismatch, msg::DIMENSION_MISMATCH);

  const std::filesystem::path file = config_.path / "vectors.bin";
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    // A file shorter than its header cannot be mapped writable meaningfully;
    // check the length before mapping anything.
    const auto length = std::filesystem::file_size(file, ec);
    if (ec) return fail(ErrorCode::IoError, msg::failed_to_open_file(file.string()));
    if (length < HEADER_SIZE) return fail(ErrorCode::IoError, msg::VECTORS_FILE_TOO_SMALL);
    ZEL_TRY(config_.read_only ? file_.open_read(file) : file_.open_existing(file));
    const std::byte* h = file_.data();
    auto reject = [&](ErrorCode code, std::string message) {
      file_.close();
      return fail(code, std::move(message));
    };
    if (std::memcmp(h, MAGIC, sizeof MAGIC) != 0) return reject(ErrorCode::IoError, std::string(msg::INVALID_VECTORS_MAGIC));
    if (load<std::uint32_t>(h, OFF_VERSION) != VERSION)
      return reject(ErrorCode::IoError, std::string(msg::UNSUPPORTED_VECTORS_VERSION));
    const auto dimension = load<std::uint32_t>(h, OFF_DIMENSION);
    if (dimension != config_.dimension)
      return reject(ErrorCode::DimensionMismatch, msg::file_dimension_mismatch(dimension, config_.dimension));
    const auto capacity = load<std::uint64_t>(h, OFF_CAPACITY);
    // Never trust the header past the end of the file.
    if (capacity > (file_.size() - HEADER_SIZE) / slot_size_)
      return reject(ErrorCode::IoError, std::string(msg::VECTORS_FILE_TOO_SMALL));
    capacity_ = capacity;
    const auto count = load<std::uint64_t>(h, OFF_COUNT);
    auto high_water = load<std::uint64_t>(h, OFF_HIGH_WATER);
    if (high_water == 0) high_water = count;
    high_water_ = std::min(high_water, capacity_);
    reserved_floor_ = high_water_;
    unknown_live_ = std::min(count, high_water_);
    // The slots in use had their blocks reserved when they were written.
    reserved_ = HEADER_SIZE + high_water_ * slot_size_;
    return {};
  }
  // Nothing stored yet, and nothing may be created.
  if (config_.read_only) return {};

  std::filesystem::create_directories(config_.path, ec);
  capacity_ = config_.initial_capacity;
  const std::uint64_t length = capacity_ * slot_size_ + HEADER_SIZE;
  // Never more than the file: what lies past it is reserved as it grows.
  reserved_ = config_.reserve_step == 0 ? length : std::min(length, HEADER_SIZE + config_.reserve_step);
  for (const auto& [step, bytes] : {std::pair{FileStep::Create, std::uint64_t{0}}, std::pair{FileStep::Reserve, reserved_}}) {
    if (const int err = before_step(config_.file_system, step, file, bytes))
      return io::failure(msg::failed_to_create_file(file.string()), err);
  }
  ZEL_TRY(file_.open_write(file, length, reserved_));
  std::byte* h = file_.data();
  std::memcpy(h, MAGIC, sizeof MAGIC);
  store<std::uint32_t>(h, OFF_VERSION, VERSION);
  store<std::uint32_t>(h, OFF_DIMENSION, config_.dimension);
  store<std::uint64_t>(h, OFF_CAPACITY, capacity_);
  store<std::uint64_t>(h, OFF_ALL_ONES, ~std::uint64_t{0});
  unsynced_ = true;
  write_header_counts();
  return {};
}

std::uint64_t VectorStore::live_count() const { return unknown_live_ + id_to_slot_.size(); }

void VectorStore::write_header_counts() {
  std::byte* h = file_.data();
  if (h == nullptr || !file_.writable()) return;
  // Storing the same values would still dirty the page: the file's time
  // stamp and a write-back for nothing.
  if (load<std::uint64_t>(h, OFF_COUNT) == live_count() && load<std::uint64_t>(h, OFF_HIGH_WATER) == high_water_)
    return;
  unsynced_ = true;
  store<std::uint64_t>(h, OFF_COUNT, live_count());
  store<std::uint64_t>(h, OFF_HIGH_WATER, high_water_);
}

int VectorStore::reserve_slots(std::uint64_t slots) {
  const std::uint64_t need = HEADER_SIZE + slots * slot_size_;
  if (need <= reserved_) return 0;
  const std::uint64_t step = std::max(config_.reserve_step, (reserved_ - HEADER_SIZE) / 4);
  const std::uint64_t want = std::min(std::max(need, reserved_ + step), file_.mapped_size());
  const auto reserve = [&](std::uint64_t length) {
    if (const int err = before_step(config_.file_system, FileStep::Reserve, file_.path(), length - reserved_)) return err;
    return file_.reserve_blocks(length) ? 0 : ENOSPC;
  };
  // What cannot be had in one step may still fit for this slot alone; only
  // what was had counts as reserved, since a store through the mapping past
  // it would fault on a full disk.
  if (reserve(want) == 0) {
    reserved_ = std::max(want, need);
    return 0;
  }
  if (const int err = reserve(need)) return err;
  reserved_ = need;
  return 0;
}

void VectorStore::release_below(std::uint64_t slot) {
  constexpr std::uint64_t CHUNK = std::uint64_t{1} << 20;
  const std::uint64_t end = HEADER_SIZE + slot * slot_size_;
  if (end < released_ + CHUNK) return;
  // The header's page stays: every add writes the counts there.
  file_.release(std::max<std::uint64_t>(released_, 4096), end - std::max<std::uint64_t>(released_, 4096));
  released_ = end;
}

std::uint64_t VectorStore::allocate_slot() {
  allocation_errno_ = 0;
  if (!free_slots_.empty()) {
    const auto slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
  }
  if (file_.data() == nullptr) return NO_SLOT;
  const auto next_slot = [this] {
    allocation_errno_ = reserve_slots(high_water_ + 1);
    return allocation_errno_ == 0 ? high_water_++ : NO_SLOT;
  };
  if (high_water_ < capacity_) return next_slot();
  // A zero-capacity file would double to zero: grow it to one slot.
  if (capacity_ > (NO_SLOT - HEADER_SIZE) / 2 / slot_size_) return NO_SLOT;
  const std::uint64_t grown = capacity_ == 0 ? 1 : 2 * capacity_;
  const std::uint64_t grown_bytes = slot_size_ * grown + HEADER_SIZE;
  if (config_.reserve_step == 0) {
    allocation_errno_ = before_step(config_.file_system, FileStep::Reserve, file_.path(), grown_bytes - file_.mapped_size());
    if (allocation_errno_ != 0) return NO_SLOT;
  }
  if (!file_.resize(grown_bytes, config_.reserve_step == 0)) {
    allocation_errno_ = ENOSPC;
    return NO_SLOT;
  }
  if (config_.reserve_step == 0) reserved_ = file_.mapped_size();
  capacity_ = grown;
  unsynced_ = true;
  store<std::uint64_t>(file_.data(), OFF_CAPACITY, capacity_);
  return next_slot();
}

std::byte* VectorStore::get_slot_ptr(std::uint64_t slot) const {
  auto* base = const_cast<std::byte*>(file_.data());
  if (base == nullptr || slot >= capacity_) return nullptr;
  return base + HEADER_SIZE + slot * slot_size_;
}

Result<void> VectorStore::add(std::uint64_t id, VectorView vector) {
  if (vector.dim != config_.dimension)
    return fail(ErrorCode::DimensionMismatch, msg::expected_dimension_but_got(config_.dimension, vector.dim));
  if (id_to_slot_.contains(id)) return fail(ErrorCode::DuplicateId, msg::VECTOR_ID_EXISTS);
  if (config_.read_only) return fail(ErrorCode::IoError, msg::VECTORS_FILE_READ_ONLY);
  const auto free_before = free_slots_.size();
  const auto high_before = high_water_;
  const auto slot = allocate_slot();
  if (slot == NO_SLOT) {
    if (allocation_errno_ == 0) return fail(ErrorCode::IoError, msg::FAILED_TO_ALLOCATE_SLOT);
    return io::failure(msg::failed_to_allocate_slot_in(file_.path().string()), allocation_errno_);
  }
  std::byte* p = get_slot_ptr(slot);
  if (p == nullptr) {
    // Hand the slot back so the failed add leaves no trace.
    if (free_slots_.size() < free_before) free_slots_.push_back(slot);
    high_water_ = high_before;
    return fail(ErrorCode::IoError, msg::FAILED_TO_GET_SLOT);
  }
  std::memcpy(p, vector.data, slot_size_);
  id_to_slot_.emplace(id, slot);
  write_header_counts();
  if (slot + 1 == high_water_) release_below(slot);
  return {};
}

std::optional<VectorView> VectorStore::get(std::uint64_t id) const {
  const auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return std::nullopt;
  const std::byte* p = get_slot_ptr(it->second);
  if (p == nullptr) return std::nullopt;
  return VectorView(reinterpret_cast<const float*>(p), config_.dimension);
}

bool VectorStore::contains(std::uint64_t id) const { return id_to_slot_.contains(id); }

Result<void> VectorStore::remove(std::uint64_t id) {
  if (config_.read_only) return fail(ErrorCode::IoError, msg::VECTORS_FILE_READ_ONLY);
  const auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return fail(ErrorCode::NotFound, msg::VECTOR_ID_NOT_FOUND);
  free_slots_.push_back(it->second);
  id_to_slot_.erase(it);
  write_header_counts();
  return {};
}

std::vector<std::uint64_t> VectorStore::all_ids() const {
  std::vector<std::uint64_t> ids;
  ids.reserve(id_to_slot_.size());
  for (const auto& [id, slot] : id_to_slot_) ids.push_back(id);
  return ids;
}

Result<void> VectorStore::compact() {
  if (config_.read_only) return fail(ErrorCode::IoError, msg::VECTORS_FILE_READ_ONLY);
  if (free_slots_.empty()) return {};
  // Each free slot, highest first, takes the vector of the highest live slot
  // above it. A max-heap of the live slots (each with the map entry naming
  // it) finds that slot in log time instead of a scan of every id.
  std::vector<std::pair<std::uint64_t, std::uint64_t*>> live;
  live.reserve(id_to_slot_.size());
  for (auto& [id, slot] : id_to_slot_) live.emplace_back(slot, &slot);
  std::make_heap(live.begin(), live.end());
  std::sort(free_slots_.begin(), free_slots_.end(), std::greater<>());
  for (const auto c : free_slots_) {
    if (live.empty() || c >= live.front().first) continue;
    std::pop_heap(live.begin(), live.end());
    auto& [d, owner] = live.back();
    std::memmove(get_slot_ptr(c), get_slot_ptr(d), slot_size_);
    unsynced_ = true;
    *owner = c;
    d = c;
    std::push_heap(live.begin(), live.end());
  }
  free_slots_.clear();
  // The live slots are now contiguous from the lowest handed-out one, so the
  // mark drops to just above them (never below slots an unrestored reopen
  // cannot account for).
  std::uint64_t top = 0;
  for (const auto& [id, slot] : id_to_slot_) top = std::max(top, slot + 1);
  const std::uint64_t new_high = std::max(top, reserved_floor_);
  high_water_ = new_high;
  write_header_counts();
  return {};
}

Result<void> VectorStore::sync() {
  // Every write goes through write_header_counts or a resize, which set the
  // flag: a store that wrote nothing flushes nothing (no msync, no fsync).
  if (!unsynced_) return {};
  if (const int err = before_step(config_.file_system, FileStep::Sync, file_.path()))
    return io::failure(std::string(msg::FAILED_TO_SYNC_MMAP), err);
  ZEL_TRY(file_.sync());
  unsynced_ = false;
  // Flushed: the slots need not stay in memory.
  file_.release(4096, file_.mapped_size());
  released_ = HEADER_SIZE + high_water_ * slot_size_;
  return {};
}

std::size_t VectorStore::memory_usage() const { return capacity_ * slot_size_ + 16 * id_to_slot_.size(); }

Result<void> VectorStore::restore_ids(std::span<const std::uint64_t> ids,
                                      const std::function<std::optional<Vector>(std::uint64_t)>& vector_of) {
  if (config_.read_only) return fail(ErrorCode::IoError, msg::VECTORS_FILE_READ_ONLY);
  if (file_.data() == nullptr) return fail(ErrorCode::IoError, msg::FAILED_TO_GET_SLOT);
  auto slot_bytes = [&](std::uint64_t slot) {
    return std::string_view(reinterpret_cast<const char*>(get_slot_ptr(slot)), slot_size_);
  };
  // Candidate slots: below the mark, not held by a known id, not already free.
  std::unordered_set<std::uint64_t> taken(free_slots_.begin(), free_slots_.end());
  for (const auto& [id, slot] : id_to_slot_) taken.insert(slot);
  std::unordered_multimap<std::string_view, std::uint64_t> by_content;
  by_content.reserve(high_water_);
  for (std::uint64_t s = 0; s < high_water_; ++s)
    if (!taken.contains(s)) by_content.emplace(slot_bytes(s), s);

  std::vector<std::pair<std::uint64_t, Vector>> unmatched;
  for (const auto id : ids) {
    if (id_to_slot_.contains(id)) continue;
    auto v = vector_of(id);
    if (!v) continue;
    if (v->dim != config_.dimension)
      return fail(ErrorCode::DimensionMismatch, msg::expected_dimension_but_got(config_.dimension, v->dim));
    const std::string_view want(reinterpret_cast<const char*>(v->data.data()), slot_size_);
    const auto it = by_content.find(want);
    if (it == by_content.end()) {
      unmatched.emplace_back(id, std::move(*v));
      continue;
    }
    id_to_slot_.emplace(id, it->second);
    by_content.erase(it);
  }
  // Every slot left unclaimed is free; push the highest first so the lowest
  // are reused first.
  std::vector<std::uint64_t> unclaimed;
  unclaimed.reserve(by_content.size());
  for (const auto& [bytes, slot] : by_content) unclaimed.push_back(slot);
  std::sort(unclaimed.begin(), unclaimed.end(), std::greater<>());
  free_slots_.insert(free_slots_.end(), unclaimed.begin(), unclaimed.end());
  reserved_floor_ = 0;
  unknown_live_ = 0;
  write_header_counts();
  for (auto& [id, v] : unmatched) ZEL_TRY(add(id, v));
  return {};
}

}  // namespace zel
