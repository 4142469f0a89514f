// weights_test.cpp: the weights file's header, its rotation matrix and the
// split's signs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/ane/half.h"
#include "engine/ane/split_testing.h"

namespace kelvo::ane {
namespace {

using platform::ane::half_to_float;
using testing::planned;

// The 128 header bytes for a data size of `size`, built by hand.
std::vector<std::uint8_t> header(std::uint64_t size) {
  std::vector<std::uint8_t> h(128, 0);
  h[0] = 1;                                           // one blob
  h[4] = 2;                                           // format version
  h[64] = 0xEF, h[65] = 0xBE, h[66] = 0xAD, h[67] = 0xDE;  // blob marker
  h[68] = 1;                                          // 16-bit float
  for (int k = 0; k < 8; ++k) h[72 + k] = static_cast<std::uint8_t>(size >> (8 * k));
  h[80] = 128;                                        // data offset
  return h;
}

float element(const std::vector<std::uint8_t>& file, std::size_t r, std::size_t c) {
  const std::size_t at = 128 + (r * 512 + c) * 2;
  return half_to_float(static_cast<std::uint16_t>(file[at] | file[at + 1] << 8));
}

TEST(Weights, HeaderAndSize) {
  struct Case {
    unsigned units;
    std::size_t bytes;
  } cases[] = {{1, 128 + 524288}, {3, 128 + 3 * 524288}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    auto impl = planned({1024, 3072, c.units, 256, 512});
    const std::vector<std::uint8_t> file = impl->weights();
    ASSERT_EQ(file.size(), c.bytes);
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + 128), header(c.units * 524288ull));
  }
}

// Sylvester's construction: H(2n) = [[H, H], [H, -H]] from H(1) = [1].
std::vector<std::vector<int>> sylvester(std::size_t n) {
  std::vector<std::vector<int>> h = {{1}};
  while (h.size() < n) {
    const std::size_t m = h.size();
    std::vector<std::vector<int>> next(2 * m, std::vector<int>(2 * m));
    for (std::size_t r = 0; r < m; ++r) {
      for (std::size_t c = 0; c < m; ++c) {
        next[r][c] = next[r][c + m] = next[r + m][c] = h[r][c];
        next[r + m][c + m] = -h[r][c];
      }
    }
    h = std::move(next);
  }
  return h;
}

// Every unit holds the same signed Hadamard block, scaled by 1/sqrt(512) as
// the nearest half (0x29A8); its rows are orthonormal within half error.
TEST(Weights, RotationIsASignedHadamardMatrix) {
  auto impl = planned({1024, 3072, 2, 256, 512});
  const std::vector<std::uint8_t> file = impl->weights();
  const std::vector<std::vector<int>> h = sylvester(512);
  const float k = half_to_float(0x29A8);
  int mismatches = 0;
  for (std::size_t r = 0; r < 1024 && mismatches < 5; ++r) {
    for (std::size_t c = 0; c < 512; ++c) {
      const float want = impl->signs[r % 512] * static_cast<float>(h[r % 512][c]) * k;
      if (element(file, r, c) != want) {
        ADD_FAILURE() << "element (" << r << ", " << c << ") is " << element(file, r, c) << ", want " << want;
        if (++mismatches == 5) break;
      }
    }
  }
  std::vector<double> m(512 * 512);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = element(file, i / 512, i % 512);
  double worst = 0;
  for (std::size_t a = 0; a < 512; ++a) {
    for (std::size_t b = a; b < 512; ++b) {
      double dot = 0;
      for (std::size_t c = 0; c < 512; ++c) dot += m[a * 512 + c] * m[b * 512 + c];
      worst = std::max(worst, std::fabs(dot - (a == b ? 1.0 : 0.0)));
    }
  }
  // 512 x 0x29A8^2 = 0.99976: the half's relative error 2^-11 at most, twice.
  EXPECT_LT(worst, 1e-3);
}

TEST(Weights, Signs) {
  const std::vector<float> s = split_signs();
  ASSERT_EQ(s.size(), 512u);
  EXPECT_EQ(s, split_signs());  // the same for every split
  int plus = 0;
  for (float v : s) {
    EXPECT_TRUE(v == 1.0f || v == -1.0f);
    plus += v == 1.0f;
  }
  EXPECT_GT(plus, 200);  // a fair draw, not a constant
  EXPECT_LT(plus, 312);
}

// An independent reader (its own Mersenne Twister, Sylvester's matrix and
// Python's half packing) agrees with the whole file, byte for byte.
TEST(Weights, IndependentReaderAgrees) {
  const std::string python = KELVO_PYTHON;
  ASSERT_FALSE(python.empty()) << "no python3 found at configure time";
  auto impl = planned({1024, 3072, 2, 256, 512});
  const std::vector<std::uint8_t> file = impl->weights();
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("kelvo-ane-weights-" + std::to_string(getpid()) + ".bin");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
  const std::string command = python + " " KELVO_SOURCE_DIR "/weights_check.py " + path.string() + " " +
                              std::to_string(kSignSeed) + " 2 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = pclose(p);
  std::filesystem::remove(path);
  EXPECT_EQ(out, "ok\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kelvo::ane
