// clock.h: the time source of the audio layer.
//
// Every wait and every time stamp of the audio devices and of the code that
// watches them goes through one Clock, so that tests can run minutes of audio
// in seconds. A clock has two faces that advance together:
//
//   now()   monotonic time since the clock's origin (pacing, time-outs)
//   wall()  calendar time (file modification times, log stamps)
//
// real_clock() is the system's; scaled_clock(f) runs f times faster than real
// time: its sleeps last 1/f of what they ask for and both faces advance f
// times as fast. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace kelvo::platform::audio {

using Instant = std::chrono::nanoseconds;  // since the clock's origin
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) const = 0;

  void sleep_until(Instant t) const {
    Instant n = now();
    if (t > n) sleep_for(t - n);
  }

  // The real time that this clock counts as `d`: for waits that another
  // thread may end early (a condition variable's), which must last what
  // sleep_for(d) would.
  virtual std::chrono::nanoseconds real_span(std::chrono::nanoseconds d) const = 0;
};

std::shared_ptr<Clock> real_clock();
// REQUIRES: factor > 0.
std::shared_ptr<Clock> scaled_clock(double factor);

// Whole milliseconds between two instants of one clock, 0 when `to` is earlier.
inline std::uint64_t whole_ms(Instant from, Instant to) {
  return to > from ? static_cast<std::uint64_t>((to - from).count() / 1000000) : 0;
}

}  // namespace kelvo::platform::audio
