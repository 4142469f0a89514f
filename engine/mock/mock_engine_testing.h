// mock_engine_testing.h: helpers for the mock engine's tests.
//
// `FakeClock` replaces real time: `sleep_for` only moves its time forward and
// adds to `slept`, so pacing waits are measured exactly and take no time.
// `on_sleep` runs after each sleep (a test interrupts the engine from it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/base/engine.h"
#include "engine/mock/mock_engine.h"

namespace kelvo::mock {

class FakeClock final : public PaceClock {
 public:
  std::chrono::steady_clock::time_point now() override { return time; }
  void sleep_for(std::chrono::nanoseconds d) override {
    time += d;
    slept += d;
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
  // Milliseconds slept so far.
  double slept_ms() const { return std::chrono::duration<double, std::milli>(slept).count(); }

  std::chrono::steady_clock::time_point time{std::chrono::hours(1)};
  std::chrono::nanoseconds slept{0};
  std::int64_t sleeps = 0;
  std::function<void(std::int64_t)> on_sleep;
};

// A mock engine from `options` with the default reply script, driven by
// `clock` when one is given.
inline std::unique_ptr<MockEngine> make_test_engine(std::string_view options,
                                                    std::shared_ptr<FakeClock> clock = nullptr) {
  auto engine = std::make_unique<MockEngine>(read_mock_options(options), make_reply_script(options));
  if (clock) engine->set_clock(clock);
  return engine;
}

inline Sampling greedy_sampling() {
  Sampling s;
  s.temperature = 0;
  return s;
}

// Sampling at `temperature` with neither top-k nor top-p cutting the row.
inline Sampling unfiltered_sampling(float temperature) {
  Sampling s;
  s.temperature = temperature;
  s.top_k = 0;
  s.top_p = 1;
  return s;
}

// Runs `body` and returns the message of the std::runtime_error it throws
// ("" when it throws nothing).
inline std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace kelvo::mock
