// Private: a team of threads that lives for one call. The library keeps no
// threads between calls; a call asked for one thread runs on the caller's.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "zel/result.hpp"
#include "zel/vector.hpp"

namespace zel::detail {

// The threads a call asked for `requested` runs on: 0 means every core;
// never more than `items` (at least 1). InvalidArgument for a negative count.
inline Result<std::size_t> thread_count(int requested, std::size_t items) {
  if (requested < 0) return fail(ErrorCode::InvalidArgument, std::string(msg::NEGATIVE_THREAD_COUNT));
  std::size_t n = requested == 0 ? std::max(1u, std::thread::hardware_concurrency()) : static_cast<std::size_t>(requested);
  return std::max<std::size_t>(1, std::min(n, items));
}

// The number of rows of `dim` floats in `rows` for a store of `expected`
// floats per vector, each checked to be finite. DimensionMismatch
// `dimension_message` when dim differs or does not divide the float count;
// InvalidData "Failed at index i: " + `non_finite_message` for a row that is
// not finite (see is_finite_vector).
inline Result<std::size_t> checked_rows(std::span<const float> rows, std::uint32_t dim, std::uint32_t expected,
                                        std::string_view dimension_message, std::string_view non_finite_message) {
  if (dim != expected || dim == 0 || rows.size() % dim != 0)
    return fail(ErrorCode::DimensionMismatch, std::string(dimension_message));
  const std::size_t n = rows.size() / dim;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_finite_vector(VectorView(rows.data() + i * dim, dim)))
      return fail(ErrorCode::InvalidData, msg::failed_at_index(i, non_finite_message));
  }
  return n;
}

// Calls body(i, t) for every i in [0, n) on `threads` threads, the caller's
// among them, t being the thread's number in [0, threads) (for per-thread
// state); items are claimed one at a time, so uneven items balance. The
// first exception a body throws stops the claiming and is rethrown here once
// every thread has ended.
template <class Body>
void parallel_for(std::size_t n, std::size_t threads, Body&& body) {
  if (threads <= 1 || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) body(i, std::size_t{0});
    return;
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr error;
  std::mutex error_mutex;
  const auto work = [&](std::size_t t) {
    try {
      for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
           i = next.fetch_add(1, std::memory_order_relaxed))
        body(i, t);
    } catch (...) {
      next.store(n, std::memory_order_relaxed);
      std::lock_guard guard(error_mutex);
      if (!error) error = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> team;
    team.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) team.emplace_back(work, t);
    work(std::size_t{0});
  }  // joined
  if (error) std::rethrow_exception(error);
}

}  // namespace zel::detail
