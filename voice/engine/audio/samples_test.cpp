/*
 * Checks the sample conversions, the mono mix, silence, the resampler and the output level against
 * values worked out by hand. Most tests walk a table of rows, with SCOPED_TRACE naming the failing
 * row. The inputs favour edges: full scale, out of range, non-finite, empty blocks and unusable
 * ratios. No device or host is opened; buffers are plain local arrays.
 */
#include "voice/engine/audio/samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "voice/engine/audio/test_support.h"

namespace kelvo::audio {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(DeviceConversion, FloatToEachFormat) {
  struct Row {
    float in;
    std::int16_t i16;
    std::uint16_t u16;
    std::int32_t i32;
    float f32;
  };
  // Truncation shows in the row for -0.0000305: times 32768 it is about -0.9994, which becomes 0,
  // where rounding would give -1. The lowest int32 is spelled -2147483647 - 1 because the literal
  // 2147483648 does not fit an int.
  const Row rows[] = {
      {0.0f, 0, 32768, 0, 0.0f},
      {0.5f, 16384, 49152, 1073741824, 0.5f},
      {-0.5f, -16384, 16384, -1073741824, -0.5f},
      // truncated towards zero, not rounded
      {0.99999f, 32767, 65535, 2147462144, 0.99999f},
      {-0.0000305f, 0, 32768, -65498, -0.0000305f},
      {1.0f, 32767, 65535, 2147483647, 1.0f},
      {-1.0f, -32768, 0, -2147483647 - 1, -1.0f},
      // out of range: clamped for integers, unchanged for float
      {1.5f, 32767, 65535, 2147483647, 1.5f},
      {-3.0f, -32768, 0, -2147483647 - 1, -3.0f},
      {1e30f, 32767, 65535, 2147483647, 1e30f},
      // non-finite: NaN is silence; infinities clamp, and a float device gets 0
      {kNaN, 0, 32768, 0, 0.0f},
      {kInf, 32767, 65535, 2147483647, 0.0f},
      {-kInf, -32768, 0, -2147483647 - 1, 0.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(float_to_i16(r.in), r.i16);
    EXPECT_EQ(float_to_u16(r.in), r.u16);
    EXPECT_EQ(float_to_i32(r.in), r.i32);
    // Plain equality works for the NaN row because the expected result is 0; a NaN would not
    // compare equal even to itself.
    EXPECT_EQ(float_to_f32(r.in), r.f32);
  }
}

TEST(DeviceConversion, MonoIsTheMeanOfEachFrameInEveryFormat) {
  // Two channels; frame values chosen exact in every format.
  std::int16_t i16[] = {16384, -16384, 32767, 32767, -32768, 0};
  std::uint16_t u16[] = {49152, 16384, 65535, 65535, 0, 32768};
  std::int32_t i32[] = {1073741824, -1073741824, 2147483647, 2147483647, -2147483647 - 1, 0};
  float f32[] = {0.5f, -0.5f, 1.0f, 1.0f, -1.0f, 0.0f};
  struct Row {
    SampleFormat format;
    void* data;
    // The largest 16-bit value gives exactly 32767 / 32768, while the largest 32-bit value is too
    // close to 1 for a float to tell apart, hence 1.0f.
    float second;  // the second frame's mean
  } rows[] = {{SampleFormat::i16, i16, 32767 / 32768.0f},
              {SampleFormat::u16, u16, 32767 / 32768.0f},
              {SampleFormat::i32, i32, 1.0f},
              {SampleFormat::f32, f32, 1.0f}};
  for (const Row& r : rows) {
    SCOPED_TRACE(platform::audio::format_name(r.format));
    DeviceBuffer b{r.format, r.data, 3, 2};
    // Five stale values go in and three must come out, which proves that old contents are dropped
    // and not appended to.
    std::vector<float> mono = {9, 9, 9, 9, 9};
    mix_to_mono(b, mono);
    ASSERT_EQ(mono.size(), 3u);
    EXPECT_FLOAT_EQ(mono[0], 0.0f);
    EXPECT_FLOAT_EQ(mono[1], r.second);
    EXPECT_FLOAT_EQ(mono[2], -0.5f);
  }
}

TEST(DeviceConversion, SilenceOfEachFormat) {
  std::uint16_t u16[4] = {1, 2, 3, 4};
  fill_silence(DeviceBuffer{SampleFormat::u16, u16, 2, 2});
  for (std::uint16_t v : u16) EXPECT_EQ(v, 32768);
  std::int32_t i32[4] = {1, 2, 3, 4};
  // Four frames of one channel here and two frames of two channels above both come to four
  // samples, so the fill has to count samples, not frames.
  fill_silence(DeviceBuffer{SampleFormat::i32, i32, 4, 1});
  for (std::int32_t v : i32) EXPECT_EQ(v, 0);
}

TEST(ResampleLinear, LengthsAndValues) {
  struct Row {
    std::size_t n;
    double ratio;
    std::size_t m;
  } rows[] = {{24000, 24000.0 / 48000, 48000},  // 24 kHz onto a 48 kHz speaker
              {48000, 3.0, 16000},
              {10, 3.0, 3},
              {44100, 44100.0 / 16000, 16000},
              {1, 0.5, 2},
              {0, 0.5, 0},
              {100, 0.0, 0},  // a block of rate 0
              {100, std::numeric_limits<double>::infinity(), 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    SCOPED_TRACE(r.ratio);
    std::vector<float> in(r.n, 0.25f);
    // Only lengths are checked here: 10 / 3.0 is floored to 3, and a single sample at ratio 0.5
    // still yields 2.
    EXPECT_EQ(resample_linear(in, r.ratio).size(), r.m);
  }
  // Interpolation between neighbours; the last sample repeats at the end.
  std::vector<float> in = {0.0f, 1.0f, 0.0f};
  std::vector<float> out = resample_linear(in, 0.5);
  // The positions are x = 0, 0.5, 1, 1.5, 2 and 2.5. Halves are exact in binary, so the vectors
  // can be compared for equality.
  std::vector<float> want = {0.0f, 0.5f, 1.0f, 0.5f, 0.0f, 0.0f};
  EXPECT_EQ(out, want);
}

TEST(OutputLevel, FullScaleSilenceAndHalf) {
  std::vector<float> s = testing::sine(4800, 440, 48000, 1.0f);
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  // A full-scale sine has an rms near 0.707, and (0.707 - 0.006) / 0.16 is about 4.4, which clamps
  // to exactly 1.
  EXPECT_EQ(output_level(sum, s.size()), 1.0f);
  EXPECT_EQ(output_level(0.0, 480), 0.0f);
  EXPECT_EQ(output_level(0.0, 0), 0.0f);
  // The sum is built backwards from the wanted rms, as rms squared times frames: (0.086 - 0.006) /
  // 0.16 = 0.5.
  EXPECT_NEAR(output_level(0.086 * 0.086 * 480, 480), 0.5f, 1e-5);
  EXPECT_EQ(output_level(0.005 * 0.005 * 480, 480), 0.0f);  // below the floor
}

}  // namespace
}  // namespace kelvo::audio
