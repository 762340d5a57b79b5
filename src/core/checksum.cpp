#include "core/checksum.hpp"

#include <new>

// The implementation is compiled here, with the library's SIMD flags (AVX2),
// rather than called in the shared library built for any x86-64.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zel::checksum {

struct Xxh3Stream::State {
  State() : raw(XXH3_createState()) {
    if (raw == nullptr) throw std::bad_alloc();
    XXH3_64bits_reset(raw);
  }
  ~State() { XXH3_freeState(raw); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  XXH3_state_t* raw;
};

std::uint64_t xxh3_64(const void* data, std::size_t size) { return XXH3_64bits(data, size); }

Xxh3Stream::Xxh3Stream() : state_(std::make_unique<State>()) {}
Xxh3Stream::~Xxh3Stream() = default;
Xxh3Stream::Xxh3Stream(Xxh3Stream&&) noexcept = default;
Xxh3Stream& Xxh3Stream::operator=(Xxh3Stream&&) noexcept = default;

void Xxh3Stream::update(const void* data, std::size_t size) { XXH3_64bits_update(state_->raw, data, size); }

std::uint64_t Xxh3Stream::digest() const { return XXH3_64bits_digest(state_->raw); }

}  // namespace zel::checksum
