// looks.cpp: the latest-look store.
#include "macos-helper/looks.h"

#include <utility>

namespace kelvo::helper {

void Looks::replace(Look look) {
  std::optional<Look> previous;
  {
    std::lock_guard<std::mutex> guard(lock_);
    previous = std::move(latest_);
    latest_ = std::move(look);
  }
  // The previous look's element references are released here, outside the
  // lock.
}

std::optional<Look> Looks::latest() const {
  std::lock_guard<std::mutex> guard(lock_);
  return latest_;
}

ActClock::time_point Looks::now() const {
  Clock clock;
  {
    std::lock_guard<std::mutex> guard(lock_);
    clock = clock_;
  }
  return clock ? clock() : ActClock::now();
}

void Looks::set_clock(Clock clock) {
  std::lock_guard<std::mutex> guard(lock_);
  clock_ = std::move(clock);
}

Looks& looks() {
  static Looks* store = new Looks();  // never destroyed: the helper ends with _exit
  return *store;
}

}  // namespace kelvo::helper
