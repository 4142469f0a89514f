#include "macos-helper/HelperKit/sample_text.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace kelvo::helper {
namespace {

// Texts with the samples they stand for, or none.
TEST(SampleText, DecodesOnlyStandardBase64OfWholeSamples) {
  struct Case {
    const char* text;
    std::optional<std::vector<float>> samples;
  };
  const Case cases[] = {
      {"", std::vector<float>{}},
      {"AACAPw==", std::vector<float>{1.0f}},                 // 00 00 80 3f
      {"AACAvwAAAEA=", std::vector<float>{-1.0f, 2.0f}},      // 00 00 80 bf 00 00 00 40
      {"AAAAAAAAAAA=", std::vector<float>{0.0f, 0.0f}},       // 8 bytes, one '='
      {"AAAAAAAA", std::nullopt},                             // 6 bytes: not whole samples
      {"AACA", std::nullopt},                                 // 3 bytes
      {"AACAPw=", std::nullopt},                              // padding cut short
      {"AACAPw", std::nullopt},                               // no padding
      {"AACAPw==AACAPw==", std::nullopt},                     // padding inside
      {"AAC APw=", std::nullopt},                             // white space
      {"AACAPw==\n", std::nullopt},                           // line break
      {"AA-APw==", std::nullopt},                             // URL alphabet
      {"A===", std::nullopt},
      {"====", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = decode(c.text);
    EXPECT_EQ(got, c.samples);
  }
}

TEST(SampleText, EncodesLittleEndianFloatsAndRoundTripsEveryBit) {
  EXPECT_EQ(encode(std::vector<float>{}), "");
  EXPECT_EQ(encode(std::vector<float>{1.0f}), "AACAPw==");
  EXPECT_EQ(encode(std::vector<float>{-1.0f, 2.0f}), "AACAvwAAAEA=");
  EXPECT_EQ(encode(std::vector<float>{0.0f, 0.0f, 0.0f}), "AAAAAAAAAAAAAAAA");

  // Every padding length and values whose bits a float conversion would lose.
  std::vector<float> s = {-0.0f, std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::infinity(),
                          std::bit_cast<float>(std::uint32_t{0x7fc00001}),  // NaN payload
                          0.123456789f};
  for (std::size_t n = 0; n <= s.size(); ++n) {
    SCOPED_TRACE(n);
    const std::vector<float> part(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    const auto back = decode(encode(part));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>((*back)[i]), std::bit_cast<std::uint32_t>(part[i]));
    }
  }
}

}  // namespace
}  // namespace kelvo::helper
