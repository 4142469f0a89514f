/*
 * Checks how the mock engine plans, hashes, feeds and forgets pictures, using synthetic images
 * with known bytes. A picture is first encoded into an id, and that id then leads to its size
 * plan, its feature rows or a feed into a sequence. The tests compare these results with figures
 * worked out by hand and pin the order in which bad input is refused. The last test also opens a
 * prefix store, because whether a sequence can be stored shows whether it still counts as holding
 * a picture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/picture.h"
#include "engine/mock/mock_engine.h"
#include "engine/mock/mock_engine_testing.h"

namespace kelvo::mock {
namespace {

using Tokens = std::vector<std::int32_t>;

RgbImage picture(std::int32_t w, std::int32_t h) {
  RgbImage img{w, h, {}};
  // The bytes depend only on their index, so two calls with the same size give equal pixels and
  // therefore equal hashes. The cast keeps the low 8 bits: index 37 gives 259, stored as 3.
  for (std::int64_t i = 0; i < std::int64_t{w} * h * 3; ++i) img.pixels.push_back(static_cast<std::uint8_t>(i * 7));
  return img;
}

TEST(MockPictures, EncodeAndFeed) {
  auto e = make_test_engine(R"({"vision": true})");
  EXPECT_TRUE(e->has_vision());
  const std::int32_t id = e->encode_image(picture(64, 64), {4, 4});
  EXPECT_EQ(id, 1);
  ImageInfo info;
  ASSERT_TRUE(e->image_info(id, info));
  EXPECT_EQ(info.width, 64);
  EXPECT_EQ(info.height, 64);
  EXPECT_EQ(info.resized_width, 64);
  EXPECT_EQ(info.resized_height, 64);
  EXPECT_EQ(info.grid_height, 2);
  EXPECT_EQ(info.grid_width, 2);
  EXPECT_EQ(info.rows, 4);
  // The 2 x 2 grid gives 4 rows, and the start and end markers bring the fed count to 6.
  EXPECT_EQ(info.fed_rows, 6);
  EXPECT_EQ(info.seconds, 0);

  const std::int32_t s = e->create();
  ASSERT_TRUE(e->feed(s, {300, 301}));
  ASSERT_TRUE(e->feed_image(s, id));
  const MockTokenizer& t = static_cast<const MockTokenizer&>(e->tokenizer());
  Tokens held;
  ASSERT_TRUE(e->tokens(s, held));
  EXPECT_EQ(held, (Tokens{300, 301, t.vision_start, t.image_pad, t.image_pad, t.image_pad, t.image_pad,
                          t.vision_end}));
  // Marker tokens count as fed tokens: 2 plain ones plus 6 for the picture.
  EXPECT_EQ(e->stats().tokens_fed, 8);
  EXPECT_TRUE(e->invariants_hold());
}

// The block budget: at least one block, at most the larger bound.
TEST(MockPictures, SizePlans) {
  struct Case {
    std::int32_t w, h, min_blocks, max_blocks;
    std::int32_t resized_w, resized_h, rows;
  };
  // For 640 x 480 the budget of 16 blocks forces a reduction to 128 x 96, which is 4 x 3 = 12
  // blocks. For 48 x 80 the sides are 1.5 and 2.5 blocks, and both round to 2.
  const Case cases[] = {
      {64, 64, 4, 4, 64, 64, 4},
      {1, 1, 0, 0, 32, 32, 1},      // the least count is taken as 1 block
      {1, 1, -3, -9, 32, 32, 1},
      {100, 50, 1, 0, 32, 32, 1},   // the most count is at least the least
      {640, 480, 4, 16, 128, 96, 12},
      {48, 80, 1, 100, 64, 64, 4},  // ties to even
  };
  auto e = make_test_engine(R"({"vision": true})");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " [" << c.min_blocks << ", " << c.max_blocks << "]");
    ImageInfo info;
    // The options take the maximum first and the minimum second, the reverse of the order in the
    // table.
    ASSERT_TRUE(e->image_info(e->encode_image(picture(c.w, c.h), {c.max_blocks, c.min_blocks}), info));
    EXPECT_EQ(info.resized_width, c.resized_w);
    EXPECT_EQ(info.resized_height, c.resized_h);
    EXPECT_EQ(info.rows, c.rows);
    EXPECT_EQ(info.fed_rows, c.rows + 2);
  }
}

TEST(MockPictures, Errors) {
  auto e = make_test_engine(R"({"vision": true})");
  auto blind = make_test_engine("{}");
  const std::int32_t s = e->create();
  const std::int32_t known = e->encode_image(picture(32, 32), {1, 1});
  RgbImage short_pixels = picture(4, 4);
  // Leaves 47 bytes where 4 x 4 x 3 = 48 are required.
  short_pixels.pixels.pop_back();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // The two rows with sequence 77 fix the order of checks in feed_image: the picture is looked up
  // before the sequence, so an unknown picture is reported even when both are bad.
  const Case cases[] = {
      {"no vision", [&] { blind->encode_image(picture(32, 32), {1, 1}); }, "This model cannot read pictures."},
      {"no width", [&] { e->encode_image(RgbImage{0, 4, {}}, {1, 1}); }, "encode_image: not an RGB picture."},
      {"negative height", [&] { e->encode_image(RgbImage{4, -1, {}}, {1, 1}); },
       "encode_image: not an RGB picture."},
      {"pixels missing", [&] { e->encode_image(short_pixels, {1, 1}); }, "encode_image: not an RGB picture."},
      {"201 to 1", [&] { e->encode_image(picture(201, 1), {1, 1}); },
       "This picture is too elongated to read (more than 200 to 1)."},
      {"unknown picture", [&] { e->feed_image(s, 99); }, "feed_image: unknown picture"},
      {"unknown picture before a bad sequence", [&] { e->feed_image(77, 99); }, "feed_image: unknown picture"},
      {"bad sequence", [&] { e->feed_image(77, known); }, "mock: bad sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.call), c.message);
  }
  EXPECT_FALSE(blind->has_vision());
  // Exactly 200 to 1 is still accepted; the limit is crossed only beyond it.
  EXPECT_NO_THROW(e->encode_image(picture(200, 1), {1, 1}));
}

TEST(MockPictures, FeaturesAndRelease) {
  auto e = make_test_engine(R"({"vision": true})");
  const std::int32_t a = e->encode_image(picture(64, 64), {4, 4});
  const std::int32_t b = e->encode_image(picture(64, 64), {4, 4});
  RgbImage other = picture(64, 64);
  // One flipped bit in one byte is enough to change the hash that seeds the rows.
  other.pixels[5] ^= 1;
  const std::int32_t c = e->encode_image(other, {4, 4});
  std::vector<float> fa, fb, fc;
  ASSERT_TRUE(e->image_features(a, fa));
  ASSERT_TRUE(e->image_features(b, fb));
  ASSERT_TRUE(e->image_features(c, fc));
  ASSERT_EQ(fa.size(), 64u * 4);
  EXPECT_EQ(fa, fb);  // the same pixels
  EXPECT_NE(fa, fc);
  // Worked out independently from the pixels' hash and the generator.
  EXPECT_FLOAT_EQ(fa[0], -0.742f);
  EXPECT_FLOAT_EQ(fa[1], -0.405f);
  EXPECT_FLOAT_EQ(fa[2], -0.015f);
  EXPECT_FLOAT_EQ(fa[255], 0.726f);
  for (float v : fa) {
    EXPECT_GE(v, -1.0f);
    EXPECT_LE(v, 1.0f);
    // Values are whole thousandths, since the generator's output is reduced to -1000 .. 1000 and
    // divided by 1000.
    EXPECT_NEAR(v * 1000, std::round(v * 1000), 1e-3);
  }

  e->release_image(a);
  e->release_image(a);  // nothing when not registered
  ImageInfo info;
  EXPECT_FALSE(e->image_info(a, info));
  EXPECT_FALSE(e->image_features(a, fa));
  EXPECT_TRUE(e->image_info(b, info));
  EXPECT_EQ(e->encode_image(picture(32, 32), {1, 1}), 4);  // ids are never reused
}

// A picture that does not go in leaves the sequence without a picture: it
// still stores and resumes as a plain sequence.
TEST(MockPictures, FailedFeedLeavesNoPicture) {
  const std::string dir = testing::TempDir() + "mock_pictures_failed_feed";
  std::filesystem::remove_all(dir);
  auto e = make_test_engine(R"({"vision": true, "context": 8, "feed_us_per_token": 1})");
  ASSERT_TRUE(e->open_prefix_store(dir, 0, nullptr));
  // With 3 tokens held, these 6 would make 9 in a context of 8, so feed refuses them. The 100-row
  // picture needs 102 and is refused earlier, before its tokens are built.
  const std::int32_t big = e->encode_image(picture(64, 64), {4, 4});    // 6 tokens
  const std::int32_t huge = e->encode_image(picture(320, 320), {100, 100});  // 100 rows
  const std::int32_t s = e->create();
  ASSERT_TRUE(e->feed(s, {300, 301, 302}));
  EXPECT_EQ(error_of([&] { e->feed_image(s, big); }), "mock: context full");
  EXPECT_EQ(error_of([&] { e->feed_image(s, huge); }), "mock: context full");
  e->interrupt();
  // This picture needs 3 tokens and would fit (3 + 3 = 6), so only the pending interrupt stops it.
  // An interrupted feed returns false instead of throwing.
  EXPECT_FALSE(e->feed_image(s, e->encode_image(picture(32, 32), {1, 1})));
  e->clear_interrupt();
  EXPECT_EQ(e->length(s), 3);
  // A sequence marked with a picture and having no checkpoint cannot be stored, so success here
  // proves that the mark was taken back.
  EXPECT_TRUE(e->store_prefix(s));  // stored as [3]: no picture
  e->retain(s);
  EXPECT_EQ(e->resume({300, 301, 302, 5}).second, 3);
}

}  // namespace
}  // namespace kelvo::mock
