// mtp_quantize.cpp: the load-time conversion of BF16 drafter matrices
// (mtp_quantize.h).
#include "engine/models/mtp_quantize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

// Turns BF16 matrices into packed 4-bit or 8-bit codes with one scale and one bias per 64 columns.
// The two matrix builders look up and check a tensor, allocate its buffers and pass a row source
// to quantize_part, which splits the rows among threads that each call quantize_rows. Workers
// write disjoint rows, so they need no locks. A misaligned tensor is read from a copy in the
// builder's local vector, which stays valid because run_workers joins its threads before
// returning.
constexpr i64 kInt32Max = std::numeric_limits<std::int32_t>::max();

}  // namespace

std::uint16_t bf16_nearest(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  // Ties go to the even neighbour: 0x3F808000 gives 0x3F80, while 0x3F818000 gives 0x3F82.
  return static_cast<std::uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

float bf16_widen(std::uint16_t h) {
  const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void quantize_rows(const std::uint16_t* src, u64 ld, int col0, int cols, int bits, std::uint32_t* codes,
                   std::uint16_t* scales, std::uint16_t* biases, int row_begin, int row_end) {
  if (row_begin >= row_end || cols < 64) return;
  // With 4 bits a word holds 8 codes and a group takes 8 words; with 8 bits it is 4 codes and 16
  // words.
  const int per_word = 32 / bits, group_words = 64 / per_word;
  const float levels = static_cast<float>((1 << bits) - 1);
  const u64 groups = static_cast<u64>(cols) / 64, row_words = static_cast<u64>(cols) * bits / 32;
  float v[64];
  for (int r = row_begin; r < row_end; ++r) {
    const std::uint16_t* row = src + static_cast<u64>(r) * ld + static_cast<u64>(col0);
    for (u64 g = 0; g < groups; ++g) {
      float lo = std::numeric_limits<float>::infinity(), hi = -lo;
      for (int j = 0; j < 64; ++j) {
        v[j] = bf16_widen(row[g * 64 + static_cast<u64>(j)]);
        // A NaN is left out of the range but stays in v, and gets code 0 below.
        if (std::isnan(v[j])) continue;
        lo = std::min(lo, v[j]);
        hi = std::max(hi, v[j]);
      }
      const float d = (hi - lo) / levels;
      // The floor keeps the scale from being 0 when all values are equal. Written as d > 1e-8f,
      // the test also sends a NaN d to the floor.
      const std::uint16_t s16 = bf16_nearest(d > 1e-8f ? d : 1e-8f), b16 = bf16_nearest(lo);
      const u64 at = static_cast<u64>(r) * groups + g;
      scales[at] = s16;
      biases[at] = b16;
      // Codes are computed from the stored, rounded scale and bias rather than from d and lo, so
      // they fit the values kept beside them.
      const float scale = bf16_widen(s16), bias = bf16_widen(b16);
      std::uint32_t* out = codes + static_cast<u64>(r) * row_words + g * static_cast<u64>(group_words);
      for (int w = 0; w < group_words; ++w) {
        std::uint32_t word = 0;
        for (int j = 0; j < per_word; ++j) {
          // With 4 bits, a range of -1 to 2.75 gives scale 0.25 and bias -1, so 0.5 becomes code
          // 6.
          const float q = std::round((v[w * per_word + j] - bias) / scale);
          // NaN fails the comparison and gives 0.
          const std::uint32_t code = q >= 0.0f ? static_cast<std::uint32_t>(std::min(q, levels)) : 0u;
          // The first code takes the lowest bits: 4-bit codes 1, 2, 3 followed by zeros pack to
          // 0x321.
          word |= code << (bits * j);
        }
        out[w] = word;
      }
    }
  }
}

// hardware_concurrency may return 0 when the count is unknown; the lower limit of 1 also keeps
// quantize_part from dividing by zero.
unsigned quantize_workers() { return std::min(std::max(std::thread::hardware_concurrency(), 1u), 8u); }

void run_workers(unsigned n, const std::function<void(unsigned)>& work) {
  std::vector<std::jthread> workers;
  workers.reserve(n);
  // The jthreads join when the vector is destroyed, so work and whatever it refers to need only
  // last for this call. An exception escaping work would terminate the program.
  for (unsigned t = 0; t < n; ++t) workers.emplace_back(work, t);
}

const std::uint16_t* bf16_elements(const SafeTensors& st, const TensorRef& t, std::vector<std::uint16_t>& copy) {
  const std::uint8_t* data = st.data(t);
  // An odd address cannot be read through a uint16_t pointer, so those bytes are copied. The
  // caller must keep the vector alive and unchanged while it uses the result.
  if (reinterpret_cast<std::uintptr_t>(data) % 2 == 0) return reinterpret_cast<const std::uint16_t*>(data);
  copy.resize(t.nbytes / 2);
  std::memcpy(copy.data(), data, copy.size() * 2);
  return copy.data();
}

QLinear alloc_quantized(metal::MetalCtx& ctx, int rows, int cols, int bits, int experts, const char* label,
                        u64& counted) {
  // An experts value of 0 means one plain matrix: it counts as 1 in the sizes, but q.experts stays
  // 0.
  const u64 n = static_cast<u64>(std::max(experts, 1)), r = static_cast<u64>(rows), c = static_cast<u64>(cols);
  QLinear q;
  q.in_dim = cols;
  q.out_dim = rows;
  q.bits = static_cast<std::uint32_t>(bits);
  q.experts = experts;
  q.weight = ctx.alloc(n * r * c * static_cast<u64>(bits) / 8, label);
  q.scales = ctx.alloc(n * r * (c / 64) * 2, label);
  q.biases = ctx.alloc(n * r * (c / 64) * 2, label);
  // The 4 covers a 2-byte scale and a 2-byte bias per group: 2 rows of 512 columns at 4 bits add
  // 512 + 64 = 576 bytes.
  counted += n * (r * c * static_cast<u64>(bits) / 8 + r * (c / 64) * 4);
  return q;
}

const TensorRef& mtp_tensor(const SafeTensors& st, const std::string& name) {
  const TensorRef* t = st.find(name);
  if (t == nullptr) throw std::runtime_error("The MTP file has no tensor " + name);
  if (t->dtype != "BF16") throw std::runtime_error("MTP tensor is not bf16: " + name);
  return *t;
}

void quantize_part(const QLinear& q, int row0, int rows, const RowSource& s) {
  const unsigned T = quantize_workers();
  const u64 matrices = static_cast<u64>(std::max(q.experts, 1)), out = static_cast<u64>(q.out_dim);
  const u64 row_words = static_cast<u64>(q.in_dim) * q.bits / 32, groups = static_cast<u64>(q.in_dim) / 64;
  run_workers(T, [&](unsigned t) {
    // The product is taken in 64 bits so that it cannot overflow int. Ten rows on 4 workers split
    // at 0, 2, 5, 7 and 10, with no gap or overlap.
    const int begin = static_cast<int>(static_cast<i64>(rows) * t / T);
    const int end = static_cast<int>(static_cast<i64>(rows) * (t + 1) / T);
    for (u64 e = 0; e < matrices; ++e) {
      // Only the output is shifted by row0; the source starts at the part's own row 0. With 100
      // rows per matrix, matrix 2 and row0 = 10 start at output row 210.
      const u64 first = e * out + static_cast<u64>(row0);  // the part's first row among all matrices
      quantize_rows(s.src + e * s.expert_stride, s.ld, s.col0, q.in_dim, static_cast<int>(q.bits),
                    q.weight.ptr<std::uint32_t>() + first * row_words, q.scales.ptr<std::uint16_t>() + first * groups,
                    q.biases.ptr<std::uint16_t>() + first * groups, begin, end);
    }
  });
}

namespace {

// The Qwen3.5 matrix rule; cols < 0 takes every column. {rows, cols}.
std::pair<int, int> checked_dims(const TensorRef& t, const std::string& name, int bits, i64 col0, i64 cols) {
  const bool two_d = t.shape.size() == 2;
  const i64 rows = two_d ? t.shape[0] : 0, width = two_d ? t.shape[1] : 0;
  if (cols < 0) cols = width;
  // A tensor that is not 2-D has rows = 0 here and fails. Comparing col0 with width - cols avoids
  // a sum that could overflow.
  const bool ok = two_d && rows > 0 && rows <= kInt32Max && cols > 0 && cols <= kInt32Max && col0 >= 0 &&
                  cols % (bits == 4 ? 512 : 256) == 0 && col0 <= width - cols;
  if (!ok) throw std::runtime_error("Unsupported MTP matrix " + name);
  return {static_cast<int>(rows), static_cast<int>(cols)};
}

}  // namespace

std::pair<int, int> mtp_matrix_dims(const SafeTensors& st, const std::string& name, int bits) {
  return checked_dims(mtp_tensor(st, name), name, bits, 0, -1);
}

QLinear quantize_mtp_matrix(metal::MetalCtx& ctx, const SafeTensors& st, const std::string& name, int bits, i64 col0,
                            i64 cols, u64& counted) {
  const TensorRef& t = mtp_tensor(st, name);
  const auto [rows, used] = checked_dims(t, name, bits, col0, cols);
  QLinear q = alloc_quantized(ctx, rows, used, bits, 0, "mtp weights", counted);
  std::vector<std::uint16_t> copy;
  // The row stride is the tensor's full width even when only some columns are taken, so each row
  // starts at the right element.
  quantize_part(q, 0, rows, {bf16_elements(st, t, copy), static_cast<u64>(t.shape[1]), static_cast<int>(col0), 0});
  return q;
}

const std::uint16_t* mtp4_source(const SafeTensors& st, const std::string& name, const std::vector<i64>& shape,
                                 std::vector<std::uint16_t>& copy) {
  const TensorRef& t = mtp_tensor(st, name);
  if (t.shape != shape) throw std::runtime_error("The MTP layer was made for another model shape (" + name + ").");
  // The empty test comes first because back() on an empty vector is undefined.
  bool ok = !shape.empty() && shape.back() % 64 == 0;
  for (i64 n : shape) ok = ok && n >= 1 && n <= kInt32Max;
  if (!ok) throw std::runtime_error("Unsupported MTP matrix shape");
  return bf16_elements(st, t, copy);
}

QLinear quantize_mtp4_matrix(metal::MetalCtx& ctx, const SafeTensors& st, const std::string& name, i64 rows, i64 cols,
                             u64& counted) {
  std::vector<std::uint16_t> copy;
  // The source is checked before anything is allocated, so a rejected tensor leaves counted
  // unchanged, and the casts to int below are known to fit.
  const std::uint16_t* src = mtp4_source(st, name, {rows, cols}, copy);
  QLinear q = alloc_quantized(ctx, static_cast<int>(rows), static_cast<int>(cols), 4, 0, "mtp weights", counted);
  q.generic = cols % 512 != 0;
  quantize_part(q, 0, q.out_dim, {src, static_cast<u64>(cols), 0, 0});
  return q;
}

}  // namespace kelvo
