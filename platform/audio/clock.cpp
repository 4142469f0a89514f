/*
 * Implements the two clocks behind the Clock interface, one that follows the system and one that
 * runs at a multiple of real time. Both measure now() from a steady-clock origin taken at
 * construction, so instants from different clock objects cannot be compared.
 */
#include "platform/audio/clock.h"

#include <cassert>
#include <thread>

namespace kelvo::platform::audio {
namespace {

class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor)
      : factor_(factor),
        origin_(std::chrono::steady_clock::now()),
        wall_origin_(std::chrono::system_clock::now()) {}

  Instant now() const override {
    auto real = std::chrono::steady_clock::now() - origin_;
    // With factor 10, 2 s of real time read as 20 s here, and a sleep of 20 s lasts 2 s.
    return Instant(static_cast<std::int64_t>(
        static_cast<double>(std::chrono::duration_cast<Instant>(real).count()) * factor_));
  }
  WallTime wall() const override {
    // Derived from now(), so both faces keep the same pace; later changes to the system's calendar
    // clock do not show.
    return wall_origin_ + std::chrono::duration_cast<WallTime::duration>(now());
  }
  void sleep_for(std::chrono::nanoseconds d) const override {
    if (d.count() <= 0) return;
    std::this_thread::sleep_for(real_span(d));
  }
  std::chrono::nanoseconds real_span(std::chrono::nanoseconds d) const override {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) / factor_));
  }

 private:
  double factor_;
  std::chrono::steady_clock::time_point origin_;
  std::chrono::system_clock::time_point wall_origin_;
};

class RealClock final : public Clock {
 public:
  Instant now() const override {
    return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now() - origin_);
  }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) const override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
  std::chrono::nanoseconds real_span(std::chrono::nanoseconds d) const override { return d; }

 private:
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

}  // namespace

// One shared instance, so all callers measure from the same origin.
std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

std::shared_ptr<Clock> scaled_clock(double factor) {
  // real_span divides by the factor, and a negative one would make now() run backwards.
  assert(factor > 0);
  return std::make_shared<ScaledClock>(factor);
}

}  // namespace kelvo::platform::audio
