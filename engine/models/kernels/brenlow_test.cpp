// brenlow_test.cpp: the first Brenlow 2 kernels against float64 references
// through the harness (every part count gives the same bits), and their
// refusals of short buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "engine/models/kernels/brenlow.h"
#include "engine/models/kernels/brenlow_fixtures.h"
#include "engine/models/kernels/kernel_harness.h"
#include "engine/models/kernels/scalars.h"

// Each kernel is tested by a pair of functions: a launch builder turns a Shape into seeded input
// buffers, constants, output flags and thread counts, and a reference works out the expected
// outputs in place on a Launch of its own. The table in MatchTheirFloat64References hands most
// pairs to check_kernel with a tolerance. The key/value convolution, the refusals and the
// activation scales call run_kernel directly, since they need their own comparison. Builder and
// reference are tied by binding numbers and by the position of each word in the constants, so both
// must change together, and repeated builds must give the same data.
extern "C" int kelvo_k_br_embed(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_copy(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_softcap(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_dense(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_depth(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_norm(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_qprep(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_profile(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_kv(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_attn(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_attn_mm(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_conv_res(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_conv_state(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_xquant(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_act_quant(const kelvo_kernel_call* call);

namespace kelvo::kernels {
namespace {

using testing::KernelCase;
using testing::Launch;
using testing::Shape;
using testing::bytes_of;
using testing::values_of;
using testing::bits_of;
using testing::e4m3_of;
using testing::moe_block;
using testing::quantize_reference;
using testing::uniform;
using Bytes = std::vector<std::uint8_t>;

// --- br_embed: shape {rows, H, vocabulary} -----------------------------------------

constexpr float kEps = 1e-6f;

// Draws the table as raw bfloat16 bit patterns. 0x3c00 is 2^-7 and the random part spans 16
// exponents, so magnitudes run from 2^-7 to just under 2^9 with either sign, and the squares
// summed per row differ widely in size.
Launch embed_launch(const Shape& s) {
  const std::uint64_t rows = s[0], H = s[1], V = s[2];
  std::vector<std::uint16_t> table(V * H);
  std::mt19937 rng(3);
  for (auto& h : table) h = static_cast<std::uint16_t>(0x3c00 + rng() % 0x0800 + (rng() % 2 ? 0x8000 : 0));
  // The guard keeps the fill inside the table when V is 1. With more rows, row 0 of the launch
  // picks token (0 * 7 + 1) % V = 1, so the zero row is really read: its scale is 1 / sqrt(kEps) =
  // 1000, finite, and the result stays 0.
  if (V > 1) std::fill(table.begin() + static_cast<std::ptrdiff_t>(H), table.begin() + 2 * H, 0);  // a zero row
  std::vector<std::uint32_t> tokens(rows);
  for (std::uint64_t r = 0; r < rows; ++r) tokens[r] = static_cast<std::uint32_t>((r * 7 + 1) % V);
  Launch l;
  l.bindings = {bytes_of(table), bytes_of(uniform(H, 0.5f, 1.5f, 4)), bytes_of(tokens), Bytes(rows * H * 4),
                Bytes(rows * H * 4), bytes_of(std::vector<std::uint32_t>{static_cast<std::uint32_t>(H), bits_of(kEps)})};
  // The flags mark the bindings that are compared with the reference, here the two copies of the
  // normalised rows.
  l.outputs = {false, false, false, true, true, false};
  // Thread counts are totals, not group counts: rows * 256 threads in groups of 256 make one group
  // per row. References that need the row count divide by the group size again.
  l.threads[0] = rows * 256;
  l.group_size[0] = 256;
  return l;
}

// Scales each token's row to unit root mean square, with kEps under the root, then multiplies by
// the per-channel weights. H comes from the size of the weight binding and not from the constants,
// so that binding must hold exactly one row.
void embed_reference(Launch& l) {
  const auto table = values_of<std::uint16_t>(l.bindings[0]);
  const auto norm = values_of<float>(l.bindings[1]);
  const auto tokens = values_of<std::uint32_t>(l.bindings[2]);
  const std::size_t H = norm.size();
  std::vector<float> x(tokens.size() * H);
  for (std::size_t r = 0; r < tokens.size(); ++r) {
    double squares = 0;
    for (std::size_t i = 0; i < H; ++i) squares += std::pow(double{widen_bf16(table[tokens[r] * H + i])}, 2);
    const double scale = 1 / std::sqrt(squares / static_cast<double>(H) + kEps);
    for (std::size_t i = 0; i < H; ++i) {
      x[r * H + i] = static_cast<float>(widen_bf16(table[tokens[r] * H + i]) * scale * norm[i]);
    }
  }
  // Both output bindings expect the same rows.
  l.bindings[3] = l.bindings[4] = bytes_of(x);
}

// --- br_copy: shape {count, threads} ---------------------------------------------------

Launch copy_launch(const Shape& s) {
  // The destination starts with values of its own, drawn from another seed, so that elements past
  // the copied range can be seen to keep them.
  Launch l;
  l.bindings = {bytes_of(uniform(s[0], -4, 4, 5)), bytes_of(uniform(s[0], -4, 4, 6)),
                bytes_of(std::vector<std::uint32_t>{static_cast<std::uint32_t>(s[0])})};
  l.outputs = {false, true, false};
  l.threads[0] = s[1];
  l.group_size[0] = 256;
  return l;
}

// The shorter of the count and the thread number decides how much is copied. For shape {1000, 700}
// the first 700 floats change and the last 300 of the destination must stay; for {0, 1} nothing
// changes although one thread runs.
void copy_reference(Launch& l) {
  const std::uint64_t n = std::min<std::uint64_t>(values_of<std::uint32_t>(l.bindings[2])[0], l.threads[0]);
  std::memcpy(l.bindings[1].data(), l.bindings[0].data(), n * 4);
}

// --- br_softcap: shape {table rows, V, outputs, cap x 100} --------------------------------

Launch softcap_launch(const Shape& s) {
  const std::uint64_t rows = s[0], V = s[1], outputs = s[2];
  std::vector<std::uint32_t> dests(outputs);
  for (std::uint64_t j = 0; j < outputs; ++j) dests[j] = static_cast<std::uint32_t>((rows - 1 - j * 2) % rows);
  Launch l;
  // The cap travels as hundredths in the integer Shape, so 3000 means 30 and 50 means 0.5. Logits
  // within 60 of zero therefore reach well into the flat part of tanh for each cap used in the
  // table.
  l.bindings = {bytes_of(uniform(rows * V, -60, 60, 7)), bytes_of(dests),
                bytes_of(std::vector<std::uint32_t>{static_cast<std::uint32_t>(V), bits_of(s[3] / 100.0f)})};
  l.outputs = {true, false, false};
  l.threads[0] = V;
  l.threads[1] = outputs;
  l.group_size[0] = 256;
  return l;
}

// Works in place on binding 0, which is input and output at once. Rows of the table that no
// destination names keep their logits and are compared as well.
void softcap_reference(Launch& l) {
  auto logits = values_of<float>(l.bindings[0]);
  const auto dests = values_of<std::uint32_t>(l.bindings[1]);
  const auto k = values_of<std::uint32_t>(l.bindings[2]);
  float cap;
  // The constants are 32-bit words, so a float among them is stored by its bits. Copying the bytes
  // back recovers it exactly, where a numeric conversion of the word would give a different value.
  std::memcpy(&cap, &k[1], 4);
  const std::size_t V = k[0];
  for (const std::uint32_t d : dests) {
    for (std::size_t i = 0; i < V; ++i) {
      float& x = logits[d * V + i];
      // The result stays within the cap on either side: with a cap of 30, a logit of 60 becomes 30
      // * tanh(2), about 28.9, while small logits hardly change.
      x = static_cast<float>(cap * std::tanh(static_cast<double>(x) / cap));
    }
  }
  l.bindings[0] = bytes_of(logits);
}

// --- br_dense: shape {outputs, inputs, rows, in_stride, out_stride, accumulate} ----------

Launch dense_launch(const Shape& s) {
  // The Shape itself becomes the constant block, so its order is the kernel's word order and an
  // entry can't be moved without changing dense_reference too. The output binding starts filled,
  // which gives accumulation something to add to and shows writes into the gap between out_stride
  // and the output width.
  const std::uint64_t O = s[0], I = s[1], rows = s[2], in_stride = s[3], out_stride = s[4];
  Launch l;
  l.bindings = {bytes_of(uniform(O * I, -0.05f, 0.05f, 8)), bytes_of(uniform(rows * in_stride, -2, 2, 9)),
                bytes_of(uniform(rows * out_stride, -1, 1, 10)),
                bytes_of(std::vector<std::uint32_t>(s.begin(), s.end()))};
  l.outputs = {false, false, true, false};
  // One group covers up to 8 outputs by 8 rows, both rounded up: 16 outputs and 9 rows give 2 by 2
  // groups, the second pair of which holds a single row.
  l.threads[0] = (O + 7) / 8 * 256;
  l.threads[1] = (rows + 7) / 8;
  l.group_size[0] = 256;
  return l;
}

// A plain matrix product with weights stored output by output. Rows are found by the strides in
// k[3] and k[4], so inputs may lie further apart than the k[1] values that are read.
void dense_reference(Launch& l) {
  const auto k = values_of<std::uint32_t>(l.bindings[3]);
  const auto w = values_of<float>(l.bindings[0]);
  const auto in = values_of<float>(l.bindings[1]);
  auto out = values_of<float>(l.bindings[2]);
  for (std::uint32_t r = 0; r < k[2]; ++r) {
    for (std::uint32_t o = 0; o < k[0]; ++o) {
      double sum = 0;
      for (std::uint32_t i = 0; i < k[1]; ++i) sum += double{w[o * k[1] + i]} * in[r * k[3] + i];
      float& y = out[r * k[4] + o];
      // Without accumulation the old output must not enter the sum, as the binding was filled with
      // random values beforehand.
      y = static_cast<float>((k[5] != 0 ? y : 0.0) + sum);
    }
  }
  l.bindings[2] = bytes_of(out);
}

// --- br_depth: shape {rows, H, blocks, queries, norms, gather} -----------------------------
// The pass holds rows + 3 rows; a gather view reads them backwards from the last.

Launch depth_launch(const Shape& s) {
  // R is the number of rows held per source and sets the distance between blocks (R * H floats),
  // while only `rows` of them are produced. Four blocks are always allocated, so a shape may ask
  // for 0 to 4.
  const std::uint64_t rows = s[0], H = s[1], blocks = s[2], queries = s[3], R = rows + 3;
  const bool norms = s[4] != 0, gather = s[5] != 0;
  const std::uint64_t slice = rows * H + 5;  // output slices apart by more than the rows
  Launch l;
  l.bindings.resize(9);
  l.bindings[0] = bytes_of(uniform(4 * R * H, -2, 2, 11));
  l.bindings[1] = bytes_of(uniform(R * H, -2, 2, 12));
  l.bindings[2] = bytes_of(uniform(queries * H, -0.3f, 0.3f, 13));
  l.bindings[3] = bytes_of(uniform(queries * slice, -9, 9, 14));
  const float eps = 1e-5f;
  l.bindings[4] = bytes_of(std::vector<std::uint32_t>{static_cast<std::uint32_t>(H), static_cast<std::uint32_t>(blocks),
                                                      static_cast<std::uint32_t>(queries),
                                                      static_cast<std::uint32_t>(R * H), static_cast<std::uint32_t>(H),
                                                      static_cast<std::uint32_t>(slice), bits_of(eps), norms ? 1u : 0u,
                                                      gather ? 1u : 0u});
  // Each query has its own norm weights in bindings 5 to 7, which limits normed shapes to three
  // queries. Without norms these bindings stay empty, and so does binding 8 without gather.
  for (std::uint64_t q = 0; q < 3 && norms; ++q) l.bindings[5 + q] = bytes_of(uniform(H, 0.5f, 1.5f, 15 + q));
  std::vector<std::uint32_t> g(rows);
  // With 5 rows R is 8 and the list is 7, 6, 5, 4, 3, so a kernel that ignored the list would read
  // different rows.
  for (std::uint64_t r = 0; r < rows; ++r) g[r] = static_cast<std::uint32_t>(R - 1 - r);
  if (gather) l.bindings[8] = bytes_of(g);
  l.outputs.assign(9, false);
  l.outputs[3] = true;
  l.threads[0] = rows * 256;
  l.group_size[0] = 256;
  return l;
}

// For each row and query, takes a softmax over the blocks and the current row and mixes the
// sources by it. The score uses the source divided by its root mean square, but the mix adds the
// sources as they are. With no blocks the current row is the sole source and gets weight 1.
void depth_reference(Launch& l) {
  const auto k = values_of<std::uint32_t>(l.bindings[4]);
  const std::size_t H = k[0], blocks = k[1], queries = k[2], RH = k[3], row_stride = k[4], slice = k[5];
  float eps_f;
  std::memcpy(&eps_f, &k[6], 4);
  const double eps = eps_f;
  const auto block = values_of<float>(l.bindings[0]);
  const auto current = values_of<float>(l.bindings[1]);
  const auto query = values_of<float>(l.bindings[2]);
  auto out = values_of<float>(l.bindings[3]);
  const auto gather = values_of<std::uint32_t>(l.bindings[8]);
  const std::size_t rows = l.threads[0] / 256;
  auto rms = [&](const float* v) {
    double sq = 0;
    for (std::size_t i = 0; i < H; ++i) sq += double{v[i]} * v[i];
    return 1 / std::sqrt(sq / static_cast<double>(H) + eps);
  };
  for (std::size_t r = 0; r < rows; ++r) {
    // The gathered index p applies to reading alone. Output rows are still written at r, so they
    // lie in launch order without holes.
    const std::size_t p = k[8] != 0 ? gather[r] : r;
    std::vector<const float*> src;
    for (std::size_t b = 0; b < blocks; ++b) src.push_back(block.data() + b * RH + p * H);
    // The current row goes last, after the blocks. Being in the list at all times, it keeps the
    // softmax from ever running over nothing.
    src.push_back(current.data() + p * H);
    for (std::size_t q = 0; q < queries; ++q) {
      std::vector<double> a;
      double top = -INFINITY, total = 0;
      for (const float* v : src) {
        double dot = 0;
        for (std::size_t i = 0; i < H; ++i) dot += double{query[q * H + i]} * v[i];
        a.push_back(dot * rms(v));
        top = std::max(top, a.back());
      }
      // Replaces each score by its exponential while adding it up. Subtracting the largest score
      // first keeps each exponent at or below 0, so nothing overflows and total is at least 1.
      for (double& x : a) total += x = std::exp(x - top);
      std::vector<double> mix(H, 0.0);
      for (std::size_t s = 0; s < src.size(); ++s) {
        for (std::size_t i = 0; i < H; ++i) mix[i] += a[s] / total * src[s][i];
      }
      double scale = 1;
      // The mix is normalised after the weighting, a second step separate from the one inside the
      // scores. An unnormed read leaves scale at 1 and writes the bare mix.
      if (k[7] != 0) {
        double sq = 0;
        for (double m : mix) sq += m * m;
        scale = 1 / std::sqrt(sq / static_cast<double>(H) + eps);
      }
      const auto norm = k[7] != 0 ? values_of<float>(l.bindings[5 + q]) : std::vector<float>(H, 1.0f);
      for (std::size_t i = 0; i < H; ++i) {
        // Output is grouped by query first and row second. Slices are 5 floats further apart than
        // the rows need, and those floats must keep their initial values.
        out[q * slice + r * row_stride + i] = static_cast<float>(mix[i] * scale * (k[7] != 0 ? norm[i] : 1.0f));
      }
    }
  }
  l.bindings[3] = bytes_of(out);
}

// --- br_norm: shape {rows, H, in stride, out stride, weighted, to 2, to 4} -----------------

Launch norm_launch(const Shape& s) {
  // The two output bindings, 2 and 4, are filled from different seeds and are both compared, so an
  // output that is switched off has to come back unchanged.
  const std::uint64_t rows = s[0], H = s[1], in_stride = s[2], out_stride = s[3];
  Launch l;
  l.bindings.resize(5);
  l.bindings[0] = bytes_of(uniform(rows * in_stride, -3, 3, 20));
  l.bindings[1] = bytes_of(uniform(H, 0.5f, 1.5f, 21));
  l.bindings[2] = bytes_of(uniform(rows * out_stride, -9, 9, 22));  // what is not written stays
  l.bindings[3] = bytes_of(std::vector<std::uint32_t>{static_cast<std::uint32_t>(H), static_cast<std::uint32_t>(in_stride),
                                                      static_cast<std::uint32_t>(out_stride), bits_of(kEps),
                                                      static_cast<std::uint32_t>(s[4]), static_cast<std::uint32_t>(s[5]),
                                                      static_cast<std::uint32_t>(s[6])});
  l.bindings[4] = bytes_of(uniform(rows * out_stride, -9, 9, 23));
  l.outputs = {false, false, true, false, true};
  l.threads[0] = rows * 256;
  l.group_size[0] = 256;
  return l;
}

// Computes the same normalised rows for each output that is switched on: k[5] controls binding 2
// and k[6] binding 4. For shape {9, 64, 80, 70, 0, 1, 1} each input row has 16 unread floats
// behind it and each output row 6 untouched ones.
void norm_reference(Launch& l) {
  const auto k = values_of<std::uint32_t>(l.bindings[3]);
  const std::size_t H = k[0], rows = l.threads[0] / 256;
  const auto x = values_of<float>(l.bindings[0]);
  const auto w = values_of<float>(l.bindings[1]);
  for (unsigned target : {2u, 4u}) {
    if (k[target == 2 ? 5 : 6] == 0) continue;
    auto out = values_of<float>(l.bindings[target]);
    for (std::size_t r = 0; r < rows; ++r) {
      double squares = 0;
      for (std::size_t i = 0; i < H; ++i) squares += std::pow(double{x[r * k[1] + i]}, 2);
      // kEps is also what norm_launch puts in the constants; the two must agree or rows with small
      // values would drift apart.
      const double scale = 1 / std::sqrt(squares / static_cast<double>(H) + kEps);
      for (std::size_t i = 0; i < H; ++i) {
        out[r * k[2] + i] = static_cast<float>(x[r * k[1] + i] * scale * (k[4] != 0 ? w[i] : 1.0f));
      }
    }
    l.bindings[target] = bytes_of(out);
  }
}

// --- br_qprep / br_profile: shape {rows, A, D, d_rel, X, log scaling, q threshold x 100,
// r threshold x 100}. Head 0's vectors are small, so the clip leaves them; positions run
// from below the log-scaling floor (16) to far past it.

constexpr float kAlpha = 0.25f, kFloor = 16;

// One builder serves both br_qprep and br_profile, with the buffers of both bound. Thresholds come
// in hundredths, and 0 turns a clip off.
Launch qprep_launch(const Shape& s) {
  const std::uint64_t rows = s[0], A = s[1], D = s[2], rel = s[3], X = s[4];
  auto q = uniform(rows * A * D, -2, 2, 30);
  auto r = uniform(rows * A * rel, -2, 2, 31);
  for (std::uint64_t row = 0; row < rows; ++row) {
    // Scaling by 0.01 leaves components of at most 0.02. Even with 128 of them the length is at
    // most 0.02 * sqrt(128), about 0.23, far below the smallest q threshold in use, 3 or 2 for the
    // small shapes.
    for (std::uint64_t i = 0; i < D; ++i) q[row * A * D + i] *= 0.01f;
    for (std::uint64_t i = 0; i < rel; ++i) r[row * A * rel + i] *= 0.01f;
  }
  std::vector<std::uint32_t> positions(rows);
  // The squares spread positions quickly: 0, 37, 148, 333 and so on. Row 0 stays below the floor
  // and row 1 is already above it.
  for (std::uint64_t row = 0; row < rows; ++row) positions[row] = static_cast<std::uint32_t>(row * row * 37);
  Launch l;
  l.bindings = {bytes_of(q),
                bytes_of(r),
                bytes_of(uniform(A, 0.5f, 2, 32)),
                bytes_of(uniform(A, 0.5f, 2, 33)),
                bytes_of(uniform(rel * X, -1, 1, 34)),
                bytes_of(uniform(rows * A * D, -9, 9, 35)),
                bytes_of(uniform(rows * A * X, -9, 9, 36)),
                bytes_of(positions),
                bytes_of(std::vector<std::uint32_t>{
                    static_cast<std::uint32_t>(A), static_cast<std::uint32_t>(D), static_cast<std::uint32_t>(rel),
                    static_cast<std::uint32_t>(X), bits_of(s[6] / 100.0f), bits_of(s[7] / 100.0f),
                    static_cast<std::uint32_t>(s[5]), bits_of(kAlpha), bits_of(kFloor)})};
  // Both outputs are compared whichever kernel runs. The reference fills one of them, so the other
  // has to keep its random contents, and a kernel that writes to the wrong buffer is caught.
  l.outputs = {false, false, false, false, false, true, true, false, false};
  l.threads[0] = rows * 128;
  l.group_size[0] = 128;
  l.threads[1] = A;
  return l;
}

// The clip factor of an n-vector against threshold t (t <= 0: none).
double clip_of(const float* v, std::size_t n, double t) {
  // A vector longer than t is shortened to length t: length 4 with t = 2 gives 0.5. The division
  // is reached only when the length exceeds a positive t, so a zero vector can't divide by zero.
  double squares = 0;
  for (std::size_t i = 0; i < n; ++i) squares += double{v[i]} * v[i];
  return t > 0 && std::sqrt(squares) > t ? t / std::sqrt(squares) : 1.0;
}

// Which output the reference fills: 5 (q heads) for br_qprep, 6 (profiles) for br_profile.
void qprep_reference(Launch& l, unsigned target) {
  const auto k = values_of<std::uint32_t>(l.bindings[8]);
  const std::size_t A = k[0], D = k[1], rel = k[2], X = k[3], rows = l.threads[0] / 128;
  float qt, rt;
  std::memcpy(&qt, &k[4], 4);
  std::memcpy(&rt, &k[5], 4);
  const auto q = values_of<float>(l.bindings[0]);
  const auto r = values_of<float>(l.bindings[1]);
  const auto qs = values_of<float>(l.bindings[2]);
  const auto rs = values_of<float>(l.bindings[3]);
  const auto proj = values_of<float>(l.bindings[4]);
  const auto pos = values_of<std::uint32_t>(l.bindings[7]);
  auto out = values_of<float>(l.bindings[target]);
  for (std::size_t row = 0; row < rows; ++row) {
    // Positions count from 0, so n is the number of tokens up to and including this one. Position
    // 37 gives n = 38 and s = 1 + 0.25 * ln(38 / 16), about 1.22; at n = 16 or less s is exactly
    // 1, so the scale is continuous at the floor.
    const double n = pos[row] + 1.0;
    const double s = k[6] != 0 && n > kFloor ? 1 + kAlpha * std::log(n / kFloor) : 1.0;
    for (std::size_t h = 0; h < A; ++h) {
      if (target == 5) {
        const float* v = q.data() + (row * A + h) * D;
        // The log scale belongs to the q heads alone; the r branch below uses the clip and the
        // per-head scale without it.
        const double f = clip_of(v, D, qt) * qs[h] * s;
        for (std::size_t i = 0; i < D; ++i) out[(row * A + h) * D + i] = static_cast<float>(v[i] * f);
      } else {
        const float* v = r.data() + (row * A + h) * rel;
        const double f = clip_of(v, rel, rt) * rs[h];
        for (std::size_t x = 0; x < X; ++x) {
          double sum = 0;
          // The projection is stored with one row of X values per r component, so the sum over j
          // steps through it by X.
          for (std::size_t j = 0; j < rel; ++j) sum += v[j] * f * proj[j * X + x];
          out[(row * A + h) * X + x] = static_cast<float>(sum);
        }
      }
    }
  }
  l.bindings[target] = bytes_of(out);
}

// --- br_kv: shape {Kh, D, dynamic, ring, cache length, key threshold x 100} -------------
// Six rows: slot 0's segment at positions 1..4, then slot 1's at 6 and 7, whose first
// row must take its earlier inputs from slot 1's kept rows, not from the row before it.
// The state holds two visits; this is visit 1.

constexpr std::uint64_t kKvRows = 6;

// Widths are padded on purpose: rows by 3 floats, dynamic taps by 2 per row and each visit's state
// by 10. A kernel that used the packed width in place of the stride would read wrong values. The
// state binding holds 2 slots by 2 visits by `part` floats.
Launch kv_launch(const Shape& s) {
  const std::uint64_t Kh = s[0], D = s[1], len = s[4], KV = Kh * D, stride = KV + 3, taps = 4 * Kh + 2;
  const std::uint64_t part = 6 * KV + 10;  // one visit's state
  std::vector<std::uint16_t> cache(2 * len * KV);
  const auto fill = uniform(cache.size(), -1, 1, 41);
  for (std::size_t i = 0; i < cache.size(); ++i) cache[i] = to_half(fill[i]);
  Launch l;
  l.bindings.resize(14);
  l.bindings[0] = bytes_of(uniform(kKvRows * stride, -2, 2, 42));
  l.bindings[1] = bytes_of(uniform(kKvRows * stride, -2, 2, 43));
  l.bindings[2] = bytes_of(uniform(KV * 4, -1, 1, 44));
  l.bindings[3] = bytes_of(uniform(KV * 4, -1, 1, 45));
  l.bindings[4] = bytes_of(uniform(kKvRows * taps, -1, 1, 46));
  l.bindings[5] = bytes_of(uniform(kKvRows * taps, -1, 1, 47));
  l.bindings[6] = bytes_of(uniform(2 * 2 * part, -2, 2, 48));
  // Both caches start from the same half-precision contents. Six rows are written, and the other
  // entries must come back unchanged.
  l.bindings[7] = l.bindings[8] = bytes_of(cache);
  l.bindings[9] = bytes_of(std::vector<std::uint32_t>{0, 0, 0, 0, 1, 1});
  l.bindings[10] = bytes_of(std::vector<std::uint32_t>{1, 2, 3, 4, 6, 7});
  l.bindings[11] = bytes_of(std::vector<std::uint32_t>{0, 1, 2, 3, 0, 1});
  const auto u = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
  // Here a[3] is the distance between slots (two visits) and a[4] the offset of visit 1 inside a
  // slot, so kept rows start at slot * a[3] + a[4]. Keys take the first 3 * KV floats from there
  // and values the next 3 * KV.
  l.bindings[12] = bytes_of(std::vector<std::uint32_t>{u(stride), u(stride), u(s[2]), u(2 * part), u(part), 0, 0, 0,
                                                       u(KV), u(taps)});
  l.bindings[13] = bytes_of(std::vector<std::uint32_t>{u(Kh), u(D), u(len), u(s[3]), bits_of(s[5] / 100.0f),
                                                       bits_of(kEps)});
  l.threads[0] = kKvRows * 128;
  l.group_size[0] = 128;
  // The second dimension has two entries per head, for Kh key heads and Kh value heads. The output
  // flags are not set here, because the test compares the caches itself.
  l.threads[1] = 2 * Kh;
  return l;
}

// The expected caches (7 and 8) as floats.
std::vector<std::vector<float>> kv_reference(const Launch& l) {
  const auto a = values_of<std::uint32_t>(l.bindings[12]);
  const auto b = values_of<std::uint32_t>(l.bindings[13]);
  const std::size_t stride = a[0], KV = a[8], taps = a[9], Kh = b[0], D = b[1], len = b[2];
  float threshold;
  std::memcpy(&threshold, &b[4], 4);
  const auto state = values_of<float>(l.bindings[6]);
  const auto slots = values_of<std::uint32_t>(l.bindings[9]);
  const auto pos = values_of<std::uint32_t>(l.bindings[10]);
  const auto seg = values_of<std::uint32_t>(l.bindings[11]);
  std::vector<std::vector<float>> caches;
  for (unsigned t = 0; t < 2; ++t) {
    const auto in = values_of<float>(l.bindings[t]);
    // Dynamic taps have 4 weights per row and head, shared by the head's channels; static taps
    // have 4 weights per channel, shared by the rows. The two kinds sit in different bindings, and
    // the flag in a[2] must pick both the binding and the index below.
    const auto w = values_of<float>(l.bindings[a[2] != 0 ? 4 + t : 2 + t]);
    std::vector<float> cache;
    for (const std::uint16_t h : values_of<std::uint16_t>(l.bindings[7 + t])) cache.push_back(widen_half(h));
    for (std::size_t p = 0; p < kKvRows; ++p) {
      for (std::size_t h = 0; h < Kh; ++h) {
        std::vector<double> y(D, 0.0);
        double squares = 0;
        for (std::size_t d = 0; d < D; ++d) {
          const std::size_t ch = h * D + d;
          for (std::size_t j = 0; j < 4; ++j) {  // tap j reads 3 - j rows back
            const std::ptrdiff_t back = 3 - static_cast<std::ptrdiff_t>(j), i = seg[p];
            // An input that lies inside the segment comes from the pass, an earlier one from the
            // slot's kept rows, oldest first. Row 4 starts slot 1 (i = 0): one row back is kept
            // row 3 - 1 = 2 and three back is kept row 0. Row 5 (i = 1) reads row 4 for one back,
            // and kept rows 2 and 1 for two and three back.
            const double x = back <= i ? in[(p - back) * stride + ch]
                                       : state[slots[p] * a[3] + a[4] + t * 3 * KV + (3 - (back - i)) * KV + ch];
            y[d] += (a[2] != 0 ? w[p * taps + 4 * h + j] : w[ch * 4 + j]) * x;
          }
          squares += y[d] * y[d];
        }
        // Keys (t = 0) are clipped and values are not. The minimum with 1 means a head is
        // shortened but never lengthened, and kEps under the root keeps an all-zero head from
        // dividing by zero.
        const double f = t == 0 && threshold > 0 ? std::min(1.0, threshold / std::sqrt(squares + kEps)) : 1.0;
        // In a ring of 4, positions 1, 2, 3, 4 land at 1, 2, 3, 0 and slot 1's 6 and 7 at 2 and 3.
        // A plain cache uses the position as it is, so positions there must stay below len.
        const std::size_t index = b[3] != 0 ? pos[p] % len : pos[p];
        for (std::size_t d = 0; d < D; ++d) cache[(slots[p] * len + index) * KV + h * D + d] = static_cast<float>(y[d] * f);
      }
    }
    caches.push_back(cache);
  }
  return caches;
}

TEST(BrenlowKernels, KeyValueConvolutionFillsTheCachesAtEachRowsPosition) {
  // Local (static taps, a ring of 4 that position 4 wraps), global (dynamic taps, a
  // plain cache of 8) with the key clip biting, and the model's head width.
  const Shape shapes[] = {{2, 8, 0, 1, 4, 0}, {2, 8, 1, 0, 8, 150}, {1, 128, 1, 1, 5, 400}, {3, 4, 0, 0, 8, 50}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << "Kh " << s[0] << " D " << s[1] << " dynamic " << s[2] << " ring " << s[3]);
    const auto want = kv_reference(kv_launch(s));
    std::vector<std::uint8_t> first[2];
    // The single-part run has to come first: it stores the caches that the runs with 3 and 8 parts
    // are compared with bit for bit.
    for (const std::uint32_t parts : {1u, 3u, 8u}) {
      // The kernel writes into the launch's own caches, so each run needs newly built ones;
      // otherwise a later run could pass on entries left by an earlier one.
      Launch l = kv_launch(s);
      std::string error;
      ASSERT_TRUE(testing::run_kernel(kelvo_k_br_kv, l, parts, &error)) << error;
      for (unsigned t = 0; t < 2; ++t) {
        const auto got = values_of<std::uint16_t>(l.bindings[7 + t]);
        for (std::size_t i = 0; i < got.size(); ++i) {
          // The tolerance leaves room for the rounding to half precision, whose relative error is
          // up to 2^-11, about 0.0005. The added 1 keeps the bound from shrinking to nothing for
          // values near zero.
          ASSERT_NEAR(widen_half(got[i]), want[t][i], 1e-3 * (1 + std::fabs(want[t][i]))) << "cache " << t << " at " << i;
        }
        if (parts == 1) first[t] = l.bindings[7 + t];
        EXPECT_TRUE(l.bindings[7 + t] == first[t]) << "the bits depend on the part count";
      }
    }
  }
}

TEST(BrenlowKernels, KeyValueConvolutionRefusesRowsOutsideItsTables) {
  struct Fault {
    const char* what;
    std::function<void(Launch&)> make;
    std::string message;
  };
  // Each case breaks one table of a launch that is otherwise valid. The plain cache has 8 entries,
  // so 7 is the last position and 8 is the first refused. A row-in-segment of 1 at row 0 would
  // make the convolution read a row before the pass. Slot 2 lies past the two slots held.
  const Fault faults[] = {
      {"position past a plain cache",
       [](Launch& l) { l.bindings[10] = bytes_of(std::vector<std::uint32_t>{1, 2, 3, 4, 6, 8}); },
       "br_kv: a position past the cache"},
      {"row-in-segment before the pass",
       [](Launch& l) { l.bindings[11] = bytes_of(std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}); },
       "br_kv: a row-in-segment past its row"},
      {"slot past the caches",
       [](Launch& l) { l.bindings[9] = bytes_of(std::vector<std::uint32_t>{0, 0, 0, 0, 2, 2}); },
       "br_kv: buffer 6"},
      {"head width that is not KV", [](Launch& l) {
         // With 2 heads a width of 9 makes 18 channels, while the other constant block still says
         // 16.
         auto b = values_of<std::uint32_t>(l.bindings[13]);
         b[1] = 9;
         l.bindings[13] = bytes_of(b);
       },
       "br_kv: a width, stride or cache length out of range"},
  };
  for (const Fault& f : faults) {
    Launch l = kv_launch({2, 8, 1, 0, 8, 150});
    f.make(l);
    std::string error;
    EXPECT_FALSE(testing::run_kernel(kelvo_k_br_kv, l, 1, &error)) << f.what;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the message may go on with details.
    EXPECT_EQ(error.rfind(f.message, 0), 0u) << f.what << ": " << error;
  }
}

// --- br_attn / br_attn_mm: shape {rows, A, Kh, D, X, window, len, ring, tiled} ----------
// The first half of the rows is slot 1's segment from position 20, the rest slot 0's
// from position 3; with `tiled` the segments are cut into 16-row tiles.

Launch attn_launch(const Shape& s) {
  // A launch of 5 rows has n1 = 2: rows 0 and 1 are slot 1 at positions 20 and 21, rows 2 to 4 are
  // slot 0 at 3 to 5. Having the slots in reverse order shows a kernel that takes the segment
  // number for the slot.
  const std::uint64_t N = s[0], A = s[1], Kh = s[2], D = s[3], X = s[4], len = s[6], n1 = N / 2;
  std::vector<std::uint32_t> slots(N), positions(N), tiles;
  for (std::uint64_t r = 0; r < N; ++r) {
    slots[r] = r < n1 ? 1 : 0;
    positions[r] = static_cast<std::uint32_t>(r < n1 ? 20 + r : 3 + r - n1);
  }
  for (const auto& [first, count] : {std::pair<std::uint64_t, std::uint64_t>{0, n1}, {n1, N - n1}}) {
    // A tile is {first row, row count, slot, first position}. It never crosses a segment, so its
    // rows share a slot and have consecutive positions. For 40 rows the tiles are {0, 16}, {16,
    // 4}, {20, 16} and {36, 4} in the first two words.
    for (std::uint64_t t = 0; t < count; t += 16) {
      tiles.insert(tiles.end(), {static_cast<std::uint32_t>(first + t), static_cast<std::uint32_t>(std::min<std::uint64_t>(16, count - t)),
                                 slots[first + t], positions[first + t]});
    }
  }
  std::vector<std::uint16_t> k(2 * len * Kh * D), v(k.size());
  const auto kf = uniform(k.size(), -1, 1, 50), vf = uniform(v.size(), -2, 2, 51);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = to_half(kf[i]), v[i] = to_half(vf[i]);
  const auto u = [](std::uint64_t x) { return static_cast<std::uint32_t>(x); };
  Launch l;
  l.bindings = {bytes_of(uniform(N * A * D, -1, 1, 52)), bytes_of(uniform(N * A * X, -1, 1, 53)),
                bytes_of(uniform(N * A, -2, 2, 54)), bytes_of(uniform(N * A * D, -3, 3, 55)), bytes_of(k), bytes_of(v),
                bytes_of(slots), bytes_of(positions), bytes_of(uniform(N * A * D, -9, 9, 56)),
                bytes_of(std::vector<std::uint32_t>{u(A), u(Kh), u(X), u(s[5]), u(len), u(s[7]),
                                                    bits_of(1 / std::sqrt(static_cast<float>(D))), u(A * D)})};
  // The tile list becomes binding 10 and is present for the tiled kernel alone; the first ten
  // bindings are the same for both, which is what lets them share one reference.
  if (s[8] != 0) l.bindings.push_back(bytes_of(tiles));
  l.outputs.assign(l.bindings.size(), false);
  l.outputs[8] = true;
  // The tiled kernel gets one group per tile, the row kernel one per row.
  l.threads[0] = (s[8] != 0 ? tiles.size() / 4 : N) * 256;
  l.group_size[0] = 256;
  l.threads[1] = Kh;
  return l;
}

// Attends from each row to the cached positions up to and including its own, with a sink logit
// beside them, and gates the result. It works from the per-row slots and positions and ignores the
// tiles, so both kernels are held to the same answer.
void attn_reference(Launch& l) {
  const auto k = values_of<std::uint32_t>(l.bindings[9]);
  const std::size_t A = k[0], Kh = k[1], X = k[2], window = k[3], len = k[4], AD = k[7], D = AD / A;
  float scale;
  std::memcpy(&scale, &k[6], 4);
  const auto q = values_of<float>(l.bindings[0]);
  const auto prof = values_of<float>(l.bindings[1]);
  const auto sink = values_of<float>(l.bindings[2]);
  const auto gate = values_of<float>(l.bindings[3]);
  const auto kc = values_of<std::uint16_t>(l.bindings[4]);
  const auto vc = values_of<std::uint16_t>(l.bindings[5]);
  const auto slots = values_of<std::uint32_t>(l.bindings[6]);
  const auto pos = values_of<std::uint32_t>(l.bindings[7]);
  auto out = values_of<float>(l.bindings[8]);
  for (std::size_t p = 0; p < slots.size(); ++p) {
    const std::ptrdiff_t t = pos[p];
    // With a window of 4, position 20 sees 17 to 20. Near the start the range is cut at 0, so
    // position 3 with a window of 8 sees 0 to 3. A window of 0 means the whole past.
    const std::ptrdiff_t first = window > 0 ? std::max<std::ptrdiff_t>(0, t - static_cast<std::ptrdiff_t>(window) + 1) : 0;
    for (std::size_t h = 0; h < A; ++h) {
      // Query heads share key heads in consecutive groups: with 6 query and 2 key heads, 0 to 2
      // use key head 0 and 3 to 5 use key head 1. A must therefore be a multiple of Kh.
      const std::size_t kh = h / (A / Kh);
      std::vector<double> logit;
      for (std::ptrdiff_t u = first; u <= t; ++u) {
        const std::size_t at = (slots[p] * len + (k[5] != 0 ? u % len : u)) * Kh * D + kh * D;
        double dot = 0;
        for (std::size_t d = 0; d < D; ++d) dot += q[p * AD + h * D + d] * double{widen_half(kc[at + d])};
        // The profile adds a bias by distance t - u, and distances past its end take its last
        // entry. With X = 0 there is no profile, and the test on X also keeps X - 1 from wrapping
        // around.
        logit.push_back(scale * dot + (X > 0 ? prof[(p * A + h) * X + std::min<std::size_t>(t - u, X - 1)] : 0.0));
      }
      double top = sink[p * A + h], total = 0;
      for (double x : logit) top = std::max(top, x);
      // The sink takes part in the normalisation but has no value vector, so the weights of the
      // real positions add up to less than 1. Starting `top` from the sink keeps the exponents at
      // or below 0 even when the sink is the largest logit.
      total = std::exp(sink[p * A + h] - top);
      for (double& x : logit) total += x = std::exp(x - top);
      for (std::size_t d = 0; d < D; ++d) {
        double acc = 0;
        for (std::ptrdiff_t u = first; u <= t; ++u) {
          const std::size_t at = (slots[p] * len + (k[5] != 0 ? u % len : u)) * Kh * D + kh * D;
          acc += logit[u - first] * widen_half(vc[at + d]);
        }
        // The gate is a separate sigmoid for each output channel, applied after the attention: a
        // gate of 0 halves the value.
        out[p * AD + h * D + d] = static_cast<float>(acc / total / (1 + std::exp(-double{gate[p * AD + h * D + d]})));
      }
    }
  }
  l.bindings[8] = bytes_of(out);
}

// Local (window 4 in a ring of 12 that slot 1's positions wrap, three query heads per
// key head), global with a profile shorter than the distances and without one.
const std::vector<Shape> kAttnShapes = {{5, 6, 2, 8, 4, 4, 12, 1}, {7, 3, 1, 16, 8, 0, 64, 0},
                                        {4, 3, 1, 8, 0, 0, 32, 0}, {40, 6, 2, 8, 4, 8, 24, 1},
                                        {33, 3, 1, 128, 16, 0, 80, 0}};

// Takes the list by value, so the shared table of shapes stays as it is. attn_launch reads the
// flag as its ninth entry, and shapes without it must not be passed there.
std::vector<Shape> with_flag(std::vector<Shape> shapes, std::uint64_t flag) {
  for (Shape& s : shapes) s.push_back(flag);
  return shapes;
}

TEST(BrenlowKernels, TiledAttentionGivesTheBitsOfTheRowKernel) {
  for (const Shape& s : kAttnShapes) {
    Shape tiled = s;
    tiled.push_back(1);
    Shape rows = s;
    rows.push_back(0);
    Launch a = attn_launch(rows), b = attn_launch(tiled);
    std::string error;
    // The part counts differ as well as the kernels, so equal bits mean that neither the tiling
    // nor the split into parts shows in the result.
    ASSERT_TRUE(testing::run_kernel(kelvo_k_br_attn, a, 3, &error)) << error;
    ASSERT_TRUE(testing::run_kernel(kelvo_k_br_attn_mm, b, 2, &error)) << error;
    EXPECT_TRUE(a.bindings[8] == b.bindings[8]) << "rows " << s[0];
  }
  // Four rows put slot 1 at positions 20 and 21, and a cache of 21 entries ends at position 20.
  Launch past = attn_launch({4, 3, 1, 8, 0, 0, 21, 0, 0});  // slot 1 reaches position 21
  std::string error;
  EXPECT_FALSE(testing::run_kernel(kelvo_k_br_attn, past, 1, &error));
  EXPECT_EQ(error, "br_attn: a position past the cache");
  // In a ring of 12, a window of 13 would need a position whose entry has already been replaced by
  // the newest one.
  Launch narrow = attn_launch({4, 3, 1, 8, 0, 13, 12, 1, 0});  // a window wider than the ring
  EXPECT_FALSE(testing::run_kernel(kelvo_k_br_attn, narrow, 1, &error));
  EXPECT_EQ(error, "br_attn: a head count, window or cache length out of range");
}

// --- Short convolutions over segments -------------------------------------------------
// Three segments: slot 2 with one row, slot 0 with five, slot 1 with two; the state
// holds three slots of two visits, and this is visit 1. The references read each
// slot's sequence as its three kept rows followed by the segment's rows.

struct SegRow {
  // `first` is the segment's first row in the pass and `count` the number of rows.
  std::uint32_t slot, first, count;
};
constexpr SegRow kSegs[] = {{2, 0, 1}, {0, 1, 5}, {1, 6, 2}};
// Must equal the sum of the counts in kSegs (1 + 5 + 2), since the segments cover the pass without
// gaps and the buffers are sized by it.
constexpr std::uint64_t kSegRows = 8;

// A slot's sequence for channel ch: kept rows (at `kept`, `width` apart) then inputs.
std::vector<double> sequence_of(const float* kept, std::size_t width, const float* in, std::size_t stride,
                                const SegRow& seg, std::size_t ch) {
  // The result has 3 + count entries, oldest first, so row i of the segment sits at index i + 3
  // and always has three entries before it.
  std::vector<double> seq;
  for (std::size_t m = 0; m < 3; ++m) seq.push_back(kept[m * width + ch]);
  for (std::size_t r = seg.first; r < seg.first + seg.count; ++r) seq.push_back(in[r * stride + ch]);
  return seq;
}

// br_conv_res: shape {C, in stride, accumulate, slice is the output, fresh}.
Launch conv_res_launch(const Shape& s) {
  // Each visit has 3 * C floats of kept rows and 7 spare ones. The offset in the constants is one
  // visit plus 5, so visit 1's rows begin 5 floats into its part and still end 2 floats before the
  // part does.
  const std::uint64_t C = s[0], stride = s[1], state = 3 * 2 * (3 * C + 7);
  std::vector<std::uint32_t> slots, in_segment;
  // Expands the segments into per-row tables: slots 2, 0, 0, 0, 0, 0, 1, 1 and rows in segment 0,
  // 0, 1, 2, 3, 4, 0, 1.
  for (const SegRow& g : kSegs) {
    for (std::uint32_t i = 0; i < g.count; ++i) slots.push_back(g.slot), in_segment.push_back(i);
  }
  const auto u = [](std::uint64_t x) { return static_cast<std::uint32_t>(x); };
  Launch l;
  l.bindings = {bytes_of(uniform(kSegRows * stride, -2, 2, 60)), bytes_of(uniform(C * 4, -1, 1, 61)),
                bytes_of(uniform(state, -2, 2, 62)), bytes_of(uniform(kSegRows * C, -3, 3, 63)),
                bytes_of(uniform(kSegRows * C, -9, 9, 64)), bytes_of(uniform(kSegRows * C, -3, 3, 65)),
                bytes_of(slots), bytes_of(in_segment),
                bytes_of(std::vector<std::uint32_t>{u(C), u(stride), 0, u(2 * (3 * C + 7)), u(3 * C + 7 + 5), u(s[2]),
                                                    u(s[3]), u(s[4]), u(C), 0})};
  l.outputs = {false, false, false, false, true, true, false, false, false};
  l.threads[0] = C;
  l.group_size[0] = 256;
  l.threads[1] = kSegRows;
  return l;
}

// Convolves each channel over its slot's sequence and writes base plus result to binding 4.
// Binding 5 has three possible outcomes, chosen by the flags: replaced, added to, or left alone.
void conv_res_reference(Launch& l) {
  const auto k = values_of<std::uint32_t>(l.bindings[8]);
  const std::size_t C = k[0], stride = k[1];
  const auto in = values_of<float>(l.bindings[0]);
  const auto taps = values_of<float>(l.bindings[1]);
  const auto state = values_of<float>(l.bindings[2]);
  const auto base = values_of<float>(l.bindings[3]);
  auto out = values_of<float>(l.bindings[4]);
  auto slice = values_of<float>(l.bindings[5]);
  for (const SegRow& g : kSegs) {
    for (std::size_t ch = 0; ch < C; ++ch) {
      const auto seq = sequence_of(state.data() + g.slot * k[3] + k[4], C, in.data(), stride, g, ch);
      for (std::size_t i = 0; i < g.count; ++i) {
        double y = 0;
        for (std::size_t j = 0; j < 4; ++j) y += taps[ch * 4 + j] * seq[i + j];  // seq[i + 3] is the row
        const std::size_t at = (g.first + i) * C + ch;
        out[at] = static_cast<float>(base[at] + y);
        // A fresh slice is overwritten, so its old contents must not count. Otherwise the result
        // is added only if accumulation is on and the slice is not the output; for shape {16, 20,
        // 1, 1, 0} binding 5 must come back unchanged.
        if (k[7] != 0) slice[at] = static_cast<float>(y);
        if (k[7] == 0 && k[5] != 0 && k[6] == 0) slice[at] = static_cast<float>(slice[at] + y);
      }
    }
  }
  l.bindings[4] = bytes_of(out);
  l.bindings[5] = bytes_of(slice);
}

// br_conv_state: shape {KV, H, KV stride, H stride}.
Launch conv_state_launch(const Shape& s) {
  // A visit keeps three rows of four inputs, two of width KV and two of width H, which makes 6 *
  // (KV + H) floats, plus 3 spare ones that keep the distance between visits from equalling the
  // packed size.
  const std::uint64_t KV = s[0], H = s[1], part = 6 * (KV + H) + 3;
  std::vector<std::uint32_t> segs;
  for (const SegRow& g : kSegs) segs.insert(segs.end(), {g.slot, g.first, g.count, 40});
  const auto u = [](std::uint64_t x) { return static_cast<std::uint32_t>(x); };
  Launch l;
  l.bindings = {bytes_of(uniform(kSegRows * s[2], -2, 2, 70)), bytes_of(uniform(kSegRows * s[2], -2, 2, 71)),
                bytes_of(uniform(kSegRows * s[3], -2, 2, 72)), bytes_of(uniform(kSegRows * s[3], -2, 2, 73)),
                bytes_of(uniform(3 * 2 * part, -9, 9, 74)),   bytes_of(segs),
                bytes_of(std::vector<std::uint32_t>{u(KV), u(H), u(2 * part), u(part), u(s[2]), u(s[3])})};
  l.outputs = {false, false, false, false, true, false, false};
  // One thread per kept channel over the four inputs, and one row of threads per segment, so the
  // second count has to follow the segment table.
  l.threads[0] = 2 * (KV + H);
  l.group_size[0] = 256;
  l.threads[1] = std::size(kSegs);
  return l;
}

void conv_state_reference(Launch& l) {
  const auto k = values_of<std::uint32_t>(l.bindings[6]);
  const std::size_t KV = k[0], H = k[1];
  auto state = values_of<float>(l.bindings[4]);
  // Order within a visit: two blocks of 3 * KV floats, then two of 3 * H. The index t is also the
  // binding number of the input that feeds the block.
  const std::size_t width[4] = {KV, KV, H, H}, offset[4] = {0, 3 * KV, 6 * KV, 6 * KV + 3 * H},
                    stride[4] = {k[4], k[4], k[5], k[5]};
  for (const SegRow& g : kSegs) {
    for (unsigned t = 0; t < 4; ++t) {
      const auto in = values_of<float>(l.bindings[t]);
      float* kept = state.data() + g.slot * k[2] + k[3] + offset[t];
      for (std::size_t ch = 0; ch < width[t]; ++ch) {
        const auto seq = sequence_of(kept, width[t], in.data(), stride[t], g, ch);
        // Keeps the last three entries of the sequence. Slot 2 gets one new row, so its two newest
        // kept rows move up and the new row goes last; slot 0 gets five, so nothing old remains.
        // `seq` is a copy, so overwriting the kept rows here doesn't disturb the values still to
        // be read.
        for (std::size_t m = 0; m < 3; ++m) kept[m * width[t] + ch] = static_cast<float>(seq[seq.size() - 3 + m]);
      }
    }
  }
  l.bindings[4] = bytes_of(state);
}

TEST(BrenlowKernels, ConvolutionStateRefusesBadSegments) {
  struct Fault {
    const char* what;
    std::vector<std::uint32_t> segs;
    std::string message;
  };
  // The inputs have 8 rows, so 3 rows from row 6 run one past the end, and the state holds slots 0
  // to 2. Two segments of one slot would both write the same kept rows.
  const Fault faults[] = {
      {"two of one slot", {0, 0, 1, 0, 0, 1, 5, 0}, "br_conv_state: a slot in two segments"},
      {"an empty segment", {0, 0, 0, 0}, "br_conv_state: a segment out of range"},
      {"rows past the inputs", {0, 6, 3, 0}, "br_conv_state: buffer 0"},
      {"a slot past the state", {3, 0, 1, 0}, "br_conv_state: buffer 4"},
  };
  for (const Fault& f : faults) {
    Launch l = conv_state_launch({8, 16, 8, 16});
    l.bindings[5] = bytes_of(f.segs);
    // Keeps the thread count in step with the replaced table, so that the refusal comes from the
    // segments themselves and not from a wrong count.
    l.threads[1] = f.segs.size() / 4;
    std::string error;
    EXPECT_FALSE(testing::run_kernel(kelvo_k_br_conv_state, l, 1, &error)) << f.what;
    EXPECT_EQ(error.rfind(f.message, 0), 0u) << f.what << ": " << error;
  }
}

// --- NVFP4 rows ---------------------------------------------------------------------
// The reference decodes every code from the format's definition and picks the
// nearest (ties to the even code) in float64.

// br_xquant: shape {rows, H}. Row 1 is zero; row 2 has a first block a million times
// smaller than its largest value (a scale below e4m3's normals) and outliers.
Launch xquant_launch(const Shape& s) {
  const std::uint64_t rows = s[0], H = s[1];
  auto x = uniform(rows * H, -3, 3, 80);
  if (rows > 2) {
    std::fill(x.begin() + static_cast<std::ptrdiff_t>(H), x.begin() + static_cast<std::ptrdiff_t>(2 * H), 0.0f);
    // The outlier of 900 makes the row scale 900 / (6 * 448), about 0.33. The first block's
    // largest value, at most 3e-6, then needs a block scale near 1.5e-6, far below half of e4m3's
    // smallest step of 2^-9. It rounds to 0, and the block's codes are all 0.
    for (std::uint64_t i = 0; i < 16; ++i) x[2 * H + i] *= 1e-6f;
    x[2 * H + 17] = 900, x[2 * H + H - 1] = -41;
  }
  Launch l;
  // A row takes H bytes, but codes and block scales fill just H / 2 + H / 16 of them: 18 of 32 for
  // H = 32. The 0xee filling shows both a byte that was left out and a write into the unused rest.
  l.bindings = {bytes_of(x), Bytes(rows * H, 0xee), Bytes(rows * 4, 0xee), bytes_of(moe_block(4, 8, 2, 2.5f, H, 16, 0, 0))};
  l.outputs = {false, true, true, false};
  l.threads[0] = rows * 256;
  l.group_size[0] = 256;
  return l;
}

void xquant_reference(Launch& l) {
  const auto x = values_of<float>(l.bindings[0]);
  const std::size_t H = values_of<std::uint32_t>(l.bindings[3])[4], rows = x.size() / H;
  std::vector<float> scales(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    // A zero row takes the early return of quantize_reference, which clears the codes and block
    // scales and gives a row scale of 0.
    scales[r] = quantize_reference(std::vector<double>(x.begin() + r * H, x.begin() + (r + 1) * H),
                                   l.bindings[1].data() + r * H);
  }
  l.bindings[2] = bytes_of(scales);
}

// br_act_quant: shape {pairs, I, gate cap x 10, up cap x 10}.
Launch act_quant_launch(const Shape& s) {
  const std::uint64_t pairs = s[0], I = s[1];
  Launch l;
  l.bindings = {bytes_of(uniform(pairs * 2 * I, -30, 30, 81)), Bytes(pairs * I, 0xee), Bytes(pairs * 4, 0xee),
                bytes_of(moe_block(4, 8, 2, 2.5f, 2304, I, s[2] / 10.0f, s[3] / 10.0f))};
  // The codes must match exactly; the row scales follow the float32 activation's
  // largest value, ulps from the float64 one (ActivationScalesFollowTheLargestValue).
  l.outputs = {false, true, false, false};
  l.threads[0] = pairs * 256;
  l.group_size[0] = 256;
  return l;
}

void act_quant_reference(Launch& l) {
  const auto gu = values_of<float>(l.bindings[0]);
  const auto k = values_of<std::uint32_t>(l.bindings[3]);
  float caps[2];
  // Reads both caps at once; this relies on moe_block placing the gate cap and the up cap next to
  // each other as words 6 and 7.
  std::memcpy(caps, &k[6], 8);
  const std::size_t I = k[5], pairs = gu.size() / (2 * I);
  const auto cap = [](double x, double c) { return c > 0 ? c * std::tanh(x / c) : x; };
  std::vector<float> scales(pairs);
  for (std::size_t p = 0; p < pairs; ++p) {
    std::vector<double> a(I);
    for (std::size_t i = 0; i < I; ++i) {
      const double g = cap(gu[p * 2 * I + i], caps[0]), u = cap(gu[p * 2 * I + I + i], caps[1]);
      // The capped gate goes through x * sigmoid(x) and multiplies the capped up value. The
      // product stays in float64 until it is quantised, so no float32 rounding can move a value
      // across a tie.
      a[i] = g / (1 + std::exp(-g)) * u;
    }
    scales[p] = quantize_reference(a, l.bindings[1].data() + p * I);
  }
  // check_kernel doesn't compare this binding, but ActivationScalesFollowTheLargestValue reads it,
  // so it has to be filled.
  l.bindings[2] = bytes_of(scales);
}

TEST(BrenlowKernels, Nvfp4ScalarsRoundToNearestEven) {
  for (unsigned code = 0; code < 0x7f; ++code) {  // every finite positive e4m3 value comes back
    ASSERT_EQ(e4m3_value(static_cast<std::uint8_t>(code)), static_cast<float>(e4m3_of(code))) << code;
    ASSERT_EQ(e4m3_code(static_cast<float>(e4m3_of(code))), code) << code;
  }
  // Each x is tried in both formats, although it is chosen for one. For 5.0, e4m3 is exact: 0x4a
  // has exponent field 9 and mantissa 2, so 1.25 * 2^2. In e2m1 it lies halfway between 4 (code 6)
  // and 6 (code 7), and the even code 6 wins.
  const struct {
    float x;
    unsigned e4m3, e2m1;
  } cases[] = {
      {0.25f, 0x28, 0},                 // e2m1: halfway 0 .. 0.5 goes to 0
      {0.75f, 0x34, 2},                 // halfway 0.5 .. 1 to 1
      {5.0f, 0x4a, 6},                  // halfway 4 .. 6 to 4
      {2.5f, 0x42, 4},                  // halfway 2 .. 3 to 2
      {1000.0f, 0x7e, 7},               // past the largest: 448, 6
      {1.0f + 1.0f / 16, 0x38, 2},      // e4m3: halfway 1 .. 1.125 to 1 (even)
      {1.0f + 3.0f / 16, 0x3a, 2},      // halfway 1.125 .. 1.25 to 1.25
      {464.0f, 0x7e, 7},                // halfway 448 .. (no 480) stays 448
      {std::ldexp(1.5f, -9), 0x02, 0},  // subnormal halfway 1 .. 2 (x 2^-9) to 2
      {std::ldexp(15.5f, -10), 0x08, 0},  // just under the smallest normal rounds up to it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e4m3_code(c.x), c.e4m3) << c.x;
    EXPECT_EQ(e2m1_code(c.x), c.e2m1) << c.x;
    // A negative value sets bit 3, except when it rounds to zero: that gives code 0 and not a
    // negative zero, the same rule quantize_reference follows.
    EXPECT_EQ(e2m1_code(-c.x), c.e2m1 == 0 ? 0u : c.e2m1 | 8) << -c.x;
  }
  EXPECT_EQ(e2m1_value(0xf), -6.0f);
  EXPECT_EQ(e2m1_value(0x3), 1.5f);
}

TEST(BrenlowKernels, ActivationScalesFollowTheLargestValue) {
  for (const Shape& s : {Shape{7, 128, 150, 300}, Shape{3, 64, 0, 0}}) {
    // Two launches built from the same seeds hold the same inputs; one is filled by the reference
    // and the other by the kernel.
    Launch want = act_quant_launch(s), got = act_quant_launch(s);
    act_quant_reference(want);
    std::string error;
    ASSERT_TRUE(testing::run_kernel(kelvo_k_br_act_quant, got, 3, &error)) << error;
    const auto w = values_of<float>(want.bindings[2]), g = values_of<float>(got.bindings[2]);
    ASSERT_EQ(g.size(), w.size());
    // The bound is relative, about eight steps of float32 precision, enough for the rounding of
    // the activation and the division but far too tight for a scale taken from another element.
    for (std::size_t p = 0; p < w.size(); ++p) EXPECT_NEAR(g[p], w[p], 1e-6 * w[p]) << "pair " << p;
  }
}

// Global layers (log scaling) with both clips, a local one, clips off, the model's
// head shape.
const std::vector<Shape> kQprepShapes = {{9, 3, 8, 4, 16, 1, 200, 150}, {4, 2, 16, 2, 5, 0, 300, 100},
                                         {3, 3, 8, 4, 7, 1, 0, 0}, {2, 6, 128, 16, 1024, 1, 400, 300}};

TEST(BrenlowKernels, MatchTheirFloat64References) {
  // The last entry of a case is its tolerance. It is 0 where values are merely moved (br_copy,
  // br_conv_state) or where the quantised result must match exactly, and larger where float32 sums
  // or exponentials differ a little from float64.
  const KernelCase cases[] = {
      {"br_embed", kelvo_k_br_embed, {{1, 64, 2}, {5, 2304, 9}, {17, 128, 3}}, embed_launch, embed_reference, 1e-5},
      {"br_copy", kelvo_k_br_copy, {{0, 1}, {1, 1}, {2304 * 3, 2304 * 3}, {1000, 700}}, copy_launch, copy_reference,
       0},
      {"br_softcap",
       kelvo_k_br_softcap,
       {{4, 300, 1, 3000}, {40, 64, 33, 1500}, {3, 7, 2, 50}},
       softcap_launch,
       softcap_reference,
       2e-5},
      // Sink logits (3 of 2304), dynamic taps (16 of 2304, strided rows), accumulation.
      {"br_dense",
       kelvo_k_br_dense,
       {{3, 2304, 1, 2304, 3, 0}, {16, 2304, 9, 4608, 20, 0}, {5, 64, 33, 64, 5, 1}, {1, 1, 1, 1, 1, 0}},
       dense_launch,
       dense_reference,
       1e-4},
      // Layer 1's read (one block, three normed queries), the head's (four blocks,
      // gathered), the tail's unnormed read and a depth of no blocks.
      {"br_depth",
       kelvo_k_br_depth,
       {{3, 2304, 1, 3, 1, 0}, {5, 256, 4, 1, 1, 1}, {9, 128, 2, 1, 0, 0}, {2, 64, 0, 3, 0, 1}},
       depth_launch,
       depth_reference,
       2e-4},
      // Layer 0's read (weighted, into 2 only), plain strided rows into both outputs,
      // and into the second output alone.
      {"br_norm",
       kelvo_k_br_norm,
       {{3, 2304, 2304, 2304, 1, 1, 0}, {9, 64, 80, 70, 0, 1, 1}, {2, 5, 5, 5, 1, 0, 1}},
       norm_launch,
       norm_reference,
       2e-5},
      {"br_qprep", kelvo_k_br_qprep, kQprepShapes, qprep_launch, [](Launch& l) { qprep_reference(l, 5); }, 2e-5},
      {"br_profile", kelvo_k_br_profile, kQprepShapes, qprep_launch, [](Launch& l) { qprep_reference(l, 6); }, 2e-5},
      {"br_attn", kelvo_k_br_attn, with_flag(kAttnShapes, 0), attn_launch, attn_reference, 2e-5},
      {"br_attn_mm", kelvo_k_br_attn_mm, with_flag(kAttnShapes, 1), attn_launch, attn_reference, 2e-5},
      // The attention convolution inside a block and at its start, the expert one
      // (its slice is the output), one that leaves the slice alone.
      {"br_conv_res",
       kelvo_k_br_conv_res,
       {{16, 16, 1, 0, 0}, {2304, 2304, 0, 0, 1}, {16, 20, 1, 1, 0}, {5, 5, 0, 0, 0}},
       conv_res_launch,
       conv_res_reference,
       2e-5},
      {"br_conv_state", kelvo_k_br_conv_state, {{8, 16, 8, 16}, {256, 2304, 260, 2310}}, conv_state_launch,
       conv_state_reference, 0},
      {"br_xquant", kelvo_k_br_xquant, {{3, 2304}, {5, 32}, {1, 16}}, xquant_launch, xquant_reference, 0},
      {"br_act_quant",
       kelvo_k_br_act_quant,
       {{4, 64, 0, 0}, {7, 128, 150, 300}, {2, 512, 100, 100}},
       act_quant_launch,
       act_quant_reference,
       0},
  };
  for (const KernelCase& c : cases) testing::check_kernel(c);
}

TEST(BrenlowKernels, RefuseShortBuffersAndTokensPastTheTable) {
  std::string error;
  Launch embed = embed_launch({3, 64, 2});
  auto tokens = values_of<std::uint32_t>(embed.bindings[2]);
  // The table has 2 rows, so token 2 would read just behind it. The table is the buffer that is
  // too short for this, and so the message names buffer 0 and not the tokens.
  tokens[1] = 2;  // one past the table
  embed.bindings[2] = bytes_of(tokens);
  EXPECT_FALSE(testing::run_kernel(kelvo_k_br_embed, embed, 1, &error));
  EXPECT_NE(error.find("br_embed: buffer 0"), std::string::npos) << error;

  Launch dense = dense_launch({4, 64, 9, 64, 4, 0});
  // Nine rows of 4 outputs need 36 floats. Removing one float cuts off exactly the last output of
  // the last row, the smallest shortage there can be.
  dense.bindings[2].resize(dense.bindings[2].size() - 4);
  EXPECT_FALSE(testing::run_kernel(kelvo_k_br_dense, dense, 1, &error));
  EXPECT_NE(error.find("br_dense: buffer 2"), std::string::npos) << error;
  // The buffers fit the strides here; it is the input stride of 32 that is smaller than the 64
  // inputs of a row, so neighbouring rows would overlap.
  Launch narrow = dense_launch({4, 64, 2, 32, 4, 0});
  EXPECT_FALSE(testing::run_kernel(kelvo_k_br_dense, narrow, 1, &error));
  EXPECT_EQ(error, "br_dense: a stride below its width");

  Launch cap = softcap_launch({4, 300, 2, 3000});
  auto dests = values_of<std::uint32_t>(cap.bindings[1]);
  // The table has rows 0 to 3. As the logits are written in place, a destination of 4 would mean a
  // write past the end of buffer 0.
  dests[0] = 4;
  cap.bindings[1] = bytes_of(dests);
  EXPECT_FALSE(testing::run_kernel(kelvo_k_br_softcap, cap, 1, &error));
  EXPECT_NE(error.find("br_softcap: buffer 0"), std::string::npos) << error;
}

}  // namespace
}  // namespace kelvo::kernels
