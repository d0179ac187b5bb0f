// SharedSlot<T>: an optional shared object that a backend holds for the engine's host (the trust
// admission gate, the content matcher), read far more often than it is replaced.
//
// Readers copy the reference under the shared lock and use it with no lock held, so a reader that
// took the object finishes with it even while another thread installs a new one. T may be an
// incomplete type where the slot is declared: the slot never looks inside it.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace quarn::store {

template <class T>
class SharedSlot {
 public:
  // The installed object, or null.
  std::shared_ptr<const T> get() const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return value_;
  }
  // Installs `next` (null empties the slot) and answers what it held, for the caller to release
  // outside the lock.
  std::shared_ptr<const T> replace(std::shared_ptr<const T> next) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    value_.swap(next);
    return next;
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace quarn::store
