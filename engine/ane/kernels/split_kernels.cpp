// split_kernels.cpp: the feed-forward split's kernels on the compute device
// (argument tables and meaning in split_kernels.h). Plain loops: nothing on
// this machine runs the split outside tests.
#include "engine/ane/kernels/split_kernels.h"

#include <cmath>
#include <string>
#include <vector>

#include "engine/models/kernels/dequant.h"
#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/kernel.h"
#include "platform/ane/half.h"

namespace kelvo::kernels {
namespace {

using u64 = std::uint64_t;
using ane::SliceParams;
using platform::ane::half_from_float;
using platform::ane::half_to_float;

// Every check here runs before its kernel's row loop, so a call rejected this way has written no
// output.
[[noreturn]] void fail(const Call& c, const std::string& what) {
  throw Error(std::string(c.kernel()) + ": " + what);
}

// In place: v (n values, n a multiple of `block`) rotated block by block,
// element k of a block becoming s(k) / sqrt(block) x (H_block v)[k]. Sums
// and differences of the transform are exact operations in a fixed order.
void rotate(float* v, u64 n, u64 block, const float* signs) {
  // The norm keeps lengths: in a block of 2, the values 3, 1 become 4, 2 and then, scaled by
  // 0.7071, about 2.83, 1.41, with squares still summing to 10. A weight row and a hidden row
  // rotated with the same block and signs therefore keep their dot product.
  const float norm = static_cast<float>(1.0 / std::sqrt(static_cast<double>(block)));
  for (u64 b = 0; b < n; b += block) {
    float* x = v + b;
    // Each round combines pairs h apart and doubles h, so block has to be a power of two.
    for (u64 h = 1; h < block; h *= 2) {
      for (u64 i = 0; i < block; i += 2 * h) {
        for (u64 j = i; j < i + h; ++j) {
          const float p = x[j], q = x[j + h];
          x[j] = p + q;
          x[j + h] = p - q;
        }
      }
    }
    for (u64 k = 0; k < block; ++k) x[k] = x[k] * (signs[k] * norm);
  }
}

// The largest magnitude of v; NaN wins, so a row with a NaN gets a NaN scale.
float peak(const float* v, u64 n) {
  float m = 0.0f;
  for (u64 i = 0; i < n; ++i) {
    const float a = std::fabs(v[i]);
    if (!(a <= m)) m = a;
  }
  return m;
}

// The 8-bit form's scale for a row of peak m, as half bits.
std::uint16_t scale_for(float peak_value) { return half_from_float(peak_value * (128.0f / 127.0f)); }

// Codes of v under the half scale `s`: round(v x 128 / s) within +-127;
// 0 for a scale of 0 or one that is not finite (the scale carries the fault).
void quantise(const float* v, u64 n, std::uint16_t s, float* codes) {
  const float sf = half_to_float(s);
  // The comparison is false for a NaN scale as well as for 0, so either one, like an infinite
  // scale, gives a multiplier of 0 and no division by zero.
  const float inv = sf > 0.0f && std::isfinite(sf) ? 128.0f / sf : 0.0f;
  for (u64 i = 0; i < n; ++i) {
    const float t = v[i] * inv;
    // A NaN, which an infinite value times a multiplier of 0 also produces, fails t == t and
    // becomes 0, because callers cast the codes to integers and that cast is undefined for NaN.
    codes[i] = t == t ? std::nearbyint(t < -127.0f ? -127.0f : t > 127.0f ? 127.0f : t) : 0.0f;
  }
}

// The source rows of a weight kernel's slice.
QMatrix source(const Call& c, const SliceParams& s, u64 rows, u64 block) {
  // rotate works on whole blocks in place and would run past the scratch row if a partial block
  // were left.
  if (s.cols == 0 || s.cols % block != 0) {
    fail(c, "a slice of " + std::to_string(s.cols) + " columns is not whole blocks of " + std::to_string(block));
  }
  // Eight values to a word and 64 columns to a group must describe the same row width: 640 words
  // are 5120 columns and need 80 groups. The sums are 64-bit so that large parameters cannot wrap
  // past the check.
  if (u64{s.words} * 8 != u64{s.groups} * 64 || u64{s.first_col} + s.cols > u64{s.words} * 8) {
    fail(c, "the slice does not fit rows of " + std::to_string(s.words) + " words and " +
                std::to_string(s.groups) + " groups");
  }
  QMatrix w;
  w.K = u64{s.words} * 8;
  w.bits = 4;
  w.row_bytes = u64{s.words} * 4;
  w.row_groups = s.groups;
  // The buffers are measured from row 0 of the matrix, not from the slice, because dequant_row is
  // given absolute row numbers.
  const u64 end = u64{s.first_row} + rows;
  w.words = c.buffer<const std::uint8_t>(0, c.times(end, w.row_bytes));
  w.scales = c.buffer<const std::uint16_t>(1, c.times(end, w.row_groups));
  w.biases = c.buffer<const std::uint16_t>(2, c.times(end, w.row_groups));
  return w;
}

// Writes one peak per rotated row for run_w_stage to turn into a scale. A peak is overwritten, not
// merged with an earlier one, so the slice has to span all the columns that will share the scale.
int run_w_scale(const Call& c, int block) {
  const SliceParams s = c.constant<SliceParams>(5);
  const u64 rows = c.times(c.groups(0), 8);
  if (rows == 0) return 0;
  const QMatrix w = source(c, s, rows, static_cast<u64>(block));
  float* peaks = c.buffer<float>(3, rows);
  const float* signs = c.buffer<const float>(4, static_cast<u64>(block));
  thread_local std::vector<float> v;
  v.resize(s.cols);
  const Rows rr = c.rows(rows);
  for (u64 a = rr.begin; a < rr.end; ++a) {
    // The source row is absolute while peaks is indexed from the start of the slice.
    dequant_row(w, s.first_row + a, s.first_col, u64{s.first_col} + s.cols, v.data());
    rotate(v.data(), s.cols, static_cast<u64>(block), signs);
    peaks[a] = peak(v.data(), s.cols);
  }
  return 0;
}

// Dequantises and rotates the slice again, then stores it as signed bytes. The scale comes from
// the stored peaks and not from this slice, so chunks of one row staged separately agree on it.
int run_w_stage(const Call& c, int block) {
  const SliceParams s = c.constant<SliceParams>(7);
  const u64 rows = c.times(c.groups(0), 8), bl = static_cast<u64>(block);
  if (rows == 0) return 0;
  const QMatrix w = source(c, s, rows, bl);
  // The grid's second dimension counts column blocks: 2560 columns in blocks of 128 need exactly
  // 20.
  if (c.times(c.groups(1), bl) != s.cols) {
    fail(c, std::to_string(c.groups(1)) + " column blocks for a slice of " + std::to_string(s.cols) + " columns");
  }
  if (s.dest_row_bytes < s.cols || s.scale_stride == 0) fail(c, "destination rows narrower than the slice");
  const float* peaks = c.buffer<const float>(3, rows);
  // The last row needs only its codes, not the padding up to the next row: 8 rows of 2560 codes at
  // 2624 bytes apart need 7 x 2624 + 2560 = 20928 bytes.
  auto* dest = c.buffer<std::int8_t>(4, c.times(rows - 1, s.dest_row_bytes) + s.cols);
  auto* scales = c.buffer<std::uint16_t>(5, c.times(rows - 1, s.scale_stride) + 1);
  const float* signs = c.buffer<const float>(6, bl);
  thread_local std::vector<float> v, codes;
  v.resize(s.cols);
  codes.resize(s.cols);
  const Rows rr = c.rows(rows);
  for (u64 a = rr.begin; a < rr.end; ++a) {
    dequant_row(w, s.first_row + a, s.first_col, u64{s.first_col} + s.cols, v.data());
    rotate(v.data(), s.cols, bl, signs);
    const std::uint16_t scale = scale_for(peaks[a]);
    quantise(v.data(), s.cols, scale, codes.data());
    std::int8_t* row = dest + a * s.dest_row_bytes;
    for (u64 k = 0; k < s.cols; ++k) row[k] = static_cast<std::int8_t>(codes[k]);
    // Every chunk or piece of the row writes the same scale, maybe at the
    // same time (a concurrent encoder): an atomic store of equal values.
    __atomic_store_n(scales + a * s.scale_stride, scale, __ATOMIC_RELAXED);
  }
  return 0;
}

// Rotates and quantises each hidden row under its own scale. Codes are kept as halves, which hold
// whole numbers up to 127 exactly, so run_rows_pack can cast them back without loss.
int run_rows_rotate(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(4, 2);
  const u64 rows = k[0], H = k[1], n = c.groups(0);
  if (H == 0 || H % ane::kHiddenBlock != 0) fail(c, "hidden size " + std::to_string(H) + " is not blocks of 128");
  if (rows > n) fail(c, std::to_string(rows) + " rows in a grid of " + std::to_string(n));
  if (n == 0) return 0;
  // With no rows the pointer stays null and is not read, since each grid row then takes the
  // padding branch.
  const float* x = rows > 0 ? c.buffer<const float>(0, c.times(rows, H)) : nullptr;
  const float* signs = c.buffer<const float>(1, ane::kHiddenBlock);
  auto* work = c.buffer<std::uint16_t>(2, c.times(n, H));
  auto* scales = c.buffer<std::uint16_t>(3, n);
  thread_local std::vector<float> v, codes;
  v.resize(H);
  codes.resize(H);
  const Rows rr = c.rows(n);
  for (u64 r = rr.begin; r < rr.end; ++r) {
    std::uint16_t* out = work + r * H;
    // Grid rows past the real ones are padding and are cleared, so nothing from earlier use of the
    // buffer remains: 300 rows in a grid of 384 leave rows 300 to 383 with zero codes and a zero
    // scale.
    if (r >= rows) {
      for (u64 i = 0; i < H; ++i) out[i] = 0;
      scales[r] = 0;
      continue;
    }
    for (u64 i = 0; i < H; ++i) v[i] = x[r * H + i];
    rotate(v.data(), H, ane::kHiddenBlock, signs);
    const std::uint16_t scale = scale_for(peak(v.data(), H));
    quantise(v.data(), H, scale, codes.data());
    for (u64 i = 0; i < H; ++i) out[i] = half_from_float(codes[i]);
    scales[r] = scale;
  }
  return 0;
}

// Transposes the codes, giving each hidden column its own surface row. Work is divided by column,
// so each destination row has one writer.
int run_rows_pack(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(2, 3);
  const u64 H = k[0], first = k[1], row_bytes = k[2];
  const u64 n = c.times(c.groups(0), 32), channels = c.times(c.groups(1), 32);
  if (n == 0 || channels == 0) return 0;
  if (first + channels > H) fail(c, "columns " + std::to_string(first) + " + " + std::to_string(channels) +
                                        " past a hidden size of " + std::to_string(H));
  if (row_bytes < n) fail(c, "surface rows of " + std::to_string(row_bytes) + " bytes for " + std::to_string(n) + " rows");
  const auto* work = c.buffer<const std::uint16_t>(0, c.times(n, H));
  auto* dest = c.buffer<std::int8_t>(1, c.times(channels - 1, row_bytes) + n);
  const Rows rr = c.rows(channels);
  for (u64 ch = rr.begin; ch < rr.end; ++ch) {
    std::int8_t* row = dest + ch * row_bytes;
    // With H 5120 and first 2560, row 2 of channel 3 is read from work[2 x 5120 + 2563] and
    // written to byte 2 of surface row 3.
    for (u64 r = 0; r < n; ++r) row[r] = static_cast<std::int8_t>(half_to_float(work[r * H + first + ch]));
  }
  return 0;
}

// Adds to what out already holds, so it must run once per job, after the other share is in place.
int run_join(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(4, 3);
  const u64 rows = k[0], H = k[1], stride = k[2];
  // The grid comes in steps of 32 and may overshoot, as 10 groups do for 300 rows; the loops stop
  // at the real counts.
  if (c.times(c.groups(0), 32) < rows || c.times(c.groups(1), 32) < H) {
    fail(c, "the grid does not cover " + std::to_string(rows) + " rows of " + std::to_string(H));
  }
  if (rows == 0 || H == 0) return 0;
  if (stride < rows) fail(c, "surface rows of " + std::to_string(stride) + " halves for " + std::to_string(rows) + " rows");
  float* out = c.buffer<float>(0, c.times(rows, H));
  // The surface has one line more than H: line H holds a further scale for each row. The stride
  // counts halves, not bytes.
  const auto* y = c.buffer<const std::uint16_t>(1, c.times(H, stride) + rows);
  const auto* scales = c.buffer<const std::uint16_t>(2, rows);
  auto* status = c.buffer<std::uint32_t>(3, 1);
  bool finite = true;
  const Rows rr = c.rows(rows);
  for (u64 r = rr.begin; r < rr.end; ++r) {
    const float hs = half_to_float(y[H * stride + r]), t = half_to_float(scales[r]);
    for (u64 ch = 0; ch < H; ++ch) {
      // The product is formed in 32-bit floats because it can exceed the half range: 100 x 64 x 32
      // is 204800, while a half ends at 65504.
      const float term = half_to_float(y[ch * stride + r]) * hs * t;
      if (!std::isfinite(term)) finite = false;
      out[r * H + ch] += term;
    }
  }
  // The status is only ever raised here, never cleared, so a later good range cannot hide a bad
  // one. The store is atomic because several ranges may write the same 1 together.
  if (!finite) __atomic_store_n(status, 1u, __ATOMIC_RELAXED);
  return 0;
}

}  // namespace
}  // namespace kelvo::kernels

// The exported kernels: X(name, entry, variant), as in kernel_table.h.
#define KELVO_SPLIT_KERNELS(X)                          \
  X(ane_w_scale_in, run_w_scale, ane::kHiddenBlock)     \
  X(ane_w_scale_mid, run_w_scale, ane::kMidBlock)       \
  X(ane_w_stage_in, run_w_stage, ane::kHiddenBlock)     \
  X(ane_w_stage_mid, run_w_stage, ane::kMidBlock)       \
  X(ane_rows_rotate, run_rows_rotate, 0)                \
  X(ane_rows_pack, run_rows_pack, 0)                    \
  X(ane_join, run_join, 0)

// The variant reaches the entry as its int argument, which is how one function serves two block
// sizes; entries that ignore it are given 0.
#define KELVO_SPLIT_EXPORT(name, entry, variant)                                                \
  KELVO_KERNEL(name) {                                                                          \
    return kelvo::kernels::run_entry(call, #name, &kelvo::kernels::entry, static_cast<int>(variant)); \
  }
namespace kelvo::kernels {
KELVO_SPLIT_KERNELS(KELVO_SPLIT_EXPORT)
}  // namespace kelvo::kernels
#undef KELVO_SPLIT_EXPORT
