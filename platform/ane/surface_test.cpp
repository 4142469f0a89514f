// surface_test.cpp: surface properties, refusals and the fault hooks.
#include "platform/ane/surface.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kelvo::platform::ane {
namespace {

TEST(Surface, KeepsItsPropertiesOverAlignedZeroedMemory) {
  // The rows need 100 x 2 = 200 bytes and have 256; three of them fill 768 of the 16384 bytes, so
  // each check in create_surface() passes.
  const SurfaceProperties p{100, 3, 2, 256, 16384, kPixelL00h};
  auto s = create_surface(p);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->width(), 100u);
  EXPECT_EQ(s->height(), 3u);
  EXPECT_EQ(s->bytes_per_element(), 2u);
  EXPECT_EQ(s->bytes_per_row(), 256u);
  EXPECT_EQ(s->alloc_size(), 16384u);
  EXPECT_EQ(s->pixel_format(), kPixelL00h);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s->base_address()) % 16384, 0u);
  const auto* b = static_cast<const unsigned char*>(s->base_address());
  for (std::size_t i = 0; i < 16384; ++i) ASSERT_EQ(b[i], 0) << i;
  EXPECT_EQ(kPixelL008, 0x4C303038u);  // 'L008'
}

// Each case breaks one rule and keeps the others, so a refusal points at that rule. For the last
// two: 100 x 2 = 200 bytes do not fit a row of 128, and 300 rows of 64 bytes need 19200, more than
// 16384.
TEST(Surface, RefusesPropertiesItCannotHold) {
  struct Case {
    const char* name;
    SurfaceProperties p;
  } cases[] = {
      {"no width", {0, 3, 1, 64, 16384, kPixelL008}},
      {"no height", {8, 0, 1, 64, 16384, kPixelL008}},
      {"unknown format", {8, 3, 1, 64, 16384, 0x42475241}},
      {"element size against the format", {8, 3, 2, 64, 16384, kPixelL008}},
      {"rows shorter than the width", {100, 3, 2, 128, 16384, kPixelL00h}},
      {"allocation short of the rows", {8, 300, 1, 64, 16384, kPixelL008}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(create_surface(c.p), nullptr);
  }
}

TEST(Surface, FaultHooks) {
  const SurfaceProperties p{8, 3, 1, 64, 16384, kPixelL008};
  fail_surface_creations(1);
  EXPECT_EQ(create_surface(p), nullptr);
  ASSERT_NE(create_surface(p), nullptr);  // one failure only
  misreport_surface_rows(1);
  // The hook adds 64 to the 64 asked for; the next creation is back at 64 because the count is
  // used up.
  EXPECT_EQ(create_surface(p)->bytes_per_row(), 128u);
  EXPECT_EQ(create_surface(p)->bytes_per_row(), 64u);
}

TEST(Surface, CountsTheLiveOnes) {
  const SurfaceProperties p{8, 3, 1, 64, 16384, kPixelL008};
  // Compared against a starting count, so surfaces held elsewhere in the process do not matter.
  const long before = live_surfaces();
  auto a = create_surface(p);
  auto b = a;  // a second reference is the same surface
  EXPECT_EQ(live_surfaces(), before + 1);
  fail_surface_creations(1);
  EXPECT_EQ(create_surface(p), nullptr);
  EXPECT_EQ(live_surfaces(), before + 1);
  // Both references must go before the destructor runs and lowers the count.
  a = b = nullptr;
  EXPECT_EQ(live_surfaces(), before);
}

}  // namespace
}  // namespace kelvo::platform::ane
