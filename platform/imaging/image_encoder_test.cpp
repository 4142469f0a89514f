/*
 * Tests write_png_file against a real folder: one picture is written and read back through
 * open_image_file to compare size, layout and pixels, and refused calls must return false and
 * leave existing files alone. The fixture gives each test an empty folder and removes it
 * afterwards, so no file carries over between tests.
 */
#include "platform/imaging/image_encoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/imaging/image_decoder.h"

namespace kelvo::platform {
namespace {

class PngWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("png-writer-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Every byte of an odd-sized picture comes back through the decoder, alpha
// included, rows in order.
TEST_F(PngWriter, RoundTripsThroughTheDecoder) {
  const int w = 37, h = 5;
  std::vector<std::uint8_t> rgba(w * h * 4);
  // The i / 13 term shifts the pattern so that it does not repeat every 256 bytes; byte 37 is 259
  // + 2 = 261, stored as 5.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 + i / 13);
  const std::string path = (dir_ / "a.png").string();
  ASSERT_TRUE(write_png_file(path, rgba.data(), w, h));
  const auto source = open_image_file(path);
  ASSERT_NE(source, nullptr);
  const auto image = source->image(0);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width(), w);
  EXPECT_EQ(image->height(), h);
  EXPECT_EQ(image->bits_per_pixel(), 32);
  EXPECT_EQ(image->bitmap_info() & kAlphaMask, kAlphaLast);
  std::vector<std::uint8_t> back;
  ASSERT_TRUE(image->copy_pixels(back));
  EXPECT_EQ(back, rgba);
}

TEST_F(PngWriter, CreatesExclusivelyAndRefusesBadArguments) {
  const std::uint8_t pixel[4] = {1, 2, 3, 255};
  const std::string path = (dir_ / "taken.png").string();
  std::ofstream(path) << "someone else's";
  EXPECT_FALSE(write_png_file(path, pixel, 1, 1));
  std::ifstream in(path);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "someone else's");  // never overwritten

  EXPECT_FALSE(write_png_file((dir_ / "no-such-folder" / "a.png").string(), pixel, 1, 1));
  // 32769 is one past the largest side allowed.
  for (auto [w, h] : {std::pair{0, 1}, {1, 0}, {-3, 2}, {32769, 1}}) {
    EXPECT_FALSE(write_png_file((dir_ / "bad.png").string(), pixel, w, h)) << w << " x " << h;
  }
  EXPECT_FALSE(write_png_file((dir_ / "null.png").string(), nullptr, 1, 1));
  // Arguments are checked before the file is created, so a refused call leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "bad.png"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "null.png"));
}

}  // namespace
}  // namespace kelvo::platform
