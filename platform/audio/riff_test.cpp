/*
 * Checks the chunk walker and the WAV reader and writer against small files built in memory from
 * string pieces. The walker test compares each visited chunk with a table of expected ones. The
 * WAV test sends samples through a temporary file in three formats, then checks the exact text of
 * the refusals.
 */
#include "platform/audio/riff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace kelvo::platform::audio {
namespace {

// A plain literal ends at its first zero byte, so pieces that contain zeros are passed as
// std::string with a length.
std::vector<std::uint8_t> bytes(std::initializer_list<std::string_view> parts) {
  std::vector<std::uint8_t> b;
  for (std::string_view p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

std::string u32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

TEST(RiffWalk, ChunksPaddingAndTheEnd) {
  struct Seen {
    std::string id;
    std::uint32_t size;
    std::size_t offset, available;
  };
  // The RIFF size is 0 in each row, which shows that the walk does not depend on it. In the odd
  // chunk row, 3 bytes at 20 and a pad byte put the next header at 24 and its payload at 32.
  struct Row {
    const char* name;
    std::vector<std::uint8_t> file;
    RiffWalk walk;
    std::vector<Seen> seen;
  } rows[] = {
      {"too short", bytes({"RIFF", u32(0)}), RiffWalk::not_wave, {}},
      {"not WAVE", bytes({"RIFF", u32(0), "WAVX"}), RiffWalk::not_wave, {}},
      {"no chunks", bytes({"RIFF", u32(0), "WAVE"}), RiffWalk::ended, {}},
      {"odd chunk then even", bytes({"RIFF", u32(0), "WAVE", "abcd", u32(3), "xyz", "!", "efgh", u32(2), "12"}),
       RiffWalk::ended, {{"abcd", 3, 20, 3}, {"efgh", 2, 32, 2}}},
      {"a chunk larger than the file", bytes({"RIFF", u32(0), "WAVE", "data", u32(100), "1234"}),
       RiffWalk::ended, {{"data", 100, 20, 4}}},
      {"a header that does not fit", bytes({"RIFF", u32(0), "WAVE", "ab", "cd", u32(0), "efg"}),
       RiffWalk::ended, {{"abcd", 0, 20, 0}}},
      {"a size near the 32-bit limit", bytes({"RIFF", u32(0), "WAVE", "big ", u32(0xFFFFFFFF), "z"}),
       RiffWalk::ended, {{"big ", 0xFFFFFFFF, 20, 1}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<Seen> seen;
    RiffWalk w = walk_riff(r.file, [&](const RiffChunk& c) {
      seen.push_back({std::string(c.id), c.size, c.offset, c.available});
      return true;
    });
    EXPECT_EQ(w, r.walk);
    // Fatal on a mismatch, so the loop below never indexes past the shorter list.
    ASSERT_EQ(seen.size(), r.seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].id, r.seen[i].id);
      EXPECT_EQ(seen[i].size, r.seen[i].size);
      EXPECT_EQ(seen[i].offset, r.seen[i].offset);
      EXPECT_EQ(seen[i].available, r.seen[i].available);
    }
  }
  // The visitor can stop the walk.
  auto file = bytes({"RIFF", u32(0), "WAVE", "abcd", u32(0), "efgh", u32(0)});
  int visits = 0;
  // The first call makes visits 1, and 1 < 1 is false, so the second chunk must stay unseen.
  EXPECT_EQ(walk_riff(file, [&](const RiffChunk&) { return ++visits < 1; }), RiffWalk::stopped);
  EXPECT_EQ(visits, 1);
}

TEST(WavFiles, RoundTripInEachFormatAndRefusals) {
  // Multiples of a quarter below 1.0 are exact in all three formats, so the round trip can be
  // compared for equality.
  std::vector<float> stereo = {0.5f, -0.5f, 0.25f, -1.0f, 0.0f, 0.75f};
  for (SampleFormat f : {SampleFormat::i16, SampleFormat::i32, SampleFormat::f32}) {
    SCOPED_TRACE(format_name(f));
    WavFile w = make_wav(stereo, 2, 44100, f);
    // The process id keeps test runs at the same time from sharing a file.
    std::string path = ::testing::TempDir() + "/riff_test-" + std::to_string(::getpid()) + ".wav", error;
    ASSERT_TRUE(write_wav(path, w, error)) << error;
    WavFile back;
    ASSERT_TRUE(read_wav(path, back, error)) << error;
    EXPECT_EQ(back.format, f);
    EXPECT_EQ(back.channels, 2);
    EXPECT_EQ(back.rate, 44100u);
    EXPECT_EQ(wav_floats(back), stereo);
    std::remove(path.c_str());
  }
  // The 8-bit row is refused only when its data chunk is reached, so that chunk has to be there.
  struct Row {
    const char* name;
    std::vector<std::uint8_t> file;
    std::string error;
  } rows[] = {
      {"8-bit", bytes({"RIFF", u32(0), "WAVE", "fmt ", u32(16), std::string("\1\0\1\0", 4), u32(8000), u32(0),
                       std::string("\1\0\x08\0", 4), "data", u32(1), "x"}),
       "its samples are neither 16-bit nor 32-bit integers nor 32-bit floats (format 1, 8 bits)"},
      {"no data", bytes({"RIFF", u32(0), "WAVE"}), "it has no samples"},
      {"not a WAV", bytes({"OggS"}), "it is not a WAV file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WavFile w;
    std::string error;
    EXPECT_FALSE(parse_wav(r.file, w, error));
    EXPECT_EQ(error, r.error);
  }
  WavFile w;
  std::string error;
  EXPECT_FALSE(read_wav("/nonexistent/x.wav", w, error));
  EXPECT_EQ(error, "it could not be read (No such file or directory)");
}

}  // namespace
}  // namespace kelvo::platform::audio
