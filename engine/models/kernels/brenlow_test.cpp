// brenlow_test.cpp: the first Brenlow 2 kernels against float64 references
// through the harness (every part count gives the same bits), and their
// refusals of short buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "engine/models/kernels/brenlow.h"
#include "engine/models/kernels/kernel_harness.h"
#include "engine/models/kernels/scalars.h"

extern "C" int kelvo_k_br_embed(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_copy(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_softcap(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_dense(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_depth(const kelvo_kernel_call* call);

namespace kelvo::kernels {
namespace {

using testing::KernelCase;
using testing::Launch;
using testing::Shape;
using testing::bytes_of;
using testing::values_of;
using Bytes = std::vector<std::uint8_t>;

std::vector<float> uniform(std::size_t n, float lo, float hi, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& f : v) f = u(rng);
  return v;
}

std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// --- br_embed: shape {rows, H, vocabulary} -----------------------------------------

constexpr float kEps = 1e-6f;

Launch embed_launch(const Shape& s) {
  const std::uint64_t rows = s[0], H = s[1], V = s[2];
  std::vector<std::uint16_t> table(V * H);
  std::mt19937 rng(3);
  for (auto& h : table) h = static_cast<std::uint16_t>(0x3c00 + rng() % 0x0800 + (rng() % 2 ? 0x8000 : 0));
  if (V > 1) std::fill(table.begin() + static_cast<std::ptrdiff_t>(H), table.begin() + 2 * H, 0);  // a zero row
  std::vector<std::uint32_t> tokens(rows);
  for (std::uint64_t r = 0; r < rows; ++r) tokens[r] = static_cast<std::uint32_t>((r * 7 + 1) % V);
  Launch l;
  l.bindings = {bytes_of(table), bytes_of(uniform(H, 0.5f, 1.5f, 4)), bytes_of(tokens), Bytes(rows * H * 4),
                Bytes(rows * H * 4), bytes_of(std::vector<std::uint32_t>{static_cast<std::uint32_t>(H), bits_of(kEps)})};
  l.outputs = {false, false, false, true, true, false};
  l.threads[0] = rows * 256;
  l.group_size[0] = 256;
  return l;
}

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
  l.bindings[3] = l.bindings[4] = bytes_of(x);
}

// --- br_copy: shape {count, threads} ---------------------------------------------------

Launch copy_launch(const Shape& s) {
  Launch l;
  l.bindings = {bytes_of(uniform(s[0], -4, 4, 5)), bytes_of(uniform(s[0], -4, 4, 6)),
                bytes_of(std::vector<std::uint32_t>{static_cast<std::uint32_t>(s[0])})};
  l.outputs = {false, true, false};
  l.threads[0] = s[1];
  l.group_size[0] = 256;
  return l;
}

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
  l.bindings = {bytes_of(uniform(rows * V, -60, 60, 7)), bytes_of(dests),
                bytes_of(std::vector<std::uint32_t>{static_cast<std::uint32_t>(V), bits_of(s[3] / 100.0f)})};
  l.outputs = {true, false, false};
  l.threads[0] = V;
  l.threads[1] = outputs;
  l.group_size[0] = 256;
  return l;
}

void softcap_reference(Launch& l) {
  auto logits = values_of<float>(l.bindings[0]);
  const auto dests = values_of<std::uint32_t>(l.bindings[1]);
  const auto k = values_of<std::uint32_t>(l.bindings[2]);
  float cap;
  std::memcpy(&cap, &k[1], 4);
  const std::size_t V = k[0];
  for (const std::uint32_t d : dests) {
    for (std::size_t i = 0; i < V; ++i) {
      float& x = logits[d * V + i];
      x = static_cast<float>(cap * std::tanh(static_cast<double>(x) / cap));
    }
  }
  l.bindings[0] = bytes_of(logits);
}

// --- br_dense: shape {outputs, inputs, rows, in_stride, out_stride, accumulate} ----------

Launch dense_launch(const Shape& s) {
  const std::uint64_t O = s[0], I = s[1], rows = s[2], in_stride = s[3], out_stride = s[4];
  Launch l;
  l.bindings = {bytes_of(uniform(O * I, -0.05f, 0.05f, 8)), bytes_of(uniform(rows * in_stride, -2, 2, 9)),
                bytes_of(uniform(rows * out_stride, -1, 1, 10)),
                bytes_of(std::vector<std::uint32_t>(s.begin(), s.end()))};
  l.outputs = {false, false, true, false};
  l.threads[0] = (O + 7) / 8 * 256;
  l.threads[1] = (rows + 7) / 8;
  l.group_size[0] = 256;
  return l;
}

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
      y = static_cast<float>((k[5] != 0 ? y : 0.0) + sum);
    }
  }
  l.bindings[2] = bytes_of(out);
}

// --- br_depth: shape {rows, H, blocks, queries, norms, gather} -----------------------------
// The pass holds rows + 3 rows; a gather view reads them backwards from the last.

Launch depth_launch(const Shape& s) {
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
  for (std::uint64_t q = 0; q < 3 && norms; ++q) l.bindings[5 + q] = bytes_of(uniform(H, 0.5f, 1.5f, 15 + q));
  std::vector<std::uint32_t> g(rows);
  for (std::uint64_t r = 0; r < rows; ++r) g[r] = static_cast<std::uint32_t>(R - 1 - r);
  if (gather) l.bindings[8] = bytes_of(g);
  l.outputs.assign(9, false);
  l.outputs[3] = true;
  l.threads[0] = rows * 256;
  l.group_size[0] = 256;
  return l;
}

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
    const std::size_t p = k[8] != 0 ? gather[r] : r;
    std::vector<const float*> src;
    for (std::size_t b = 0; b < blocks; ++b) src.push_back(block.data() + b * RH + p * H);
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
      for (double& x : a) total += x = std::exp(x - top);
      std::vector<double> mix(H, 0.0);
      for (std::size_t s = 0; s < src.size(); ++s) {
        for (std::size_t i = 0; i < H; ++i) mix[i] += a[s] / total * src[s][i];
      }
      double scale = 1;
      if (k[7] != 0) {
        double sq = 0;
        for (double m : mix) sq += m * m;
        scale = 1 / std::sqrt(sq / static_cast<double>(H) + eps);
      }
      const auto norm = k[7] != 0 ? values_of<float>(l.bindings[5 + q]) : std::vector<float>(H, 1.0f);
      for (std::size_t i = 0; i < H; ++i) {
        out[q * slice + r * row_stride + i] = static_cast<float>(mix[i] * scale * (k[7] != 0 ? norm[i] : 1.0f));
      }
    }
  }
  l.bindings[3] = bytes_of(out);
}

TEST(BrenlowKernels, MatchTheirFloat64References) {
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
  };
  for (const KernelCase& c : cases) testing::check_kernel(c);
}

TEST(BrenlowKernels, RefuseShortBuffersAndTokensPastTheTable) {
  std::string error;
  Launch embed = embed_launch({3, 64, 2});
  auto tokens = values_of<std::uint32_t>(embed.bindings[2]);
  tokens[1] = 2;  // one past the table
  embed.bindings[2] = bytes_of(tokens);
  EXPECT_FALSE(testing::run_kernel(kelvo_k_br_embed, embed, 1, &error));
  EXPECT_NE(error.find("br_embed: buffer 0"), std::string::npos) << error;

  Launch dense = dense_launch({4, 64, 9, 64, 4, 0});
  dense.bindings[2].resize(dense.bindings[2].size() - 4);
  EXPECT_FALSE(testing::run_kernel(kelvo_k_br_dense, dense, 1, &error));
  EXPECT_NE(error.find("br_dense: buffer 2"), std::string::npos) << error;
  Launch narrow = dense_launch({4, 64, 2, 32, 4, 0});
  EXPECT_FALSE(testing::run_kernel(kelvo_k_br_dense, narrow, 1, &error));
  EXPECT_EQ(error, "br_dense: a stride below its width");

  Launch cap = softcap_launch({4, 300, 2, 3000});
  auto dests = values_of<std::uint32_t>(cap.bindings[1]);
  dests[0] = 4;
  cap.bindings[1] = bytes_of(dests);
  EXPECT_FALSE(testing::run_kernel(kelvo_k_br_softcap, cap, 1, &error));
  EXPECT_NE(error.find("br_softcap: buffer 0"), std::string::npos) << error;
}

}  // namespace
}  // namespace kelvo::kernels
