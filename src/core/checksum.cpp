#include "core/checksum.hpp"

// Compiled into this file (xxHash's inline mode), so the library and the
// Python module need no xxHash shared object at run time.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <new>

namespace zel::checksum {

struct Xxh3Stream::State {
  XXH3_state_t* xxh;
  State() : xxh(XXH3_createState()) {
    if (xxh == nullptr) throw std::bad_alloc();
    XXH3_64bits_reset(xxh);
  }
  ~State() { XXH3_freeState(xxh); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

std::uint64_t xxh3_64(const void* data, std::size_t size) { return XXH3_64bits(data, size); }

Xxh3Stream::Xxh3Stream() : state_(std::make_unique<State>()) {}
Xxh3Stream::~Xxh3Stream() = default;
Xxh3Stream::Xxh3Stream(Xxh3Stream&&) noexcept = default;
Xxh3Stream& Xxh3Stream::operator=(Xxh3Stream&&) noexcept = default;

void Xxh3Stream::update(const void* data, std::size_t size) {
  if (size > 0) XXH3_64bits_update(state_->xxh, data, size);
}

std::uint64_t Xxh3Stream::digest() const { return XXH3_64bits_digest(state_->xxh); }

void Xxh3Stream::reset() { XXH3_64bits_reset(state_->xxh); }

}  // namespace zel::checksum
