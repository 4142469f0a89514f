/*
 * Converts between float mono samples and the device's sample formats, and does the block
 * arithmetic: mixing, resampling and level. Samples bound for a device go through put_sample,
 * which picks the conversion for the buffer's format. Samples from a device go through sample_at
 * and are averaged by mix_to_mono. Nothing is remembered between calls, so any locking is left to
 * the caller.
 */
#include "voice/engine/audio/samples.h"

#include <algorithm>
#include <cmath>

namespace kelvo::audio {

bool accepted_format(SampleFormat f) {
  return f == SampleFormat::i16 || f == SampleFormat::u16 || f == SampleFormat::i32 ||
         f == SampleFormat::f32;
}

std::int16_t float_to_i16(float s) {
  if (std::isnan(s)) return 0;
  // The clamp must come before the cast: 1.0 scales to 32768, one more than an int16 holds, and
  // becomes 32767.
  double v = std::trunc(std::clamp(static_cast<double>(s) * 32768.0, -32768.0, 32767.0));
  return static_cast<std::int16_t>(v);
}

std::uint16_t float_to_u16(float s) {
  // The sum is done in 32 bits: -32768 becomes 0, 32767 becomes 65535, and the 0 that stands for
  // NaN becomes the midpoint 32768.
  return static_cast<std::uint16_t>(static_cast<std::int32_t>(float_to_i16(s)) + 32768);
}

std::int32_t float_to_i32(float s) {
  if (std::isnan(s)) return 0;
  // The upper bound needs a double; as a float, 2147483647 would round up to 2147483648, which
  // does not fit the result.
  double v = std::trunc(
      std::clamp(static_cast<double>(s) * 2147483648.0, -2147483648.0, 2147483647.0));
  return static_cast<std::int32_t>(v);
}

float float_to_f32(float s) { return std::isfinite(s) ? s : 0.0f; }

void put_sample(const DeviceBuffer& b, std::size_t index, float s) {
  switch (b.format) {
    case SampleFormat::i16: b.as<std::int16_t>()[index] = float_to_i16(s); return;
    case SampleFormat::u16: b.as<std::uint16_t>()[index] = float_to_u16(s); return;
    case SampleFormat::i32: b.as<std::int32_t>()[index] = float_to_i32(s); return;
    case SampleFormat::f32: b.as<float>()[index] = float_to_f32(s); return;
    case SampleFormat::other: return;
  }
}

void fill_silence(const DeviceBuffer& b) {
  std::size_t n = b.samples();
  switch (b.format) {
    case SampleFormat::i16: std::fill_n(b.as<std::int16_t>(), n, std::int16_t{0}); return;
    case SampleFormat::u16: std::fill_n(b.as<std::uint16_t>(), n, std::uint16_t{32768}); return;
    case SampleFormat::i32: std::fill_n(b.as<std::int32_t>(), n, 0); return;
    case SampleFormat::f32: std::fill_n(b.as<float>(), n, 0.0f); return;
    case SampleFormat::other: return;
  }
}

namespace {
float sample_at(const DeviceBuffer& b, std::size_t i) {
  switch (b.format) {
    case SampleFormat::i16: return static_cast<float>(b.as<const std::int16_t>()[i]) / 32768.0f;
    case SampleFormat::u16:
      return (static_cast<float>(b.as<const std::uint16_t>()[i]) - 32768.0f) / 32768.0f;
    case SampleFormat::i32:
      // Divides as double and rounds to float once at the end, so 2147483647 comes out as 1.0f.
      return static_cast<float>(static_cast<double>(b.as<const std::int32_t>()[i]) /
                                2147483648.0);
    case SampleFormat::f32: return b.as<const float>()[i];
    case SampleFormat::other: return 0.0f;
  }
  return 0.0f;
}
}  // namespace

void mix_to_mono(const DeviceBuffer& b, std::vector<float>& mono) {
  mono.clear();
  if (b.channels == 0) return;
  for (std::size_t f = 0; f < b.frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < b.channels; ++c) sum += sample_at(b, f * b.channels + c);
    mono.push_back(sum / static_cast<float>(b.channels));
  }
}

std::vector<float> resample_linear(std::span<const float> in, double ratio) {
  std::vector<float> out;
  // The negated comparison also rejects a NaN ratio, which ratio <= 0 would let through.
  if (!(ratio > 0) || !std::isfinite(ratio) || in.empty()) return out;
  const std::size_t n = in.size();
  double m = std::floor(static_cast<double>(n) / ratio);
  out.resize(static_cast<std::size_t>(m));
  for (std::size_t j = 0; j < out.size(); ++j) {
    double x = static_cast<double>(j) * ratio;
    std::size_t i = std::min(static_cast<std::size_t>(std::floor(x)), n - 1);
    float f = static_cast<float>(x - static_cast<double>(i));
    // With three samples and ratio 0.5, j = 5 gives x = 2.5 and i = 2; k stays at 2, so the last
    // sample repeats instead of reading past the end.
    std::size_t k = std::min(i + 1, n - 1);
    out[j] = (1.0f - f) * in[i] + f * in[k];
  }
  return out;
}

float output_level(double sum_of_squares, std::size_t frames) {
  if (frames == 0) return 0.0f;
  double rms = std::sqrt(sum_of_squares / static_cast<double>(frames));
  // An rms of 0.006 or less gives 0, 0.086 gives 0.5, and about 0.166 upwards gives 1.
  return static_cast<float>(std::clamp((rms - 0.006) / 0.16, 0.0, 1.0));
}

}  // namespace kelvo::audio
