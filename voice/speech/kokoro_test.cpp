// Kokoro on the test model, whose audio is the token ids it got, the first
// style value and the speed: token table lines, loading failures, speaker
// indices of a 28-block voices file, and chunks of 301, 451 and 510 tokens
// with their style rows.
#include "voice/speech/kokoro.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/protocol/json/unicode.h"
#include "voice/speech/test_models.h"

namespace kelvo::kokoro {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using speech::testing::stack_models_dir;
using speech::testing::temporary_folder;

// Runs the tokens reader, the loader and the synthesiser against small files and a test model. The
// model's audio echoes its inputs, so runs_of can turn samples back into the ids, style value and
// speed of each run. The tests can then check chunk cuts and style rows exactly, without judging
// any sound. Table tests write their own files, while the speaking tests load the shared fixture.
std::string kokoro_dir() { return stack_models_dir() + "/kokoro-multi-lang-v1_0"; }

// The test table: " .,;:!?—…" then a-z ... with ids from 1.
constexpr std::int64_t kSpace = 1, kFullStop = 2, kA = 10, kB = 11;

// The temporary stream is destroyed at the end of its statement, so the content is flushed and the
// file closed before the path is returned. Binary mode keeps "\r" and odd bytes as given.
std::string write_text(const std::string& content) {
  const std::string path = temporary_folder("kokoro-text") + "/file";
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// 100 lines that each map a letter of a block of code points to its index.
std::string hundred_entries() {
  // 100 entries are just enough for read_tokens to accept the table, so a test line added to them
  // shows by itself whether it was taken or skipped.
  std::string lines;
  for (int i = 0; i < 100; ++i) {
    std::string c;
    text::append_utf8(c, 0x4E00 + i);
    lines += c + " " + std::to_string(1000 + i) + "\n";
  }
  return lines;
}

// One model call as decoded from the audio; the tests expect one for each chunk.
struct Run {
  std::vector<std::int64_t> ids;  // without the padding zeros
  float style = 0;
  float speed = 0;
};

// The runs the test model's audio reports: 0, ids, 0, style, speed each.
std::vector<Run> runs_of(const std::vector<float>& audio) {
  // For "ab" in speaker 10's voice at speed 1.25 the samples are 0, 10, 11, 0, 10002, 1.25. A zero
  // ends the ids, so this works only while no token has the id 0.
  std::vector<Run> runs;
  std::size_t at = 0;
  while (at < audio.size()) {
    EXPECT_EQ(audio[at], 0.0f);
    Run r;
    ++at;
    while (at < audio.size() && audio[at] != 0.0f) r.ids.push_back(static_cast<std::int64_t>(audio[at++]));
    at += 1;  // the closing 0
    // Adding to at, rather than subtracting it from the size, avoids unsigned wrap when at has
    // already passed the end.
    if (at + 2 > audio.size()) {
      ADD_FAILURE() << "a run without its style and speed";
      break;
    }
    r.style = audio[at++];
    r.speed = audio[at++];
    runs.push_back(r);
  }
  return runs;
}

// Returns null after recording the failure, so each caller must assert the pointer before using
// it.
std::unique_ptr<Kokoro> load_fixture() {
  auto k = Kokoro::load(kokoro_dir() + "/model.onnx", kokoro_dir() + "/voices.bin",
                        kokoro_dir() + "/tokens.txt", 2, false);
  // error() is asked for only when loading failed.
  EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error());
  return k.ok() ? std::move(k).value() : nullptr;
}

// Each case adds one line to the 100 good entries, so the table has 101 entries if the line is
// read and 100 if it is skipped.
TEST(KokoroTokens, LinesSplitAtTheirLastSpace) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::pair<char32_t, std::int64_t>> entry;
  };
  const Case cases[] = {
      {"a space as the character", "  16", std::pair<char32_t, std::int64_t>{U' ', 16}},
      {"two characters", "ab 5", std::nullopt},
      {"no space", "x", std::nullopt},
      {"a plus sign", "x +7", std::pair<char32_t, std::int64_t>{U'x', 7}},
      {"a minus sign", "x -3", std::pair<char32_t, std::int64_t>{U'x', -3}},
      {"carriage return", "x 9\r", std::pair<char32_t, std::int64_t>{U'x', 9}},
      {"white space around the id", "x \t9\t", std::pair<char32_t, std::int64_t>{U'x', 9}},
      {"not a number", "x 12a", std::nullopt},
      {"two signs", "x +-4", std::nullopt},
      {"beyond 64 bits", "x 9223372036854775808", std::nullopt},
      {"a character beyond ASCII", "\u0283 42", std::pair<char32_t, std::int64_t>{U'\u0283', 42}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = read_tokens(write_text(hundred_entries() + c.line + "\n"));
    // Stops the test here on failure, since the lines below read the table.
    ASSERT_TRUE(table.ok()) << table.error();
    if (c.entry) {
      ASSERT_EQ(table->size(), 101u);
      EXPECT_EQ(table->at(c.entry->first), c.entry->second);
    } else {
      EXPECT_EQ(table->size(), 100u);
    }
  }
  // A later line wins; fewer than 100 entries is damaged; a missing file.
  auto later = read_tokens(write_text(hundred_entries() + "x 1\nx 2"));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->at(U'x'), 2);
  // Both lines are well formed; the table fails only on its size.
  auto few = read_tokens(write_text("a 1\nb 2\n"));
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error(), "The voice's sound table is damaged.");
  auto missing = read_tokens("/nonexistent/tokens.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The voice's sound table is missing.");
  // The 100 good lines do not help: one byte that is not UTF-8 rejects the whole file.
  auto not_text = read_tokens(write_text(hundred_entries() + "\xff 3\n"));
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error(), "The voice's sound table is missing.");
}

// Each case spoils one argument and keeps the others good, so the message can come only from that
// step of loading.
TEST(KokoroLoad, EachFailureHasItsMessage) {
  const std::string d = kokoro_dir();
  // 522,244 bytes is still a whole number of floats, so it is the block size check that refuses
  // the file.
  const std::string damaged = write_text(std::string(kBlockBytes + 4, '\0'));
  const std::string not_a_model = write_text("not a model");
  struct Case {
    const char* name;
    std::string model, voices, tokens;
    bool gpu;
    std::string message;
  };
  const Case cases[] = {
      {"voices missing", d + "/model.onnx", "/nonexistent/voices.bin", d + "/tokens.txt", false,
       "The voices file is missing."},
      {"voices damaged", d + "/model.onnx", damaged, d + "/tokens.txt", false, "The voices file is damaged."},
      {"the GPU variant", d + "/model.onnx", d + "/voices.bin", d + "/tokens.txt", true,
       "The voices run on a GPU only on Windows."},
      {"a file that is no model", not_a_model, d + "/voices.bin", d + "/tokens.txt", false,
       "The voice model could not start: "},
      {"tokens missing", d + "/model.onnx", d + "/voices.bin", "/nonexistent/tokens.txt", false,
       "The voice's sound table is missing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = Kokoro::load(c.model, c.voices, c.tokens, 2, c.gpu);
    ASSERT_FALSE(k.ok());
    // Only the start is compared, because the model failure adds the session's own error text
    // after its message.
    EXPECT_THAT(k.error(), ::testing::StartsWith(c.message));
  }
}

TEST(KokoroSpeak, SpeakersOfA28BlockFileAndTheirStyleRows) {
  auto k = load_fixture();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->speakers(), 28u);
  // The first, a middle and the last index of the 28 blocks.
  for (std::uint64_t speaker : {0u, 10u, 27u}) {
    SCOPED_TRACE(speaker);
    // 1.25 is exact in binary, so the speed can be compared for equality after its trip through
    // the model.
    auto audio = k->speak("ab", speaker, 1.25f);
    ASSERT_TRUE(audio.ok()) << audio.error();
    const auto runs = runs_of(audio.value());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_THAT(runs[0].ids, ElementsAreArray({kA, kB}));
    EXPECT_EQ(runs[0].style, speaker * 1000.0f + 2);  // row 2: two tokens
    EXPECT_EQ(runs[0].speed, 1.25f);
  }
  // 28 is the first index past the end, as indices start at 0.
  auto beyond = k->speak("ab", 28, 1.0f);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error(), "That voice is not in the voices file.");
  // Characters the table lacks are dropped; none left is nothing to say.
  auto dropped = k->speak("a\u4E00b", 0, 1.0f);
  ASSERT_TRUE(dropped.ok());
  EXPECT_THAT(runs_of(dropped.value())[0].ids, ElementsAreArray({kA, kB}));
  // With every character dropped no ids remain, so speak fails before it runs the model.
  auto nothing = k->speak("\u4E00\u4E01", 0, 1.0f);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), "There was nothing to say.");
}

// The expected style is 3 * 1000 plus the row, and the row is the chunk's length capped at 509:
// 301 ids give 3301, while 510 give 3509.
TEST(KokoroSpeak, LongInputsAreCutAtAPauseElseASpaceElseAt510) {
  auto k = load_fixture();
  ASSERT_TRUE(k);
  struct Case {
    const char* name;
    std::string phonemes;
    std::vector<std::size_t> lengths;  // of the runs
    std::vector<float> styles;         // speaker 3's rows
  };
  // A mark position equal to n places no mark, which is how the "neither" case gets 600 plain
  // letters.
  auto filled = [](std::size_t n, std::size_t at, char mark) {
    std::string s(n, 'a');
    if (at < n) s[at] = mark;
    return s;
  };
  // The first 510 ids hold no pause or space, so the cut falls at 510; the two spaces are then
  // dropped and 600 - 510 - 2 = 88 ids remain.
  std::string spaced(600, 'a');
  spaced[510] = spaced[511] = ' ';  // spaces that lead the rest are dropped
  const Case cases[] = {
      {"a full stop at 300", filled(600, 300, '.'), {301, 299}, {3301, 3299}},
      {"a space at 450", filled(600, 450, ' '), {451, 149}, {3451, 3149}},
      {"spaces after the first 510", spaced, {510, 88}, {3509, 3088}},
      {"neither", filled(600, 600, ' '), {510, 90}, {3509, 3090}},
      {"a pause beats a later space", [] { std::string s(600, 'a'); s[100] = ','; s[400] = ' '; return s; }(),
       {101, 499}, {3101, 3499}},
      {"exactly 510", std::string(510, 'a'), {510}, {3509}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto audio = k->speak(c.phonemes, 3, 1.0f);
    ASSERT_TRUE(audio.ok()) << audio.error();
    const auto runs = runs_of(audio.value());
    // The loop indexes the expected lists by run, so a wrong count must stop the test first.
    ASSERT_EQ(runs.size(), c.lengths.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].ids.size(), c.lengths[i]) << i;
      EXPECT_EQ(runs[i].style, c.styles[i]) << i;
    }
    // The mark that ends a chunk stays in it, as its last id.
    if (std::string(c.name) == "a full stop at 300") {
      EXPECT_EQ(runs[0].ids.back(), kFullStop);
    }
    // A space chosen as the cut is kept too; only spaces that would lead the next chunk are
    // dropped.
    if (std::string(c.name) == "a space at 450") {
      EXPECT_EQ(runs[0].ids.back(), kSpace);
    }
  }
}

}  // namespace
}  // namespace kelvo::kokoro
