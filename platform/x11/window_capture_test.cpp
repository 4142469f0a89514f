// The picture scaling of window captures (the captures themselves are tested
// under the helper's test bed).
#include "platform/x11/window_capture.h"

#include <gtest/gtest.h>

namespace kelvo::platform::x11 {
namespace {

std::vector<std::uint8_t> grey(const std::vector<int>& values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v), 255});
  return out;
}

std::vector<int> reds(const Picture& p) {
  std::vector<int> out;
  for (std::size_t i = 0; i < p.rgba.size(); i += 4) out.push_back(p.rgba[i]);
  return out;
}

TEST(ScaleArea, AveragesTheCoveredPixels) {
  struct Row {
    const char* name;
    int w, h;
    std::vector<int> in;
    int ow, oh;
    std::vector<int> out;
  } rows[] = {
      {"same size", 2, 1, {10, 20}, 2, 1, {10, 20}},
      {"halves", 4, 2, {0, 100, 200, 40, 100, 0, 40, 200}, 2, 1, {50, 120}},
      // 3 to 2: each output pixel covers one and a half source pixels.
      {"partly covered", 3, 1, {0, 90, 180}, 2, 1, {30, 150}},
      {"to one", 2, 2, {0, 255, 255, 0}, 1, 1, {128}},  // 127.5 rounds away from zero
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::uint8_t> in = grey(row.in);
    const Picture p = scale_area(in.data(), row.w, row.h, row.ow, row.oh);
    EXPECT_EQ(p.width, row.ow);
    EXPECT_EQ(p.height, row.oh);
    EXPECT_EQ(reds(p), row.out);
    for (std::size_t i = 3; i < p.rgba.size(); i += 4) EXPECT_EQ(p.rgba[i], 255);
  }
}

}  // namespace
}  // namespace kelvo::platform::x11
