// Private to the library: a reader-writer lock for the index and the database.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace zel::detail {

// A reader-writer lock that a steady stream of readers cannot starve: a
// writer holds `gate_` while it waits, so new readers queue behind it (the
// platform's rwlock prefers readers). Meets SharedMutex, so std::unique_lock
// and std::shared_lock work with it.
class FairSharedMutex {
 public:
  void lock() {
    std::lock_guard gate(gate_);
    rw_.lock();
  }
  void unlock() { rw_.unlock(); }
  void lock_shared() {
    { std::lock_guard gate(gate_); }
    rw_.lock_shared();
  }
  void unlock_shared() { rw_.unlock_shared(); }

 private:
  std::mutex gate_;
  std::shared_mutex rw_;
};

}  // namespace zel::detail
