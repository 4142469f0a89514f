// brenlow_experts_test.cpp: the Brenlow 2 routing, NVFP4 expert and combine
// kernels against float64 references through the harness (every part count
// gives the same bits), the tiled forms against the vector ones, a pair alone
// against the same pair among others, and their refusals of inconsistent
// routing tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "engine/models/kernels/brenlow.h"
#include "engine/models/kernels/brenlow_fixtures.h"
#include "engine/models/kernels/kernel_harness.h"

extern "C" int kelvo_k_br_route(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_moe_gu(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_moe_down(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_moe_gu_mm(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_moe_down_mm(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_moe_comb(const kelvo_kernel_call* call);

namespace kelvo::kernels {
namespace {

using testing::bits_of;
using testing::bytes_of;
using testing::e2m1_of;
using testing::e4m3_of;
using testing::KernelCase;
using testing::Launch;
using testing::moe_block;
using testing::Shape;
using testing::uniform;
using testing::values_of;
using Bytes = std::vector<std::uint8_t>;
using u32 = std::uint32_t;

constexpr float kRouteScale = 2.5f;

// The grouping of a routing: pairs by expert (then row, then choice), offsets,
// the active list and the 32-pair tiles, each in its buffer's layout.
struct Grouping {
  std::vector<u32> pairs, offsets, active, tiles;
};

Grouping group(const std::vector<u32>& idx, std::size_t rows, std::size_t K, std::size_t E) {
  Grouping g;
  const std::size_t P = rows * K;
  g.offsets.assign(E + 1, 0);
  g.active.assign(1 + std::min(E, P), 0xeeeeeeee);
  g.tiles.assign(4 * (1 + (P + 31) / 32 + std::min(E, P)), 0xeeeeeeee);
  g.active[0] = 0;
  std::vector<u32> count(4, 0);  // tile header
  u32 tiles = 0;
  for (std::size_t e = 0; e < E; ++e) {
    const std::size_t first = g.pairs.size() / 2;
    for (std::size_t i = 0; i < P; ++i) {
      if (idx[i] == e) g.pairs.insert(g.pairs.end(), {static_cast<u32>(i / K), static_cast<u32>(i % K)});
    }
    const std::size_t end = g.pairs.size() / 2;
    g.offsets[e + 1] = static_cast<u32>(end);
    if (end == first) continue;
    g.active[1 + g.active[0]++] = static_cast<u32>(e);
    for (std::size_t t = first; t < end; t += 32, ++tiles) {
      const u32 record[4] = {static_cast<u32>(e), static_cast<u32>(t), static_cast<u32>(std::min<std::size_t>(32, end - t)), 0};
      std::copy(record, record + 4, g.tiles.begin() + 4 * (1 + tiles));
    }
  }
  g.tiles[0] = tiles, g.tiles[1] = g.tiles[2] = g.tiles[3] = 0;
  return g;
}

// --- br_route: shape {rows, E, K, compare the weights (1) or the tables (0)} ----------
// Row 0 ties experts 0 and 1 (same logit and bias); row 1 has a NaN logit (its
// weights are 0 when every expert is chosen); the bias is of the size of the
// score gaps, so it changes choices.

Launch route_launch(const Shape& s) {
  const std::size_t rows = s[0], E = s[1], K = s[2], P = rows * K;
  auto logits = uniform(rows * E, -4, 4, 90);
  auto bias = uniform(E, -0.3f, 0.3f, 91);
  if (E > 2) {
    bias[1] = bias[0];
    logits[1] = logits[0] = 3.5f;
    if (rows > 1) logits[E + 2] = std::numeric_limits<float>::quiet_NaN();
  }
  Launch l;
  l.bindings = {bytes_of(logits),
                bytes_of(bias),
                Bytes(P * 4, 0xee),
                Bytes(P * 4, 0xee),
                Bytes(P * 8, 0xee),
                Bytes((E + 1) * 4, 0xee),
                bytes_of(moe_block(rows, E, K, kRouteScale, 64, 32, 0, 0)),
                Bytes((1 + std::min(E, P)) * 4, 0xee),
                Bytes((1 + (P + 31) / 32 + std::min(E, P)) * 16, 0xee)};
  if (s[3] == 1) {
    l.outputs = {false, false, false, true};
  } else {
    l.outputs = {false, false, true, false, true, true, false, true, true};
  }
  l.threads[0] = 1024;
  l.group_size[0] = 1024;
  return l;
}

void route_reference(Launch& l) {
  const auto logits = values_of<float>(l.bindings[0]);
  const auto bias = values_of<float>(l.bindings[1]);
  const auto k = values_of<u32>(l.bindings[6]);
  const std::size_t rows = k[0], E = k[1], K = k[2];
  std::vector<u32> idx(rows * K);
  std::vector<float> w(rows * K);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<double> score(E), key(E);
    for (std::size_t e = 0; e < E; ++e) {
      score[e] = 1 / (1 + std::exp(-static_cast<double>(logits[r * E + e])));
      key[e] = std::isnan(score[e]) ? -INFINITY : score[e] + bias[e];
    }
    std::vector<std::size_t> order(E);
    for (std::size_t e = 0; e < E; ++e) order[e] = e;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key[a] > key[b]; });
    double total = 0;
    for (std::size_t j = 0; j < K; ++j) total += score[order[j]];
    for (std::size_t j = 0; j < K; ++j) {
      idx[r * K + j] = static_cast<u32>(order[j]);
      w[r * K + j] = total > 0 ? static_cast<float>(kRouteScale * score[order[j]] / total) : 0.0f;
    }
  }
  const Grouping g = group(idx, rows, K, E);
  l.bindings[2] = bytes_of(idx);
  l.bindings[3] = bytes_of(w);
  l.bindings[4] = bytes_of(g.pairs);
  l.bindings[5] = bytes_of(g.offsets);
  l.bindings[7] = bytes_of(g.active);
  l.bindings[8] = bytes_of(g.tiles);
}

// The decode row, its Mini-sized expert count, every expert chosen, and 40 rows of
// two experts (each expert's 40 pairs cut into tiles of 32 and 8).
const std::vector<Shape> kRouteShapes = {{1, 8, 2}, {33, 64, 8}, {5, 4, 4}, {40, 3, 2}};

std::vector<Shape> with_flag(std::vector<Shape> shapes, std::uint64_t flag) {
  for (Shape& s : shapes) s.push_back(flag);
  return shapes;
}

// --- br_moe_gu / br_moe_down and their tiled forms -----------------------------------
// Shape {rows, E, K, H, I, down, tiled}. Choices rotate over the experts, so some
// experts get no pairs and (from 32 rows) others more than one tile; input row 1
// is zero.

struct ExpertFixture {
  std::size_t rows, E, K, H, I, N, Kin, inputs;
  bool down;
};

ExpertFixture fixture_of(const Shape& s) {
  ExpertFixture f{s[0], s[1], s[2], s[3], s[4], 0, 0, 0, s[5] != 0};
  f.N = f.down ? f.H : 2 * f.I;
  f.Kin = f.down ? f.I : f.H;
  f.inputs = f.down ? f.rows * f.K : f.rows;
  return f;
}

Launch expert_launch(const Shape& s) {
  const ExpertFixture f = fixture_of(s);
  const std::size_t P = f.rows * f.K;
  std::mt19937 rng(92 + static_cast<unsigned>(f.down));
  Bytes codes(f.E * f.N * f.Kin / 2), scales(f.E * f.N * f.Kin / 16);
  for (auto& b : codes) b = static_cast<std::uint8_t>(rng());
  for (auto& b : scales) b = static_cast<std::uint8_t>(0x20 + rng() % 0x28);  // 2^-3 .. 2^2
  const auto amax = uniform(f.E, 1, 3, 93), outer = uniform(f.E, 200, 600, 94);
  Bytes input(f.inputs * f.Kin);
  std::vector<float> input_scale(f.inputs);
  const auto x = uniform(f.inputs * f.Kin, -3, 3, 95);
  for (std::size_t r = 0; r < f.inputs; ++r) {
    std::vector<double> row(x.begin() + r * f.Kin, x.begin() + (r + 1) * f.Kin);
    if (r == 1) std::fill(row.begin(), row.end(), 0.0);
    input_scale[r] = testing::quantize_reference(row, input.data() + r * f.Kin);
  }
  std::vector<u32> idx(P);
  for (std::size_t r = 0; r < f.rows; ++r) {
    for (std::size_t j = 0; j < f.K; ++j) idx[r * f.K + j] = static_cast<u32>((r * 3 / 2 + j) % f.E);
  }
  const Grouping g = group(idx, f.rows, f.K, f.E);
  const bool tiled = s[6] != 0;
  Launch l;
  l.bindings = {codes,
                scales,
                bytes_of(amax),
                bytes_of(outer),
                input,
                bytes_of(input_scale),
                Bytes(P * f.N * 4, 0xee),
                bytes_of(g.pairs),
                bytes_of(g.offsets),
                bytes_of(moe_block(f.rows, f.E, f.K, kRouteScale, f.H, f.I, 0, 0)),
                bytes_of(g.active),
                bytes_of(g.tiles)};
  l.outputs = {false, false, false, false, false, false, true};
  const std::size_t Ea = std::min(f.E, P);
  if (tiled) {
    l.threads[0] = (f.N + 31) / 32 * 128, l.group_size[0] = 128;
    l.threads[1] = Ea + (P + 31) / 32;
  } else {
    l.threads[0] = (f.N + 15) / 16 * 64, l.group_size[0] = 64;
    l.threads[1] = Ea;
  }
  return l;
}

void expert_reference(Launch& l, bool down) {
  const auto k = values_of<u32>(l.bindings[9]);
  const ExpertFixture f = fixture_of({k[0], k[1], k[2], k[4], k[5], down ? 1u : 0u, 0});
  const auto amax = values_of<float>(l.bindings[2]), outer = values_of<float>(l.bindings[3]);
  const auto input_scale = values_of<float>(l.bindings[5]);
  const auto pairs = values_of<u32>(l.bindings[7]);
  const auto offsets = values_of<u32>(l.bindings[8]);
  auto out = values_of<float>(l.bindings[6]);
  // Element i of an NVFP4 row of n values: codes then block scales.
  const auto element = [](const std::uint8_t* row, std::size_t n, std::size_t i) {
    return e2m1_of(row[i / 2] >> (i % 2 ? 4 : 0) & 15) * e4m3_of(row[n / 2 + i / 16]);
  };
  for (std::size_t e = 0; e < f.E; ++e) {
    for (u32 at = offsets[e]; at < offsets[e + 1]; ++at) {
      const std::size_t dest = pairs[2 * at] * f.K + pairs[2 * at + 1];
      const std::size_t in = f.down ? dest : pairs[2 * at];
      const std::uint8_t* x = l.bindings[4].data() + in * f.Kin;
      for (std::size_t n = 0; n < f.N; ++n) {
        const std::size_t w_row = e * f.N + n;
        double sum = 0;
        for (std::size_t i = 0; i < f.Kin; ++i) {
          const std::uint8_t code = l.bindings[0][w_row * f.Kin / 2 + i / 2];
          const double w = e2m1_of(code >> (i % 2 ? 4 : 0) & 15) * e4m3_of(l.bindings[1][w_row * f.Kin / 16 + i / 16]);
          sum += w * element(x, f.Kin, i);
        }
        out[dest * f.N + n] = static_cast<float>(sum * amax[e] / outer[e] * input_scale[in]);
      }
    }
  }
  l.bindings[6] = bytes_of(out);
}

// Gate/up at a decode row (hidden 2304), a few rows, 40 rows (tiles of 32 and
// less), several pairs an expert over inputs of whole 128-column steps and a
// rest (448: a 64-column chunk after them; 400: 16 columns); down from the
// activations of those.
const std::vector<Shape> kGateUpShapes = {
    {1, 8, 2, 2304, 32, 0}, {5, 8, 3, 64, 48, 0}, {40, 4, 2, 64, 32, 0}, {9, 4, 3, 448, 48, 0}};
const std::vector<Shape> kDownShapes = {
    {1, 8, 2, 48, 512, 1}, {5, 8, 3, 64, 48, 1}, {40, 4, 2, 80, 32, 1}, {9, 4, 3, 64, 400, 1}};

// --- br_moe_comb: shape {rows, K, H, rows the grid covers} ---------------------------

Launch comb_launch(const Shape& s) {
  const std::size_t rows = s[0], K = s[1], H = s[2];
  Launch l;
  l.bindings = {Bytes(rows * H * 4, 0xee), bytes_of(uniform(rows * K * H, -2, 2, 96)),
                bytes_of(uniform(rows * K, 0, 1.5f, 97)), bytes_of(moe_block(rows, 8, K, kRouteScale, H, 32, 0, 0))};
  l.outputs = {true, false, false, false};
  l.threads[0] = H, l.group_size[0] = 256;
  l.threads[1] = s[3];
  return l;
}

void comb_reference(Launch& l) {
  const auto k = values_of<u32>(l.bindings[3]);
  const std::size_t K = k[2], H = k[4], rows = std::min<std::size_t>(k[0], l.threads[1]);
  const auto out = values_of<float>(l.bindings[1]), w = values_of<float>(l.bindings[2]);
  auto routed = values_of<float>(l.bindings[0]);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t n = 0; n < H; ++n) {
      double sum = 0;
      for (std::size_t j = 0; j < K; ++j) sum += double{w[r * K + j]} * out[(r * K + j) * H + n];
      routed[r * H + n] = static_cast<float>(sum);
    }
  }
  l.bindings[0] = bytes_of(routed);
}

TEST(BrenlowExperts, MatchTheirFloat64References) {
  const auto gate_up = [](Launch& l) { expert_reference(l, false); };
  const auto down = [](Launch& l) { expert_reference(l, true); };
  const KernelCase cases[] = {
      {"br_route tables", kelvo_k_br_route, with_flag(kRouteShapes, 0), route_launch, route_reference, 0},
      {"br_route weights", kelvo_k_br_route, with_flag(kRouteShapes, 1), route_launch, route_reference, 1e-6},
      {"br_moe_gu", kelvo_k_br_moe_gu, with_flag(kGateUpShapes, 0), expert_launch, gate_up, 2e-5},
      {"br_moe_gu_mm", kelvo_k_br_moe_gu_mm, with_flag(kGateUpShapes, 1), expert_launch, gate_up, 2e-5},
      {"br_moe_down", kelvo_k_br_moe_down, with_flag(kDownShapes, 0), expert_launch, down, 2e-5},
      {"br_moe_down_mm", kelvo_k_br_moe_down_mm, with_flag(kDownShapes, 1), expert_launch, down, 2e-5},
      // All rows, and a grid that covers only the first three.
      {"br_moe_comb", kelvo_k_br_moe_comb, {{5, 2, 64, 5}, {2, 8, 2304, 2}, {9, 3, 16, 3}}, comb_launch,
       comb_reference, 2e-5},
  };
  for (const KernelCase& c : cases) testing::check_kernel(c);
}

TEST(BrenlowExperts, TiledFormsGiveTheBitsOfTheVectorForms) {
  for (Shape s : {Shape{40, 4, 2, 64, 32, 0}, Shape{33, 8, 3, 48, 32, 1}}) {
    const bool down = s[5] != 0;
    Launch vector = expert_launch(with_flag({s}, 0)[0]), tiled = expert_launch(with_flag({s}, 1)[0]);
    std::string error;
    ASSERT_TRUE(testing::run_kernel(down ? kelvo_k_br_moe_down : kelvo_k_br_moe_gu, vector, 3, &error)) << error;
    ASSERT_TRUE(testing::run_kernel(down ? kelvo_k_br_moe_down_mm : kelvo_k_br_moe_gu_mm, tiled, 5, &error)) << error;
    EXPECT_TRUE(vector.bindings[6] == tiled.bindings[6]) << (down ? "down" : "gate/up");
  }
}

// A product encoded as several slices (the block at binding 12) computes each
// column in exactly one slice, with the bits of the one-dispatch product.
TEST(BrenlowExperts, SlicesTogetherGiveTheBitsOfOneDispatch) {
  for (Shape s : {Shape{1, 8, 2, 2304, 32, 0, 0}, Shape{5, 8, 3, 64, 48, 1, 0}, Shape{40, 4, 2, 64, 32, 0, 1}}) {
    const bool down = s[5] != 0, tiled = s[6] != 0;
    SCOPED_TRACE(std::to_string(s[0]) + (down ? " rows down" : " rows gate/up") + (tiled ? ", tiled" : ""));
    const auto kernel = tiled ? (down ? kelvo_k_br_moe_down_mm : kelvo_k_br_moe_gu_mm)
                              : (down ? kelvo_k_br_moe_down : kelvo_k_br_moe_gu);
    Launch whole = expert_launch(s);
    std::string error;
    ASSERT_TRUE(testing::run_kernel(kernel, whole, 3, &error)) << error;
    for (const u32 slices : {2u, 5u}) {
      Launch sliced = expert_launch(s);
      sliced.bindings.resize(13);
      for (u32 k = slices; k-- > 0;) {
        sliced.bindings[12] = bytes_of(std::vector<u32>{k, slices});
        ASSERT_TRUE(testing::run_kernel(kernel, sliced, 3, &error)) << error;
      }
      EXPECT_TRUE(whole.bindings[6] == sliced.bindings[6]) << slices << " slices";
      // Alone, each slice writes its own share: the shares add up to the whole.
      std::size_t written = 0;
      for (u32 k = 0; k < slices; ++k) {
        Launch one = expert_launch(s);
        one.bindings.resize(13);
        one.bindings[12] = bytes_of(std::vector<u32>{k, slices});
        ASSERT_TRUE(testing::run_kernel(kernel, one, 3, &error)) << error;
        for (const u32 word : values_of<u32>(one.bindings[6])) written += word != 0xeeeeeeee;
      }
      EXPECT_EQ(written, whole.bindings[6].size() / 4) << slices << " slices";
    }
  }
  Launch l = expert_launch({5, 8, 3, 64, 48, 0, 0});
  l.bindings.resize(13);
  l.bindings[12] = bytes_of(std::vector<u32>{2, 2});
  std::string error;
  EXPECT_FALSE(testing::run_kernel(kelvo_k_br_moe_gu, l, 1, &error));
  EXPECT_EQ(error, "br_moe_gu: slice 2 of 2");
}

// Row 0 of a 9-row launch shares its experts with other rows' pairs; alone it
// is each expert's only pair. Its products must have the same bits.
TEST(BrenlowExperts, APairsProductsDoNotDependOnTheOtherPairsOfItsExpert) {
  for (const bool down : {false, true}) {
    const std::uint64_t d = down ? 1 : 0;
    const Shape alone{1, 4, 3, 448, 400, d}, shared{9, 4, 3, 448, 400, d};
    Launch one = expert_launch(with_flag({alone}, 0)[0]), nine = expert_launch(with_flag({shared}, 0)[0]);
    std::string error;
    const auto kernel = down ? kelvo_k_br_moe_down : kelvo_k_br_moe_gu;
    ASSERT_TRUE(testing::run_kernel(kernel, one, 3, &error)) << error;
    ASSERT_TRUE(testing::run_kernel(kernel, nine, 8, &error)) << error;
    const Bytes& row0 = one.bindings[6];
    EXPECT_TRUE(std::equal(row0.begin(), row0.end(), nine.bindings[6].begin())) << (down ? "down" : "gate/up");
  }
}

TEST(BrenlowExperts, RefuseInconsistentRoutingTables) {
  struct Fault {
    const char* what;
    bool tiled;
    unsigned binding, word;
    u32 value;
    std::string message;
  };
  // The fixture {5, 8, 3, 64, 48}: 15 pairs, experts 0 .. 7 all active.
  const Fault faults[] = {
      {"an active expert past the experts", false, 10, 1, 8, "br_moe_gu: expert id 8"},
      {"more active experts than pairs or experts", false, 10, 0, 9, "br_moe_gu: 9 active experts of at most 8"},
      {"offsets running backwards", false, 8, 2, 0, "br_moe_gu: pair range of expert"},
      {"offsets past the pairs", false, 8, 8, 16, "br_moe_gu: pair range of expert 7"},
      {"a pair's row past the rows", false, 7, 0, 5, "br_moe_gu: pair 0"},
      {"a pair's choice past the choices", false, 7, 1, 3, "br_moe_gu: pair 0"},
      {"a tile past its expert's pairs", true, 11, 4 + 2, 4, "br_moe_gu_mm: pair range of expert 0"},
      {"a tile of more than 32 pairs", true, 11, 4 + 2, 33, "br_moe_gu_mm: a tile of more than 32 pairs"},
      {"more tiles than the buffer holds", true, 11, 0, 40, "br_moe_gu_mm: 40 tiles"},
      {"a width that is not a multiple of 16", false, 9, 4, 40, "br_moe_gu: an input width"},
  };
  for (const Fault& f : faults) {
    Launch l = expert_launch({5, 8, 3, 64, 48, 0, f.tiled ? 1u : 0u});
    auto words = values_of<u32>(l.bindings[f.binding]);
    words[f.word] = f.value;
    l.bindings[f.binding] = bytes_of(words);
    std::string error;
    EXPECT_FALSE(testing::run_kernel(f.tiled ? kelvo_k_br_moe_gu_mm : kelvo_k_br_moe_gu, l, 1, &error)) << f.what;
    EXPECT_EQ(error.rfind(f.message, 0), 0u) << f.what << ": " << error;
  }
  Launch route = route_launch({4, 8, 9, 0});
  std::string error;
  EXPECT_FALSE(testing::run_kernel(kelvo_k_br_route, route, 1, &error));
  EXPECT_EQ(error, "br_route: 9 choices of 8 experts");
}

}  // namespace
}  // namespace kelvo::kernels
