// samples.h: sample blocks, device sample conversion, the block resampler and
// the output level.
//
// Every block inside the voice process is 32-bit float mono, nominally in
// [-1, 1], travelling with its rate in Hz (a u32). Device samples convert as:
//
//   format           device → float        float → device
//   16-bit signed    s / 32768             s × 32768 truncated, clamped to
//                                          -32768 … 32767
//   16-bit unsigned  (s − 32768) / 32768   as 16-bit signed, then + 32768
//   32-bit signed    s / 2^31              s × 2^31 truncated, saturating
//   32-bit float     s                     s unchanged (no clamping)
//
// Towards a device, the integer formats clamp in floating point before
// converting and take NaN as 0 (a float outside the integer's range has no
// defined conversion), and the float format writes a non-finite sample as 0;
// finite floats pass unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/audio/device.h"

namespace kelvo::audio {

using platform::audio::DeviceBuffer;
using platform::audio::SampleFormat;

// The four formats a stream may have; any other fails the open.
bool accepted_format(SampleFormat f);

std::int16_t float_to_i16(float s);
std::uint16_t float_to_u16(float s);
std::int32_t float_to_i32(float s);
float float_to_f32(float s);

// Writes `s` (converted) to sample `index` of the buffer (index counts
// samples, not frames).
void put_sample(const DeviceBuffer& b, std::size_t index, float s);
// The format's silence in every sample: 0, or 32768 for the unsigned format.
void fill_silence(const DeviceBuffer& b);
// One mono sample per frame: the sum of the frame's converted samples divided
// by the channel count. `mono` is overwritten (its capacity is reused).
void mix_to_mono(const DeviceBuffer& b, std::vector<float>& mono);

// Stateless block resampler, ratio = input rate / output rate: m =
// floor(n / ratio) output samples, out[j] = (1 − f) × in[i] + f × in[k] with
// x = j × ratio, i = floor(x), f = x − i, k = min(i + 1, n − 1). A ratio that
// is not a positive finite number (a rate of 0) gives an empty block.
std::vector<float> resample_linear(std::span<const float> samples, double ratio);

// The output level of one callback: clamp((sqrt(sum / frames) − 0.006) / 0.16,
// 0, 1); 0 for no frames.
float output_level(double sum_of_squares, std::size_t frames);

}  // namespace kelvo::audio
