// sound.h: audio as the speech back-ends give it: mono 32-bit float samples
// with their rate.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvo::speech {

// Samples with their rate in Hz.
struct Audio {
  std::vector<float> samples;
  std::uint32_t rate = 0;
};

}  // namespace kelvo::speech
