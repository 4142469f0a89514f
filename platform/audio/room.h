// room.h: the acoustic path from a speaker back into a microphone, as the
// sound-file device simulates it.
//
// heard[n] = gain × (x[n − D] + Σ_k a_k × x[n − D − d_k])
//
// D is the loop delay; the reflections (offset d_k within `room_seconds`,
// amplitude a_k = room_level × e^(−3 d_k / L) × a random sign and size) form
// a short decaying room response. The reflections come from a fixed seed, so
// every run hears the same room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvo::platform::audio {

struct AcousticLoop {
  double delay_seconds = 0.040;
  float gain = 0.5f;
  double room_seconds = 0.030;
  float room_level = 0.4f;
  int reflections = 24;
  std::uint32_t seed = 7;
};

class Room {
 public:
  Room(const AcousticLoop& loop, std::uint32_t rate);

  // The echo of speaker sample x, before the loop delay. Call once per
  // sample, in order.
  float shape(float x);
  std::size_t delay_samples() const { return delay_; }

  // Offline: what a microphone hears of a whole speaker signal (delay
  // included), as long as the input.
  std::vector<float> run(std::span<const float> speaker);

 private:
  struct Tap {
    std::size_t offset;
    float amplitude;
  };
  std::vector<Tap> taps_;
  std::vector<float> history_;  // ring of the latest speaker samples
  std::size_t head_ = 0;
  std::size_t delay_ = 0;
  float gain_ = 0;
};

}  // namespace kelvo::platform::audio
