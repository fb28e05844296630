// SharedSlot: one shared_ptr that many threads read and some thread replaces.
//
// A short mutex guards the pointer itself; readers leave with their own reference, so what they
// hold stays alive however often the slot is replaced. (libstdc++ 12's atomic<shared_ptr> releases
// its internal lock with relaxed ordering, which the C++ memory model does not make a
// happens-before edge, so it is not used here.)
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tqv {

template <class T>
class SharedSlot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> v) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(value_, std::move(v));
    }
    // The previous value (possibly the last reference) is released outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace tqv
