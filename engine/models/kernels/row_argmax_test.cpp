// row_argmax_test.cpp: row_argmax through the harness (1, 3 and 8 parts on
// the process's path; ctest runs the binary once per path) and every path's
// body against the scalar one on rows built to catch lane-merging mistakes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/kernel_harness.h"
#include "engine/models/kernels/routines.h"
#include "platform/gpu/device.h"
#include "platform/gpu/library.h"

extern "C" int kelvo_k_row_argmax(const kelvo_kernel_call* call);

namespace kelvo::kernels {
namespace {

using testing::KernelCase;
using testing::Launch;
using testing::Shape;

constexpr float kInf = std::numeric_limits<float>::infinity();

// The answer by definition: lowest column of the largest non-NaN value, 0
// when nothing is above -infinity.
std::int32_t argmax_reference(const float* x, std::uint64_t n) {
  std::int32_t at = 0;
  double best = -kInf;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!std::isnan(x[i]) && x[i] > best) {
      best = x[i];
      at = static_cast<std::int32_t>(i);
    }
  }
  return at;
}

// Shape {rows, width}: random rows with repeated maxima, so ties decide.
Launch argmax_launch(const Shape& s) {
  const std::uint64_t rows = s[0], width = s[1];
  std::mt19937 rng(static_cast<std::uint32_t>(rows * 131 + width));
  std::uniform_int_distribution<int> level(-20, 20);
  std::vector<float> x(rows * width);
  for (float& v : x) v = static_cast<float>(level(rng)) * 0.5f;
  Launch l;
  l.bindings = {std::vector<std::uint8_t>(x.size() * 4), std::vector<std::uint8_t>(rows * 4, 0xee),
                std::vector<std::uint8_t>(4)};
  if (!x.empty()) std::memcpy(l.bindings[0].data(), x.data(), x.size() * 4);
  const std::uint32_t w = static_cast<std::uint32_t>(width);
  std::memcpy(l.bindings[2].data(), &w, 4);
  l.outputs = {false, true, false};
  l.threads[0] = rows * 1024;
  l.group_size[0] = 1024;
  return l;
}

void argmax_expected(Launch& l) {
  std::uint32_t width;
  std::memcpy(&width, l.bindings[2].data(), 4);
  const std::uint64_t rows = l.bindings[1].size() / 4;
  std::vector<float> x(rows * width);
  if (!x.empty()) std::memcpy(x.data(), l.bindings[0].data(), x.size() * 4);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::int32_t t = argmax_reference(x.data() + r * width, width);
    std::memcpy(l.bindings[1].data() + 4 * r, &t, 4);
  }
}

TEST(RowArgmax, MatchesItsReferenceAtEveryPartCount) {
  const KernelCase c{"row_argmax",
                     kelvo_k_row_argmax,
                     {{1, 1}, {1, 7}, {3, 16}, {5, 17}, {8, 100}, {11, 1000}, {2, 4099}, {4, 0}},
                     argmax_launch,
                     argmax_expected,
                     0};
  testing::check_kernel(c);
}

TEST(RowArgmax, RefusesBindingsShorterThanItsGrid) {
  struct Case {
    const char* name;
    int binding;         // shortened by 4 bytes
    std::string message;
  } cases[] = {
      {"short rows", 0, "row_argmax: buffer 0 holds 476 bytes, needs 480"},
      {"short tokens", 1, "row_argmax: buffer 1 holds 8 bytes, needs 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch l = argmax_launch({3, 40});
    l.bindings[c.binding].resize(l.bindings[c.binding].size() - 4);
    std::string error;
    EXPECT_FALSE(testing::run_kernel(kelvo_k_row_argmax, l, 3, &error));
    EXPECT_EQ(error, c.message);
  }
  Launch l = argmax_launch({3, 40});
  const std::uint32_t huge = 0xffffffffu;
  std::memcpy(l.bindings[2].data(), &huge, 4);
  l.threads[0] = std::uint64_t{1} << 40;  // rows x width overflows 64 bits
  l.group_size[0] = 1;
  std::string error;
  EXPECT_FALSE(testing::run_kernel(kelvo_k_row_argmax, l, 1, &error));
  EXPECT_EQ(error, "row_argmax: sizes overflow");
}

// Every path this machine runs against the scalar body: the maximum in
// each lane position, in the tail, repeated across lanes, beside NaN and
// infinities, over widths around the vector widths.
TEST(RowArgmax, EveryPathGivesTheScalarAnswer) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* name;
    std::vector<float> values;
  };
  std::vector<Row> rows = {
      {"all equal", std::vector<float>(40, 2.0f)},
      {"all -inf", std::vector<float>(40, -kInf)},
      {"all NaN", std::vector<float>(40, nan)},
      {"NaN first", {nan, 1, 2, 3, 9, 4, 5, 6, 7, 8, 1, 1, 1, 1, 1, 1, 1, 1, 9}},
      {"+inf twice", {0, 1, kInf, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, kInf, 1}},
      {"-0 before +0", {-0.0f, 0.0f, -1, -2, -3, -4, -5, -6, -7, -8, -9, -9, -9, -9, -9, -9, -9}},
  };
  for (int width : {1, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65}) {
    for (int at = 0; at < width; at += 3) {
      std::vector<float> v(width);
      for (int i = 0; i < width; ++i) v[i] = static_cast<float>((i * 7) % 5);
      v[at] = 10;
      if (at + 8 < width) v[at + 8] = 10;   // the same maximum one AVX2 vector later
      if (at + 16 < width) v[at + 16] = 10;  // and one AVX-512 vector later
      rows.push_back({"placed", v});
    }
  }
  for (Isa isa : {Isa::kScalar, Isa::kAvx2, Isa::kAvx512}) {
    if (static_cast<int>(isa) > static_cast<int>(supported_isa())) continue;
    SCOPED_TRACE(isa_name(isa));
    for (const Row& row : rows) {
      std::int32_t got = -1;
      routines_for(isa).row_argmax(row.values.data(), row.values.size(), &got, 0, 1);
      EXPECT_EQ(got, argmax_reference(row.values.data(), row.values.size()))
          << row.name << " width " << row.values.size();
    }
  }
}

TEST(KernelTable, EveryRowIsExportedByTheBuiltLibrary) {
  gpu::DeviceOptions options;
  options.pool_threads = 2;
  auto device = gpu::Device::create(options);
  std::string error;
  auto lib = device->new_library(KELVO_BIN_DIR "/kelvo.metallib", &error);
  ASSERT_NE(lib, nullptr) << error;
  ASSERT_GT(kKernelCount, 1u);
  for (unsigned i = 0; i < kKernelCount; ++i) EXPECT_TRUE(lib->has_function(kKernelNames[i])) << kKernelNames[i];
  EXPECT_FALSE(lib->has_function("run_copyf"));
}

}  // namespace
}  // namespace kelvo::kernels
