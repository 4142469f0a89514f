// interpret_test.cpp: each operation against a scalar reference written out
// here, and strided reads and writes of surfaces.
#include "platform/ane/soft/interpret.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "platform/ane/half.h"

namespace kelvo::platform::ane::soft {
namespace {

// A tensor of halves drawn from [-2, 2).
Tensor random(Shape shape, unsigned seed) {
  // A fixed seed makes a run repeatable, and the tests compute their expected values from the
  // drawn data instead of spelling them out.
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-2, 2);
  Tensor t;
  t.shape = shape;
  std::size_t n = 1;
  for (auto s : shape) n *= static_cast<std::size_t>(s);
  // Rounding here makes each input exactly representable as a half, so a difference in a test
  // comes from the operation and not from its input.
  for (std::size_t i = 0; i < n; ++i) t.data.push_back(to_half(d(g)));
  return t;
}

// Row-major lookup for tensors of rank 4 only. In shape [1, 1, 3, 4], the element (0, 0, 2, 1) is
// at (2 * 4) + 1 = 9. The indices are not checked against the shape.
float at(const Tensor& t, std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
  const Shape& s = t.shape;
  return t.data[static_cast<std::size_t>(((a * s[1] + b) * s[2] + c) * s[3] + d)];
}

// One left operand against four shapes of right operand; the reference picks the matching element
// by hand.
TEST(Ops, MulBroadcasts) {
  const Tensor x = random({1, 1, 3, 4}, 1);
  struct Case {
    const char* name;
    Tensor y;
  } cases[] = {
      {"per row", random({1, 1, 3, 1}, 2)},
      {"per column", random({1, 1, 1, 4}, 3)},
      {"same shape", random({1, 1, 3, 4}, 4)},
      {"scalar", Tensor::scalar(0.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor out = binary(Binary::kMul, x, c.y);
    ASSERT_EQ(out.shape, (Shape{1, 1, 3, 4}));
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 4; ++j) {
        float y;
        // A scalar has shape [], which at() cannot index, so its single value is taken directly.
        if (c.y.shape.empty()) {
          y = c.y.data[0];
        } else {
          // A dimension of 1 is stretched by pinning its index to 0, whatever the output position.
          y = at(c.y, 0, 0, c.y.shape[2] == 1 ? 0 : i, c.y.shape[3] == 1 ? 0 : j);
        }
        // The product of two halves needs at most 22 significant bits and is exact in a float, so
        // the result is rounded just once.
        EXPECT_EQ(at(out, 0, 0, i, j), to_half(at(x, 0, 0, i, j) * y)) << i << "," << j;
      }
    }
  }
  // A scalar on the left (real_div's 127 / fl).
  const Tensor d = binary(Binary::kDiv, Tensor::scalar(127), random({1, 1, 1, 4}, 5));
  // The left operand has no dimensions, so the whole output shape has to come from the right one.
  EXPECT_EQ(d.shape, (Shape{1, 1, 1, 4}));
}

TEST(Ops, OtherElementwise) {
  const Tensor x = random({1, 1, 2, 3}, 6), y = random({1, 1, 2, 3}, 7);
  const Tensor add = binary(Binary::kAdd, x, y), max = binary(Binary::kMax, x, y);
  const Tensor th = unary(Unary::kTanh, x), ab = unary(Unary::kAbs, x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(add.data[i], to_half(x.data[i] + y.data[i]));
    // The maximum is one of the two inputs and already a half, so no rounding is expected; the
    // same holds for abs below.
    EXPECT_EQ(max.data[i], std::max(x.data[i], y.data[i]));
    EXPECT_EQ(th.data[i], to_half(std::tanh(x.data[i])));
    EXPECT_EQ(ab.data[i], std::fabs(x.data[i]));
  }
}

TEST(Ops, MatmulAccumulatesInSinglePrecision) {
  const Tensor x = random({1, 1, 3, 5}, 8), y = random({1, 1, 5, 2}, 9);
  const Tensor out = matmul(x, y);
  ASSERT_EQ(out.shape, (Shape{1, 1, 3, 2}));
  for (int m = 0; m < 3; ++m) {
    for (int n = 0; n < 2; ++n) {
      // The sum stays in a float and runs over k in ascending order. Float addition is not
      // associative, so another order, or rounding to half at each step, could change the last
      // bit.
      float acc = 0;
      for (int k = 0; k < 5; ++k) acc += at(x, 0, 0, m, k) * at(y, 0, 0, k, n);
      EXPECT_EQ(at(out, 0, 0, m, n), to_half(acc));
    }
  }
}

// Two groups: output channels 0-1 read input channels 0-1, 2-3 read 2-3.
TEST(Ops, GroupedConv) {
  // The weight holds 4 output channels, each over 4 / 2 = 2 input channels, hence [4, 2, 1, 1].
  const Tensor x = random({1, 4, 1, 3}, 10), w = random({4, 2, 1, 1}, 11);
  const Tensor out = conv1x1(x, w, 2);
  ASSERT_EQ(out.shape, (Shape{1, 4, 1, 3}));
  for (int o = 0; o < 4; ++o) {
    // First input channel of the output's group: outputs 0 and 1 start at 0, outputs 2 and 3 at 2.
    // The weight's own channel index restarts at 0 in both groups.
    const int first = o < 2 ? 0 : 2;
    for (int p = 0; p < 3; ++p) {
      const float acc = at(w, o, 0, 0, 0) * at(x, 0, first, 0, p) + at(w, o, 1, 0, 0) * at(x, 0, first + 1, 0, p);
      EXPECT_EQ(at(out, 0, o, 0, p), to_half(acc)) << o << "," << p;
    }
  }
  // One group: every output reads every input.
  const Tensor w1 = random({2, 4, 1, 1}, 12);
  const Tensor one = conv1x1(x, w1, 1);
  float acc = 0;
  for (int c = 0; c < 4; ++c) acc += at(w1, 1, c, 0, 0) * at(x, 0, c, 0, 2);
  EXPECT_EQ(at(one, 0, 1, 0, 2), to_half(acc));
}

TEST(Ops, ReduceMaxKeepsDimensions) {
  const Tensor x = random({1, 1, 3, 4}, 13);
  const Tensor kept = reduce_max(x, {2}, true);
  ASSERT_EQ(kept.shape, (Shape{1, 1, 1, 4}));
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(at(kept, 0, 0, 0, j), std::max({at(x, 0, 0, 0, j), at(x, 0, 0, 1, j), at(x, 0, 0, 2, j)}));
  }
  // Without keep_dims the reduced dimension disappears: [1, 1, 3, 4] becomes [1, 1, 4].
  EXPECT_EQ(reduce_max(x, {2}, false).shape, (Shape{1, 1, 4}));
}

TEST(Ops, QuantizeRoundsToEvenAndSaturates) {
  Tensor x;
  x.shape = {1, 1, 1, 12};
  // With a scale of 1 these hit the edges: 127.5 ties to 128 and saturates to 127, 126.5 ties down
  // to 126, -127.5 ties to -128, infinity saturates and NaN becomes 0.
  x.data = {127.5f, -127.5f, 126.5f, -128.5f, 300.0f, -300.0f, 0.5f, 1.5f, -2.5f, 127.25f, INFINITY, NAN};
  const Tensor q = quantize(x, 1);
  EXPECT_EQ(q.type, DType::kInt8);
  EXPECT_EQ(q.data, (std::vector<float>{127, -128, 126, -128, 127, -128, 0, 2, -2, 127, 127, 0}));
  // With a scale: x / scale first.
  x.data = {0.75f, -0.25f, 0.25f, 0.125f, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(quantize(x, 0.5).data[0], 2);   // 1.5 -> 2
  // Negative and positive zero compare equal, so either sign of zero passes.
  EXPECT_EQ(quantize(x, 0.5).data[1], -0);  // -0.5 -> 0
  EXPECT_EQ(quantize(x, 0.5).data[2], 0);   // 0.5 -> 0
  Tensor i;
  i.type = DType::kInt8;
  i.shape = {1, 1, 1, 3};
  i.data = {-128, 5, 127};
  // Dividing by 128 only shifts the exponent, so these results are exact and can be compared
  // without rounding.
  EXPECT_EQ(dequantize(i, 1.0 / 128).data, (std::vector<float>{-1, 5.0f / 128, 127.0f / 128}));
}

TEST(Ops, ReshapeSliceConcat) {
  const Tensor x = random({1, 1, 4, 3}, 14);
  const Tensor r = reshape(x, {1, 4, 1, 3});
  EXPECT_EQ(r.data, x.data);
  // Begin is an offset per dimension, so element (1, 1) of the slice is element (2, 2) of x.
  const Tensor s = slice_by_size(x, {0, 0, 1, 1}, {1, 1, 2, 2});
  ASSERT_EQ(s.shape, (Shape{1, 1, 2, 2}));
  EXPECT_EQ(at(s, 0, 0, 0, 0), at(x, 0, 0, 1, 1));
  EXPECT_EQ(at(s, 0, 0, 1, 1), at(x, 0, 0, 2, 2));
  const Tensor tail = random({1, 1, 1, 3}, 15);
  const Tensor c = concat({&x, &tail}, 2);
  ASSERT_EQ(c.shape, (Shape{1, 1, 5, 3}));
  EXPECT_EQ(at(c, 0, 0, 3, 2), at(x, 0, 0, 3, 2));
  EXPECT_EQ(at(c, 0, 0, 4, 1), at(tail, 0, 0, 0, 1));
  const Tensor side = random({1, 1, 4, 1}, 16);
  // Along the last dimension the inputs alternate in memory: three values of x, then one of side,
  // for each row.
  const Tensor c3 = concat({&x, &side}, 3);
  ASSERT_EQ(c3.shape, (Shape{1, 1, 4, 4}));
  EXPECT_EQ(at(c3, 0, 0, 2, 3), at(side, 0, 0, 2, 0));
  EXPECT_EQ(at(c3, 0, 0, 2, 2), at(x, 0, 0, 2, 2));
}

// A narrow surface 5 wide with rows of 64 bytes, read as 2 x 3; a wide one
// written as 2 x 3 into rows of 64 bytes; and strides that are not the
// surface's.
TEST(Buffers, StridedReadsAndWrites) {
  auto narrow = create_surface({5, 2, 1, 64, 16384, kPixelL008});
  auto* b = static_cast<std::int8_t*>(narrow->base_address());
  for (int i = 0; i < 2; ++i) {
    // All five columns are filled, so a read that takes rows as 3 or 5 apart instead of 64 returns
    // wrong values.
    for (int j = 0; j < 5; ++j) b[i * 64 + j] = static_cast<std::int8_t>(-10 * i - j);
  }
  // Strides count elements: 64 bytes / 1 = 64 per row, and 2 rows * 64 = 128 per plane.
  BufferType t{DType::kInt8, {1, 1, 2, 3}, {128, 128, 64, 1}, {1, 1, 1, 1}};
  const Tensor x = read_buffer(t, *narrow, "x0");
  EXPECT_EQ(x.data, (std::vector<float>{0, -1, -2, -10, -11, -12}));

  auto wide = create_surface({4, 3, 2, 64, 16384, kPixelL00h});
  // Two-byte elements give 64 / 2 = 32 per row and 3 rows * 32 = 96 per plane, although the shape
  // uses just 2 of the 3 rows.
  BufferType w{DType::kFp16, {1, 1, 2, 3}, {96, 96, 32, 1}, {1, 1, 1, 1}};
  Tensor y;
  y.shape = {1, 1, 2, 3};
  y.data = {1, 2, 3, 4, 5, 6};
  write_buffer(w, y, *wide, "y");
  const auto* h = static_cast<const std::uint16_t*>(wide->base_address());
  EXPECT_EQ(half_to_float(h[0]), 1);
  EXPECT_EQ(half_to_float(h[2]), 3);
  EXPECT_EQ(half_to_float(h[3]), 0);  // past the shape: untouched
  // The pointer steps over 16-bit elements, so the second row starts at 32 and not at 64.
  EXPECT_EQ(half_to_float(h[32]), 4);
  EXPECT_EQ(half_to_float(h[34]), 6);

  // The bad layouts differ from the good one in one respect each. The fp16 case has strides that
  // suit two-byte elements (64 / 2 = 32, 2 * 32 = 64), which leaves the element type as the
  // mismatch.
  struct Case {
    const char* name;
    BufferType t;
    std::string error;
  } cases[] = {
      {"row stride", {DType::kInt8, {1, 1, 2, 3}, {128, 128, 32, 1}, {1, 1, 1, 1}},
       "x0: strides [128, 128, 32, 1] are not its surface's [128, 128, 64, 1]"},
      {"plane stride", {DType::kInt8, {1, 1, 2, 3}, {192, 192, 64, 1}, {1, 1, 1, 1}},
       "x0: strides [192, 192, 64, 1] are not its surface's [128, 128, 64, 1]"},
      {"too many rows", {DType::kInt8, {1, 1, 3, 3}, {128, 128, 64, 1}, {1, 1, 1, 1}},
       "x0: shape [1, 1, 3, 3] does not fit its surface"},
      {"element type", {DType::kFp16, {1, 1, 2, 3}, {64, 64, 32, 1}, {1, 1, 1, 1}},
       "x0: its element type does not match its surface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_buffer(c.t, *narrow, "x0");
      // Reached only when the read did not throw; without it a layout wrongly accepted would pass
      // silently.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace kelvo::platform::ane::soft
