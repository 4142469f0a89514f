// moe_test.cpp: the mixture-of-experts kernels against plain C++ and float64
// references, at several part counts (kernel_harness.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "engine/models/kernels/kernel_harness.h"
#include "engine/models/kernels/moe.h"

// Builds synthetic inputs for the four expert kernels, computes the expected outputs with simple
// loops and hands both to the kernel harness. A launch function packs the arguments as raw bytes
// in binding order, and its reference function decodes those same bindings and writes the expected
// result back into the output slots, so the binding indices of the two must agree. The routing
// reference and the synthetic expert launches share one grouping routine. The refusal tests skip
// the references: they corrupt one binding of a finished launch and expect run_kernel to return
// false.
extern "C" int kelvo_k_moe_route(const kelvo_kernel_call* call);
extern "C" int kelvo_k_moe_gu(const kelvo_kernel_call* call);
extern "C" int kelvo_k_moe_down(const kelvo_kernel_call* call);
extern "C" int kelvo_k_moe_combine(const kelvo_kernel_call* call);

namespace kelvo::kernels {
namespace {

using testing::KernelCase;
using testing::Launch;
using testing::Shape;
using u32 = std::uint32_t;
using Bytes = std::vector<std::uint8_t>;

// Copies the values' object representation, so T must be trivially copyable. The empty check
// avoids handing memcpy a null pointer, which an empty vector may return.
template <typename T>
Bytes bytes_of(const std::vector<T>& v) {
  Bytes b(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Inverse of bytes_of. The division rounds down, so trailing bytes that don't fill a T are
// dropped.
template <typename T>
std::vector<T> values_of(const Bytes& b) {
  std::vector<T> v(b.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), b.data(), b.size());
  return v;
}

// The word order is the kernels' contract, and the references read it back by index: rows at 0,
// topk at 2, hidden at 4, inter at 5. The last word, the Qwen4 flag, stays 0 here.
Bytes route_block(u32 rows, u32 experts, u32 topk, u32 norm, u32 hidden, u32 inter) {
  return bytes_of(std::vector<u32>{rows, experts, topk, norm, hidden, inter, 0});
}

// The grouping every expert kernel reads: pairs by expert (ascending), in
// row then choice order; offsets; the active list with its count first.
struct Grouping {
  // pairs is flat, two words per pair, so pair p sits at 2p (row) and 2p + 1 (choice), while
  // offsets count pairs rather than words.
  std::vector<u32> pairs, offsets, active;
};

// Scans the whole idx table once per expert, which gives the required order without sorting. With
// rows = 2, k = 2, E = 4 and idx {2, 0, 2, 1}, the pairs are {0,1} {1,1} {0,0} {1,0}, the offsets
// {0, 1, 2, 4, 4} and the active list {3, 0, 1, 2}; expert 3 has an empty range.
Grouping group(const std::vector<u32>& idx, u32 rows, u32 k, u32 E) {
  Grouping g;
  g.offsets.assign(E + 1, 0);
  // Holds the place of the count, which is known only after the scan; the ids follow it.
  g.active.push_back(0);
  for (u32 e = 0; e < E; ++e) {
    g.offsets[e] = static_cast<u32>(g.pairs.size() / 2);
    for (u32 i = 0; i < rows * k; ++i) {
      if (idx[i] == e) {
        g.pairs.push_back(i / k);
        g.pairs.push_back(i % k);
      }
    }
    // The offset was taken before the scan, so a larger pair count now means this expert was
    // chosen at least once.
    if (g.pairs.size() / 2 > g.offsets[e]) g.active.push_back(e);
  }
  g.offsets[E] = rows * k;
  g.active[0] = static_cast<u32>(g.active.size() - 1);
  return g;
}

// --- moe_route ---------------------------------------------------------------

struct RouteCase {
  const char* name;
  // topk must not exceed experts, since the reference takes the first topk entries of an order
  // that has one entry per expert.
  u32 rows, experts, topk, norm;
  std::vector<float> logits;  // empty: drawn
};

Launch route_launch(const RouteCase& c) {
  std::vector<float> logits = c.logits;
  if (logits.empty()) {
    // The seed depends only on the case's sizes, so rebuilding the launch gives the same logits.
    std::mt19937 rng(c.rows * 31 + c.experts);
    std::uniform_real_distribution<float> d(-3, 3);
    for (u32 i = 0; i < c.rows * c.experts; ++i) logits.push_back(d(rng));
  }
  // One pair per row and choice: n words each of idx and w, 2n words of pairs. The outputs start
  // as 0xcd rather than zero so that an element left unwritten doesn't pass for a valid 0.
  const u32 n = c.rows * c.topk;
  Launch l;
  l.bindings = {bytes_of(logits), Bytes(n * 4, 0xcd), Bytes(n * 4, 0xcd), Bytes(n * 8, 0xcd),
                Bytes((c.experts + 1) * 4, 0xcd), route_block(c.rows, c.experts, c.topk, c.norm, 64, 64),
                Bytes((1 + std::min(c.experts, n)) * 4, 0xcd)};
  l.outputs = {false, true, true, true, true, false, true};
  // Equal thread count and group size make this a single threadgroup, as the routing kernel
  // requires.
  l.group_size[0] = l.threads[0] = 1024;
  return l;
}

// Softmax in double, choices by sorting (probability down, id up), then the
// grouping.
void route_reference(Launch& l) {
  const std::vector<u32> block = values_of<u32>(l.bindings[5]);
  const u32 rows = block[0], E = block[1], k = block[2];
  const std::vector<float> logits = values_of<float>(l.bindings[0]);
  std::vector<u32> idx;
  std::vector<float> w;
  for (u32 r = 0; r < rows; ++r) {
    const float* x = logits.data() + std::size_t{r} * E;
    // Subtracting the row's maximum makes the largest exponential exactly 1, so large logits can't
    // overflow the sum.
    const float m = *std::max_element(x, x + E);
    std::vector<float> p(E);
    float s = 0;
    for (u32 e = 0; e < E; ++e) s += (p[e] = std::exp(x[e] - m));
    for (u32 e = 0; e < E; ++e) p[e] /= s;
    std::vector<u32> order(E);
    std::iota(order.begin(), order.end(), 0u);
    // The order starts as ascending ids and the sort is stable, so equal probabilities keep the
    // lower id first. A plain sort would leave ties in no defined order.
    std::stable_sort(order.begin(), order.end(), [&](u32 a, u32 b) { return p[a] > p[b]; });
    float chosen = 0;
    // Summed in choice order, as the kernel does; float addition depends on order, and this sum
    // divides the weights when norm_topk is set.
    for (u32 j = 0; j < k; ++j) chosen += p[order[j]];
    for (u32 j = 0; j < k; ++j) {
      idx.push_back(order[j]);
      w.push_back(block[3] ? p[order[j]] / chosen : p[order[j]]);
    }
  }
  const Grouping g = group(idx, rows, k, E);
  l.bindings[1] = bytes_of(idx);
  l.bindings[2] = bytes_of(w);
  l.bindings[3] = bytes_of(g.pairs);
  l.bindings[4] = bytes_of(g.offsets);
  // Past the count the list is left as it was.
  std::memcpy(l.bindings[6].data(), g.active.data(), g.active.size() * 4);
}

TEST(MoeRoute, ChoosesTheLargestProbabilitiesAndGroupsThePairsByExpert) {
  // In the ties case, row 0 has logits {1, 2, 2, 2} and picks experts 1 and 2, each weighing 0.5
  // after renormalising; row 1 is flat and picks experts 0 and 1.
  const RouteCase cases[] = {
      {"drawn, renormalised", 5, 8, 2, 1, {}},
      {"drawn, not renormalised", 5, 8, 3, 0, {}},
      {"one decode row of many experts", 1, 64, 8, 1, {}},
      // Equal probabilities go to the lower id; every expert chosen.
      {"ties", 2, 4, 2, 1, {1, 2, 2, 2, 0.5f, 0.5f, 0.5f, 0.5f}},
      {"all chosen", 3, 3, 3, 1, {}},
      // Experts nobody chose leave the active list and get empty ranges.
      {"few active", 4, 16, 1, 1, {}},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The launch comes from the captured case, so the single shape {0} is only a placeholder that
    // makes the harness run once per case.
    KernelCase k{"moe_route", kelvo_k_moe_route, {{0}}, [&](const Shape&) { return route_launch(c); },
                 route_reference, 1e-6};
    testing::check_kernel(k);
  }
}

TEST(MoeRoute, NeverChoosesANanBeforeANumberAndRefusesBadBlocks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Launch l = route_launch({"nan", 1, 3, 1, 1, {nan, 1, 2}});
  std::string error;
  ASSERT_TRUE(testing::run_kernel(kelvo_k_moe_route, l, 1, &error)) << error;
  // A NaN logit makes the row's sum NaN: every probability is NaN, and the
  // choice falls to the lowest id rather than to an arbitrary one.
  EXPECT_EQ(values_of<u32>(l.bindings[1])[0], 0u);
  // The first block asks for 4 choices out of 3 experts, the second has no experts at all.
  for (const auto& block : {route_block(1, 3, 4, 1, 64, 64), route_block(1, 0, 1, 1, 64, 64)}) {
    Launch bad = route_launch({"bad", 1, 3, 1, 1, {0, 1, 2}});
    bad.bindings[5] = block;
    EXPECT_FALSE(testing::run_kernel(kelvo_k_moe_route, bad, 1, &error));
  }
  // The Qwen4 flag routes the same way.
  Launch plain = route_launch({"plain", 2, 4, 2, 1, {0.5f, 3, -1, 2, 1, 1, 4, 0}});
  // Copied before either run, so both launches start from identical inputs and identical 0xcd
  // fill, and the block's last word is the only difference.
  Launch qwen4 = plain;
  qwen4.bindings[5] = bytes_of(std::vector<u32>{2, 4, 2, 1, 64, 64, 1});
  ASSERT_TRUE(testing::run_kernel(kelvo_k_moe_route, plain, 1, &error)) << error;
  ASSERT_TRUE(testing::run_kernel(kelvo_k_moe_route, qwen4, 1, &error)) << error;
  for (int b : {1, 2, 3, 4, 6}) EXPECT_EQ(qwen4.bindings[b], plain.bindings[b]) << "binding " << b;
}

// --- moe_gu and moe_down -----------------------------------------------------

// A stacked group-64 matrix of `slots` slots, N x K each, at `bits`.
struct Stacked {
  Bytes codes, scales, biases;
  u32 N, K, bits;
  // Decodes one weight as scale x code + bias. Codes are packed from the low bits of 32-bit words:
  // at 4 bits a word holds 8, so column 10 is in word 1 at bit 8. Rows of successive slots follow
  // one another, which makes slot x N + n the row index, and each row has one scale and one bias
  // per 64 columns.
  double value(u32 slot, u32 n, u32 k) const {
    const u32 per_word = 32 / bits;
    const std::size_t row = (std::size_t{slot} * N + n);
    u32 word;
    std::memcpy(&word, codes.data() + row * K * bits / 8 + 4 * (k / per_word), 4);
    const u32 q = (word >> (bits * (k % per_word))) & ((1u << bits) - 1);
    // A bf16 is the upper half of a float's bits, so shifting it up by 16 gives the exact float.
    auto bf = [](const Bytes& b, std::size_t i) {
      std::uint16_t h;
      std::memcpy(&h, b.data() + 2 * i, 2);
      const u32 v = u32{h} << 16;
      float f;
      std::memcpy(&f, &v, 4);
      return double{f};
    };
    return bf(scales, row * (K / 64) + k / 64) * q + bf(biases, row * (K / 64) + k / 64);
  }
};

// Drops the low 16 bits, which truncates the mantissa instead of rounding it.
std::uint16_t bf16(float f) {
  u32 b;
  std::memcpy(&b, &f, 4);
  return static_cast<std::uint16_t>(b >> 16);
}

// K must be a multiple of 64, or the scale and bias counts wouldn't cover the last columns.
Stacked stacked(u32 slots, u32 N, u32 K, u32 bits, u32 seed) {
  Stacked s{{}, {}, {}, N, K, bits};
  std::mt19937 rng(seed);
  s.codes.resize(std::size_t{slots} * N * K * bits / 8);
  for (auto& b : s.codes) b = static_cast<std::uint8_t>(rng());
  // centre is the midpoint of the code range (0 to 15, or 0 to 255). With the bias at -centre x
  // scale, weights spread evenly about zero, and dividing by sqrt(K) keeps the products' size
  // roughly independent of K. For K = 64 at 4 bits, scale is 0.6 / 7.5 / 8 = 0.01.
  const float centre = bits == 4 ? 7.5f : 127.5f, scale = 0.6f / centre / std::sqrt(float(K));
  std::vector<std::uint16_t> sc, bs;
  for (std::size_t i = 0; i < std::size_t{slots} * N * (K / 64); ++i) {
    const float f = scale * (0.5f + (rng() % 100) / 100.0f);
    sc.push_back(bf16(f));
    bs.push_back(bf16(-centre * f));
  }
  s.scales = bytes_of(sc);
  s.biases = bytes_of(bs);
  return s;
}

std::vector<float> drawn(std::size_t n, u32 seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Shape {rows, experts, topk, bits of gate and up, bits of down}. Slots
// are the experts permuted over one more slot than experts, so a kernel
// reading expert e's weights instead of its slot's fails.
struct Experts {
  u32 rows = 0, E = 0, k = 0, S = 0, H = 128, I = 64;
  std::vector<u32> idx, slot_of;
  Grouping g;
};

Experts experts_of(const Shape& s) {
  Experts x;
  x.rows = static_cast<u32>(s[0]);
  x.E = static_cast<u32>(s[1]);
  x.k = static_cast<u32>(s[2]);
  x.S = x.E + 1;
  for (u32 e = 0; e < x.E; ++e) x.slot_of.push_back((e * 3 + 1) % x.S);
  // Seeded by the shape alone, so the gate/up and the down launches of one shape get the same
  // routing.
  std::mt19937 rng(x.rows * 7 + x.E);
  for (u32 r = 0; r < x.rows; ++r) {
    std::vector<u32> order(x.E);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    // Taking the head of a shuffled id list gives each row k distinct experts, as a real top-k
    // choice would.
    x.idx.insert(x.idx.end(), order.begin(), order.begin() + x.k);
  }
  x.g = group(x.idx, x.rows, x.k, x.E);
  return x;
}

Launch gu_launch(const Shape& s) {
  const Experts x = experts_of(s);
  const u32 bits = static_cast<u32>(s[3]);
  const Stacked gate = stacked(x.S, x.I, x.H, bits, 1), up = stacked(x.S, x.I, x.H, bits, 2);
  Launch l;
  l.bindings = {gate.codes, gate.scales, gate.biases, up.codes, up.scales, up.biases,
                bytes_of(drawn(std::size_t{x.rows} * x.H, 3)), Bytes(std::size_t{x.rows} * x.k * x.I * 4, 0),
                bytes_of(x.g.pairs), bytes_of(x.g.offsets), route_block(x.rows, x.E, x.k, 1, x.H, x.I),
                bytes_of(x.g.active), bytes_of(x.slot_of), bytes_of(std::vector<u32>{bits, bits})};
  l.outputs.assign(14, false);
  l.outputs[7] = true;
  l.group_size[0] = 64;
  // One threadgroup per 8 output columns along x, 64 / 8 = 8 of them. Along y there is one per
  // expert that could be active: shape {1, 6, 2} gives min(6, 2) = 2.
  l.threads[0] = 64 * (x.I / 8);
  l.threads[1] = std::min(x.E, x.k * x.rows);
  return l;
}

void gu_reference(Launch& l) {
  const std::vector<u32> block = values_of<u32>(l.bindings[10]);
  const u32 rows = block[0], k = block[2], H = block[4], I = block[5];
  // Reading the gate's bits is enough because gu_launch writes the same value for both matrices.
  const u32 bits = values_of<u32>(l.bindings[13])[0];
  const std::vector<u32> idx_slots = values_of<u32>(l.bindings[12]);
  const Stacked gate{l.bindings[0], l.bindings[1], l.bindings[2], I, H, bits};
  const Stacked up{l.bindings[3], l.bindings[4], l.bindings[5], I, H, bits};
  const std::vector<float> hn = values_of<float>(l.bindings[6]);
  const std::vector<u32> pairs = values_of<u32>(l.bindings[8]);
  std::vector<float> act(std::size_t{rows} * k * I, 0);
  const std::vector<u32> offsets = values_of<u32>(l.bindings[9]);
  // Walks every expert's offset range instead of the active list; an expert without pairs has
  // equal bounds and is skipped.
  for (u32 e = 0; e + 1 < offsets.size(); ++e) {
    for (u32 p = offsets[e]; p < offsets[e + 1]; ++p) {
      const u32 r = pairs[2 * p], j = pairs[2 * p + 1];
      for (u32 n = 0; n < I; ++n) {
        double g = 0, u = 0;
        for (u32 c = 0; c < H; ++c) {
          g += gate.value(idx_slots[e], n, c) * hn[std::size_t{r} * H + c];
          u += up.value(idx_slots[e], n, c) * hn[std::size_t{r} * H + c];
        }
        // g / (1 + exp(-g)) is SiLU(g). The result goes to row x k + choice, not to the pair's
        // place in the grouped table.
        act[(std::size_t{r} * k + j) * I + n] = static_cast<float>(g / (1 + std::exp(-g)) * u);
      }
    }
  }
  l.bindings[7] = bytes_of(act);
}

Launch down_launch(const Shape& s) {
  const Experts x = experts_of(s);
  const u32 bits = static_cast<u32>(s[4]);
  const Stacked down = stacked(x.S, x.H, x.I, bits, 4);
  Launch l;
  // The activations are drawn rather than taken from the gate/up kernel, so this test doesn't
  // depend on that one.
  l.bindings = {down.codes, down.scales, down.biases, bytes_of(drawn(std::size_t{x.rows} * x.k * x.I, 5)),
                Bytes(std::size_t{x.rows} * x.k * x.H * 4, 0), bytes_of(x.g.pairs), bytes_of(x.g.offsets),
                route_block(x.rows, x.E, x.k, 1, x.H, x.I), bytes_of(x.g.active), bytes_of(x.slot_of),
                bytes_of(std::vector<u32>{bits})};
  l.outputs.assign(11, false);
  l.outputs[4] = true;
  l.group_size[0] = 64;
  l.threads[0] = 64 * (x.H / 8);
  l.threads[1] = std::min(x.E, x.k * x.rows);
  return l;
}

void down_reference(Launch& l) {
  const std::vector<u32> block = values_of<u32>(l.bindings[7]);
  const u32 rows = block[0], k = block[2], H = block[4], I = block[5];
  const u32 bits = values_of<u32>(l.bindings[10])[0];
  const std::vector<u32> slot_of = values_of<u32>(l.bindings[9]);
  const Stacked down{l.bindings[0], l.bindings[1], l.bindings[2], H, I, bits};
  const std::vector<float> act = values_of<float>(l.bindings[3]);
  const std::vector<u32> pairs = values_of<u32>(l.bindings[5]), offsets = values_of<u32>(l.bindings[6]);
  std::vector<float> out(std::size_t{rows} * k * H, 0);
  for (u32 e = 0; e + 1 < offsets.size(); ++e) {
    for (u32 p = offsets[e]; p < offsets[e + 1]; ++p) {
      // The same index selects both the activation row read and the output row written.
      const std::size_t d = std::size_t{pairs[2 * p]} * k + pairs[2 * p + 1];
      for (u32 n = 0; n < H; ++n) {
        double v = 0;
        for (u32 c = 0; c < I; ++c) v += down.value(slot_of[e], n, c) * act[d * I + c];
        out[d * H + n] = static_cast<float>(v);
      }
    }
  }
  l.bindings[4] = bytes_of(out);
}

TEST(MoeExperts, GateUpAndDownReadEachExpertThroughItsSlotAsFloat64) {
  // {rows, experts, topk, gate/up bits, down bits}: a decode row, a few
  // rows sharing experts, 4- and 8-bit codes.
  const std::vector<Shape> shapes = {{1, 6, 2, 4, 4}, {5, 4, 2, 4, 8}, {9, 8, 3, 8, 4}};
  // The tolerance is far wider than for routing because the kernels reduce their input rows to 8
  // bits, while the reference multiplies the unreduced floats.
  testing::check_kernel({"moe_gu", kelvo_k_moe_gu, shapes, gu_launch, gu_reference, 2e-2});
  testing::check_kernel({"moe_down", kelvo_k_moe_down, shapes, down_launch, down_reference, 2e-2});
}

TEST(MoeExperts, RefuseAnActiveListOrSlotOutsideTheirBuffers) {
  std::string error;
  // One row with 2 choices allows at most 2 active experts, so the bound list has 3 words, and a
  // count of 3 would need a fourth.
  Launch many = gu_launch({1, 6, 2, 4, 4});
  std::vector<u32> active = values_of<u32>(many.bindings[11]);
  active[0] = 3;  // more than min(experts, rows x topk)
  many.bindings[11] = bytes_of(active);
  EXPECT_FALSE(testing::run_kernel(kelvo_k_moe_gu, many, 1, &error));
  Launch far = down_launch({1, 6, 2, 4, 4});
  // Six experts get seven slots, 0 to 6. A slot of down codes takes 128 x 64 x 4 / 8 = 4096 bytes,
  // so slot 7 would end at 32768 in a buffer of 28672.
  far.bindings[9] = bytes_of(std::vector<u32>(6, 7));  // slot 7 of 7 slots
  EXPECT_FALSE(testing::run_kernel(kelvo_k_moe_down, far, 1, &error));
  // Binding 0 holds the codes, so the message must name the kernel and the buffer that is too
  // short.
  EXPECT_NE(error.find("moe_down: buffer 0"), std::string::npos) << error;
}

// --- moe_combine -----------------------------------------------------------------

Launch combine_launch(const Shape& s) {
  // The shape here is {rows, topk}. The expert count in the block is a fixed 8, which the
  // reference doesn't read.
  const u32 rows = static_cast<u32>(s[0]), k = static_cast<u32>(s[1]), H = 64;
  Launch l;
  l.bindings = {bytes_of(drawn(std::size_t{rows} * H, 1)), bytes_of(drawn(std::size_t{rows} * H, 2)),
                bytes_of(drawn(rows, 3)), bytes_of(drawn(std::size_t{rows} * k * H, 4)),
                bytes_of(drawn(std::size_t{rows} * k, 5)), route_block(rows, 8, k, 1, H, 64)};
  // x is both input and output, because the kernel adds into it.
  l.outputs = {true, false, false, false, false, false};
  l.group_size[0] = 256;
  l.threads[0] = H;
  l.threads[1] = rows;
  return l;
}

void combine_reference(Launch& l) {
  const std::vector<u32> block = values_of<u32>(l.bindings[5]);
  const u32 rows = block[0], k = block[2], H = block[4];
  std::vector<float> x = values_of<float>(l.bindings[0]);
  const std::vector<float> F = values_of<float>(l.bindings[1]), D = values_of<float>(l.bindings[2]),
                           out = values_of<float>(l.bindings[3]), w = values_of<float>(l.bindings[4]);
  for (u32 r = 0; r < rows; ++r) {
    for (u32 n = 0; n < H; ++n) {
      // Starts from the shared expert scaled by the sigmoid of the row's one logit; a logit of 0
      // would let half of it through.
      double v = 1 / (1 + std::exp(-double{D[r]})) * F[std::size_t{r} * H + n];
      for (u32 j = 0; j < k; ++j) v += double{w[r * k + j]} * out[(std::size_t{r} * k + j) * H + n];
      // The sum is built in double and rounded to float once, then added to the x the launch
      // supplied.
      x[std::size_t{r} * H + n] += static_cast<float>(v);
    }
  }
  l.bindings[0] = bytes_of(x);
}

// The weights are drawn from -1 to 1 and don't sum to 1, so a kernel that renormalised them would
// not match.
TEST(MoeCombine, AddsTheWeightedExpertsAndTheGatedSharedExpertIntoTheResidual) {
  testing::check_kernel(
      {"moe_combine", kelvo_k_moe_combine, {{1, 2}, {7, 3}}, combine_launch, combine_reference, 1e-5});
}

}  // namespace
}  // namespace kelvo::kernels
