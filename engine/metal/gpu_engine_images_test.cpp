// Pictures over the host-memory family with a tiny real tower (patch 16,
// merge 2): encoding and the picture table, the rows and rotary positions a
// fed picture gives its passes, the slot's delta after it, the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/picture.h"
#include "engine/metal/gpu_engine.h"
#include "engine/metal/gpu_engine_testing.h"
#include "engine/metal/testing/host_model.h"
#include "engine/models/qwen35.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/models/testing/tensor_writer.h"

namespace kelvo {

namespace metal {
// Keeps this file from instantiating the Qwen3.5 engine implicitly; the members come from the one
// explicit instantiation that is linked in.
extern template class GpuEngineT<Qwen35>;
}  // namespace metal

namespace {

using testing::failure;
using testing::Folder;
using testing::HostModel;
using testing::HostSpec;
using Plan = metal::PassPlanT<metal::GBuf>;
using Tok = fixtures::TinyTokenizer;

// The picture tokens take the three ids right after the tiny tokenizer's own, in the order start,
// end, pad, so none of them collides with a text token.
constexpr std::int32_t kStart = Tok::kSize, kEnd = Tok::kSize + 1, kPad = Tok::kSize + 2;

// Opens the engine's inner state to the tests: the host model, which records the plan of each
// pass, and the sequence record behind an id. seq() dereferences the result of find, so the id
// must be a live one.
class TestEngine : public metal::GpuEngineT<HostModel> {
 public:
  using GpuEngineT::GpuEngineT;
  HostModel& host() { return *model_; }
  metal::Seq& seq(std::int32_t id) { return *find(id); }
};

// A host model with a tower. Passing pass_rows 8 makes the 14 tokens of a twelve-row picture need
// two passes.
HostSpec with_vision(std::int32_t pass_rows = 0) {
  HostSpec spec;
  spec.vision = true;
  spec.pass_rows = pass_rows;
  return spec;
}

// A noise picture whose pixels depend on its size alone, so calling it again with the same size
// gives the same bytes to compare against. A negative side counts as 0 in the buffer size, and
// bytes_extra makes the buffer too long for the stated size.
RgbImage picture(int width, int height, std::size_t bytes_extra = 0) {
  RgbImage img;
  img.width = width;
  img.height = height;
  img.pixels.resize(static_cast<std::size_t>(std::max(width, 0)) * std::max(height, 0) * 3 + bytes_extra);
  fixtures::Rng rng(static_cast<std::uint64_t>(width * 7919 + height));
  for (auto& p : img.pixels) p = static_cast<std::uint8_t>(rng.next() >> 56);
  return img;
}

// Plain text ids that run from 10 to 209 and then start over; text(100) is 10 to 109.
std::vector<std::int32_t> text(std::size_t n) {
  std::vector<std::int32_t> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<std::int32_t>(10 + i % 200);
  return t;
}

// Twelve rows on a 3 x 4 grid: 128 x 96 pixels kept as they are.
constexpr ImageOptions kTwelve{12, 12};

TEST(GpuEnginePictures, APictureFedAtLength100GivesItsRowsPositionsAndTheSlotDelta) {
  Folder folder(with_vision());
  TestEngine e(folder.options());
  ASSERT_TRUE(e.has_vision());
  const std::int32_t s = e.create();
  ASSERT_TRUE(e.feed(s, text(100)));
  // A block is patch 16 times merge 2, so 32 pixels a side: 128 x 96 is 4 x 3 blocks. With both
  // bounds at 12 blocks the resize has nothing to change, and each block becomes one feature row.
  const std::int32_t id = e.encode_image(picture(128, 96), kTwelve);
  ImageInfo info;
  ASSERT_TRUE(e.image_info(id, info));
  EXPECT_EQ(info.width, 128);
  EXPECT_EQ(info.height, 96);
  EXPECT_EQ(info.resized_width, 128);
  EXPECT_EQ(info.resized_height, 96);
  EXPECT_EQ(info.rows, 12);
  EXPECT_EQ(info.grid_height, 3);
  EXPECT_EQ(info.grid_width, 4);
  EXPECT_EQ(info.fed_rows, 14);
  EXPECT_GT(info.seconds, 0);
  // Encoding adds its own time to the engine's total, so the total can't be below the picture's
  // share.
  EXPECT_GE(e.stats().gpu_seconds, info.seconds);

  const std::size_t plans_before = e.host().plans.size();
  ASSERT_TRUE(e.feed_image(s, id));
  ASSERT_EQ(e.host().plans.size(), plans_before + 1);
  const Plan& p = e.host().plans.back();
  std::vector<std::int32_t> tokens = {kStart};
  tokens.insert(tokens.end(), 12, kPad);
  tokens.push_back(kEnd);
  EXPECT_EQ(p.tokens, tokens);
  ASSERT_EQ(p.positions.size(), 14u);
  // The plain positions simply count on from the sequence's length: 14 tokens from 100 to 113. The
  // rotary ones are listed apart, in image_positions.
  EXPECT_EQ(p.positions.front(), 100);
  EXPECT_EQ(p.positions.back(), 113);
  ASSERT_EQ(p.images.size(), 2u);
  EXPECT_EQ(p.images[0].first, 1);  // the start token is an ordinary row
  EXPECT_EQ(p.images[0].count, 12);
  EXPECT_EQ(p.images[0].feature_row, 0);
  EXPECT_NE(p.images[0].features.buf, nullptr);
  EXPECT_EQ(p.images[1].first, 13);
  EXPECT_EQ(p.images[1].count, 1);
  EXPECT_EQ(p.images[1].features.buf, nullptr);  // the end token has no features
  // The start token has no entry here, so there are 13 triples. With d = 100 + 1 + 0 = 101,
  // feature row 5 lies at grid row 1, column 1 and takes (101, 102, 102); the end token takes 101
  // + max(3, 4) = 105 on each axis.
  std::vector<std::int32_t> want;
  for (int k = 0; k < 12; ++k) want.insert(want.end(), {101, 101 + k / 4, 101 + k % 4});
  want.insert(want.end(), {105, 105, 105});
  EXPECT_EQ(p.image_positions, want);

  const std::int32_t slot = e.seq(s).slot;
  // The old delta 0 plus the longer grid side 4, less 12 rows: the picture takes 12 feature rows
  // of the context but moves the rotary position on by only 4.
  EXPECT_EQ(e.host().rope_delta(slot), -8);
  EXPECT_EQ(e.length(s), 114);
  EXPECT_EQ(e.seq(s).picture_start, 100);
  // The next text token sits at position 114, rotary 114 - 8 = 106: one past the end token.
  ASSERT_TRUE(e.feed(s, text(1)));
  const Plan& next = e.host().plans.back();
  EXPECT_TRUE(next.images.empty());
  EXPECT_EQ(next.positions, std::vector<std::int32_t>{114});
  EXPECT_EQ(next.positions[0] + e.host().rope_delta(slot), 106);
  EXPECT_EQ(e.seq(s).picture_start, 100);  // a later picture keeps the first start

  // The rows are the tower's own: image_features copies rows x output width.
  std::vector<float> rows;
  ASSERT_TRUE(e.image_features(id, rows));
  ASSERT_EQ(rows.size(), 12u * 64u);
  // Encodes the same pixels a second time at the same size; the two results must agree byte for
  // byte.
  const Qwen35Vision::Encoded again = e.host().vision()->encode(resize_bicubic(picture(128, 96), 128, 96));
  EXPECT_EQ(std::memcmp(rows.data(), again.features.ptr<float>(), rows.size() * 4), 0);
}

TEST(GpuEnginePictures, APictureAcrossTwoPassesGivesEachPassOnlyItsOwnRows) {
  Folder folder(with_vision(8));
  TestEngine e(folder.options());
  const std::int32_t s = e.create();
  ASSERT_TRUE(e.feed(s, text(3)));
  const std::int32_t id = e.encode_image(picture(128, 96), kTwelve);
  const std::size_t before = e.host().plans.size();
  ASSERT_TRUE(e.feed_image(s, id));
  ASSERT_EQ(e.host().plans.size(), before + 2);
  const Plan& a = e.host().plans[before];
  const Plan& b = e.host().plans[before + 1];
  // 14 tokens: the start and feature rows 0..6, then rows 7..11 and the end.
  EXPECT_EQ(a.tokens.size(), 8u);
  ASSERT_EQ(a.images.size(), 1u);
  EXPECT_EQ(a.images[0].first, 1);
  EXPECT_EQ(a.images[0].count, 7);
  EXPECT_EQ(a.images[0].feature_row, 0);
  EXPECT_EQ(a.image_positions.size(), 7u * 3);
  EXPECT_EQ(b.tokens.size(), 6u);
  ASSERT_EQ(b.images.size(), 2u);
  // A span's first row counts within its own pass, while feature_row counts within the picture. So
  // the second pass starts at row 0 and feature row 7.
  EXPECT_EQ(b.images[0].first, 0);
  EXPECT_EQ(b.images[0].count, 5);
  EXPECT_EQ(b.images[0].feature_row, 7);
  EXPECT_EQ(b.images[1].first, 5);
  EXPECT_EQ(b.images[1].features.buf, nullptr);
  // d = 3 + 1: feature row 7 at (4, 4 + 1, 4 + 3); the end at 4 + 4.
  const std::vector<std::int32_t> b_head(b.image_positions.begin(), b.image_positions.begin() + 3);
  // The start is worked out anew for each pass as the length less the picture's tokens already
  // done: 11 - 8 = 3, so d is 4 in both passes. Row 7 is grid row 1, column 3.
  EXPECT_EQ(b_head, (std::vector<std::int32_t>{4, 5, 7}));
  const std::vector<std::int32_t> b_tail(b.image_positions.end() - 3, b.image_positions.end());
  EXPECT_EQ(b_tail, (std::vector<std::int32_t>{8, 8, 8}));
  // The delta moves once, for the completed picture, and not once per pass.
  EXPECT_EQ(e.host().rope_delta(e.seq(s).slot), -8);
  EXPECT_EQ(e.length(s), 17);

  // A second picture into the same slot starts from the delta the first left.
  ASSERT_TRUE(e.feed_image(s, id));
  const Plan& c = e.host().plans[before + 2];
  ASSERT_FALSE(c.image_positions.empty());
  // The second picture starts at length 17, and the delta of -8 left by the first applies to it: d
  // = 10. Its own twelve rows then bring the delta to -16, while picture_start keeps the first
  // picture's 3.
  EXPECT_EQ(c.image_positions[0], 17 + 1 - 8);
  EXPECT_EQ(e.host().rope_delta(e.seq(s).slot), -16);
  EXPECT_EQ(e.seq(s).picture_start, 3);
}

TEST(GpuEnginePictures, EncodingChecksThePictureAndNumbersPicturesFromOne) {
  Folder folder(with_vision());
  TestEngine e(folder.options());
  struct Case {
    const char* name;
    RgbImage img;
    const char* error;  // null: accepted
  };
  // The empty and the negative picture have a buffer of just the computed size, 0 bytes, so it is
  // the check for sides below 1 that refuses them. The last two cases sit on either side of the
  // 200 to 1 limit, one wide and one tall.
  const Case cases[] = {
      {"1 x 1 with 3 bytes", picture(1, 1), nullptr},
      {"1 x 1 with 4 bytes", picture(1, 1, 1), "encode_image: not an RGB picture."},
      {"0 x 0", RgbImage{}, "encode_image: not an RGB picture."},
      {"negative width", RgbImage{-1, 2, {}}, "encode_image: not an RGB picture."},
      {"200 to 1", picture(200, 1), nullptr},
      {"201 to 1", picture(1, 201), "This picture is too elongated to read (more than 200 to 1)."},
  };
  // Goes up with accepted pictures alone: a refused one throws before an id is taken, so the two
  // accepted cases get 1 and 2 although refusals lie between them.
  std::int32_t expected_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      EXPECT_EQ(e.encode_image(c.img, ImageOptions{4, 1}), expected_id++);
    } else {
      EXPECT_EQ(failure([&] { e.encode_image(c.img, ImageOptions{4, 1}); }), c.error);
    }
  }
  // Ids are never reused; unknown ids answer false or nothing.
  e.release_image(1);
  // Releasing an id that was never given out is a quiet no-op.
  e.release_image(99);
  ImageInfo info;
  std::vector<float> rows;
  EXPECT_FALSE(e.image_info(1, info));
  EXPECT_FALSE(e.image_features(1, rows));
  EXPECT_TRUE(e.image_info(2, info));
  EXPECT_EQ(e.encode_image(picture(64, 64), ImageOptions{4, 1}), 3);
  // The block counts bound the resized size: at most 4 blocks, at least 1.
  ASSERT_TRUE(e.image_info(3, info));
  // 64 x 64 pixels are 2 x 2 blocks of 32, which just meets the upper bound of 4, so the size
  // stays and gives four rows.
  EXPECT_EQ(info.rows, 4);
  ASSERT_TRUE(e.image_info(2, info));  // 200 x 1 grown to the least pixels: one block row
  EXPECT_EQ(info.resized_height, 32);
  EXPECT_EQ(info.grid_height, 1);
  EXPECT_EQ(info.grid_width, info.resized_width / 32);
  EXPECT_EQ(info.rows, info.grid_width);
  EXPECT_EQ(info.fed_rows, info.rows + 2);
}

TEST(GpuEnginePictures, FeedingRefusalsLeaveTheSequenceAsItWas) {
  Folder folder(with_vision());
  LoadOptions o = folder.options();
  o.context = 2048;
  TestEngine e(o);
  const std::int32_t s = e.create();
  const std::int32_t id = e.encode_image(picture(128, 96), kTwelve);
  // Read back from the engine and not taken from the options, since the fit may settle on a
  // smaller context than was asked for.
  const std::int32_t context = e.model().context_max;
  ASSERT_TRUE(e.feed(s, text(static_cast<std::size_t>(context - 13))));  // 13 left, 14 needed
  const std::size_t plans = e.host().plans.size();
  EXPECT_EQ(failure([&] { e.feed_image(s, id); }), "The conversation is longer than this model's context allows.");
  EXPECT_EQ(failure([&] { e.feed_image(s + 100, id); }), "feed_image: unknown sequence");
  EXPECT_EQ(failure([&] { e.feed_image(s, id + 100); }), "feed_image: unknown picture");
  // The refusals come before any write to the sequence: length, picture start, delta and the
  // number of passes are all as they were.
  EXPECT_EQ(e.length(s), context - 13);
  EXPECT_EQ(e.seq(s).picture_start, -1);
  EXPECT_EQ(e.host().rope_delta(e.seq(s).slot), 0);
  EXPECT_EQ(e.host().plans.size(), plans);
  // Exactly context_max positions are allowed.
  const std::int32_t full = e.create();
  // The limit itself is allowed: context - 14 tokens and the picture's 14 come to exactly the
  // context, and the check refuses only a larger sum.
  ASSERT_TRUE(e.feed(full, text(static_cast<std::size_t>(context - 14))));
  ASSERT_TRUE(e.feed_image(full, id));
  EXPECT_EQ(e.length(full), context);
}

TEST(GpuEnginePictures, VisionMemoryIsTheTowersCountersAndReleaseFreesThem) {
  Folder folder(with_vision());
  TestEngine e(folder.options());
  EXPECT_EQ(e.vision_memory(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));  // bound on first use
  const std::int32_t a = e.encode_image(picture(64, 64), ImageOptions{4, 4});
  const auto [weights, copied] = e.vision_memory();
  EXPECT_EQ(weights, e.host().vision()->weight_bytes);
  EXPECT_GT(weights, 0u);
  EXPECT_EQ(copied, 0u);
  e.release_vision();
  EXPECT_EQ(e.vision_memory(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  // Encoded pictures keep their rows; the next encoding binds again.
  std::vector<float> rows;
  // A picture's features stay with its table entry, so they outlive the tower's weights. The tower
  // object itself also remains, as image_features asks it for the row width.
  EXPECT_TRUE(e.image_features(a, rows));
  e.encode_image(picture(64, 64), ImageOptions{4, 4});
  EXPECT_EQ(e.vision_memory().first, weights);
}

// A model without a tower (the Brenlow2 family has none): no vision, every
// picture refused.
TEST(GpuEnginePictures, AModelWithoutATowerRefusesPictures) {
  Folder folder;
  TestEngine e(folder.options());
  EXPECT_FALSE(e.has_vision());
  EXPECT_EQ(failure([&] { e.encode_image(picture(64, 64), ImageOptions{4, 1}); }), "This model cannot read pictures.");
  const std::int32_t s = e.create();
  // The sequence exists, but no picture can have been encoded, so the refusal comes from the
  // picture lookup and needs no check of its own for a missing tower.
  EXPECT_EQ(failure([&] { e.feed_image(s, 1); }), "feed_image: unknown picture");
  EXPECT_EQ(e.vision_memory(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  e.release_vision();
  std::vector<float> rows;
  EXPECT_FALSE(e.image_features(1, rows));
}

// The engine over a tiny Qwen3.5 checkpoint with a tower.
class QwenEngine : public metal::GpuEngineT<Qwen35> {
 public:
  using GpuEngineT::GpuEngineT;
  Qwen35& qwen() { return *model_; }
  gpu::Device& device() { return *ctx->device; }
  // The stored features themselves, so that the test can compare buffer and offset with what a
  // pass binds; at() throws for an unknown id.
  const metal::GBuf& features(std::int32_t id) const { return images.at(id).features; }
};

TEST(GpuEngineQwenPictures, APictureEncodesAndFeedsIntoATinyCheckpoint) {
  fixtures::TempDir dir;
  fixtures::ModelSpec spec;
  spec.layers = 2;
  spec.full_attention_interval = 2;
  spec.draw_codes = true;
  spec.vision.depth = 2;
  fixtures::write_model_folder(dir.path(), spec);
  LoadOptions o;
  o.model_dir = dir.path();
  o.kernels = KELVO_BIN_DIR "/kelvo.metallib";
  o.context = 256;
  o.max_sequences = 2;
  o.drafter = "none";
  QwenEngine e(o);
  ASSERT_TRUE(e.has_vision());
  const std::int32_t with_picture = e.create(), as_text = e.create();

  // 96 x 64 pixels are 3 x 2 blocks, so with both bounds at 6 the picture keeps its size and gives
  // six rows.
  const RgbImage img = picture(96, 64);
  const std::int32_t id = e.encode_image(img, ImageOptions{6, 6});
  ImageInfo info;
  ASSERT_TRUE(e.image_info(id, info));
  ASSERT_EQ(info.rows, 6);
  std::vector<float> rows;
  ASSERT_TRUE(e.image_features(id, rows));
  ASSERT_EQ(rows.size(), 6u * 512u);
  const Qwen35Vision::Encoded again = e.qwen().vision()->encode(resize_bicubic(img, 96, 64));
  EXPECT_EQ(std::memcmp(rows.data(), again.features.ptr<float>(), rows.size() * 4), 0);

  // The same tokens with and without the picture's rows: the rows reach the
  // model (the logits differ), and text after the picture runs on.
  const std::vector<std::int32_t> prompt = text(5), after = text(3);
  // The picture's token ids fed as plain text: the pads keep their ordinary embedding and the
  // sequence its ordinary positions. Lengths therefore match, and what differs is what feed_image
  // adds.
  std::vector<std::int32_t> placeholders = {kStart};
  placeholders.insert(placeholders.end(), 6, kPad);
  placeholders.push_back(kEnd);
  ASSERT_TRUE(e.feed(with_picture, prompt));
  // Tracing covers the picture's feed alone, so the copy counted below can't come from the text
  // before or after it.
  e.device().trace_dispatches(true);
  ASSERT_TRUE(e.feed_image(with_picture, id));
  e.device().trace_dispatches(false);
  // The pass copies the six rows, as stored, into rows 1 .. 6 of its input.
  int copies = 0;
  for (const gpu::TracedDispatch& d : e.device().dispatch_trace()) {
    if (d.kernel != "v_rows_in") continue;
    ++copies;
    ASSERT_NE(d.buffer(0), nullptr);
    EXPECT_EQ(d.buffer(0)->buffer, e.features(id).buf.get());
    EXPECT_EQ(d.buffer(0)->offset, e.features(id).off);
    std::uint32_t k[3];
    ASSERT_EQ(d.constant(2)->size(), sizeof k);
    std::memcpy(k, d.constant(2)->data(), sizeof k);
    // The three constants are the row width 512, the first input row 1, just after the start
    // token, and the count of 6 rows.
    EXPECT_EQ(k[0], 512u);
    EXPECT_EQ(k[1], 1u);
    EXPECT_EQ(k[2], 6u);
  }
  // Six neighbouring rows form a single span in the plan, so one copy brings them in.
  EXPECT_EQ(copies, 1);
  ASSERT_TRUE(e.feed(with_picture, after));
  ASSERT_TRUE(e.feed(as_text, prompt));
  ASSERT_TRUE(e.feed(as_text, placeholders));
  ASSERT_TRUE(e.feed(as_text, after));
  EXPECT_EQ(e.length(with_picture), e.length(as_text));
  bool differ = false;
  for (std::int32_t t = 0; t < e.model().vocab_size; ++t) {
    const float a = e.logit(with_picture, t), b = e.logit(as_text, t);
    ASSERT_TRUE(std::isfinite(a)) << t;
    ASSERT_TRUE(std::isfinite(b)) << t;
    // A NaN compares unequal to everything, so without the two finite checks above a broken row
    // would count as a difference.
    differ |= a != b;
  }
  EXPECT_TRUE(differ);
  EXPECT_GT(e.vision_memory().first, 0u);
}

}  // namespace
}  // namespace kelvo
