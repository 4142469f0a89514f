/*
 * Simulates the echo of a speaker in a microphone. The constructor draws the reflections from the
 * seed, shape adds them to the current sample from a ring of past ones, and run shifts the result
 * by the loop delay. The ring is not cleared between calls, so a second run on the same object
 * still hears the first one's tail.
 */
#include "platform/audio/room.h"

#include <cmath>

namespace kelvo::platform::audio {

Room::Room(const AcousticLoop& loop, std::uint32_t rate)
    : delay_(static_cast<std::size_t>(std::llround(std::max(0.0, loop.delay_seconds) * rate))),
      gain_(loop.gain) {
  std::size_t span = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::llround(std::max(0.0, loop.room_seconds) * rate)));
  // Xorshift never leaves zero, so seed 0 becomes 1.
  std::uint32_t s = loop.seed ? loop.seed : 1;
  auto next = [&s] {  // xorshift32: fixed and portable
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return static_cast<double>(s) / 4294967296.0;
  };
  for (int k = 0; k < loop.reflections; ++k) {
    std::size_t offset = 1 + static_cast<std::size_t>(next() * static_cast<double>(span - 1));
    double size = 0.5 + 0.5 * next();
    double sign = next() < 0.5 ? -1.0 : 1.0;
    double decay = std::exp(-3.0 * static_cast<double>(offset) / static_cast<double>(span));
    taps_.push_back({offset, static_cast<float>(loop.room_level * decay * size * sign)});
  }
  history_.assign(span + 1, 0.0f);
}

float Room::shape(float x) {
  head_ = (head_ + 1) % history_.size();
  history_[head_] = x;
  float sum = x;
  // Adding the ring size first keeps the unsigned index from wrapping below zero.
  for (const Tap& t : taps_)
    sum += t.amplitude * history_[(head_ + history_.size() - t.offset) % history_.size()];
  return gain_ * sum;
}

std::vector<float> Room::run(std::span<const float> speaker) {
  std::vector<float> heard(speaker.size(), 0.0f);
  for (std::size_t n = 0; n < speaker.size(); ++n) {
    float e = shape(speaker[n]);
    if (n + delay_ < heard.size()) heard[n + delay_] = e;
  }
  return heard;
}

}  // namespace kelvo::platform::audio
