// breakable_mutex.h: a mutex that remembers that a holder failed. A holder
// that leaves its critical section by an exception (an allocation failure in
// the middle of an update) may have left the guarded state half made; from
// then on the lock reports itself broken and each caller decides what to do
// instead (skip the step, report the part unavailable, answer a neutral
// value). A broken lock stays broken for the life of the object.
//
//   BreakableMutex m;
//   if (auto held = m.lock(); !held.broken()) { ...use the guarded state... }
//   if (auto held = m.try_lock(); held.owns() && !held.broken()) { ... }
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace kelvo::speech {

class BreakableMutex {
 public:
  // Holds the mutex for its scope. broken(): an earlier holder failed.
  class [[nodiscard]] Held {
   public:
    explicit Held(BreakableMutex& m)
        : m_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Held(BreakableMutex& m, std::try_to_lock_t)
        : m_(m), lock_(m.mutex_, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) m_.broken_.store(true);
    }
    bool broken() const { return m_.broken_.load(); }
    bool owns() const { return lock_.owns_lock(); }  // false after a try_lock that found it held

   private:
    BreakableMutex& m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Held lock() { return Held(*this); }
  Held try_lock() { return Held(*this, std::try_to_lock); }
  bool broken() const { return broken_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
};

}  // namespace kelvo::speech
