// The pronunciation model on small graphs with the real input and output
// names: decoders that follow a set path (with ties), never end, end at once
// or spell the word backwards from the encoder's states; an encoder that
// fails at every run shows when the models run; the integrity checks and the
// cache's limit.
#include "voice/speech/pronunciation_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "voice/speech/test_models.h"

namespace kelvo::g2p {
namespace {

using ::testing::HasSubstr;
using speech::testing::model_bytes;
using speech::testing::ModelBytes;

std::unique_ptr<PronunciationModel> load_pair(const std::string& encoder, const std::string& decoder) {
  const ModelBytes enc = model_bytes(encoder), dec = model_bytes(decoder);
  auto model = PronunciationModel::load(enc.embedded(), dec.embedded());
  EXPECT_TRUE(model.ok()) << model.error();
  return model.ok() ? std::move(model).value() : nullptr;
}

TEST(PronunciationModel, GreedyDecodingSpellsTheSoundIds) {
  // Sound ids 4..49 spell characters; 0..3 and 50..62 spell nothing. The
  // reverse decoder maps letter id = sound id for 4..49 and letter ids 50 and
  // up to the unknown id 3, reading the letters from the last one back.
  struct Case {
    const char* decoder;
    std::string word;
    std::optional<std::string> phonemes;
  };
  const Case cases[] = {
      // ids h ə 51 l 3 ˈ 0 O 62, then the end id, tied with a later id at
      // three steps: the first scored index wins.
      {"g2p_decoder_path", "anything", "h\u0259l\u02c8O"},
      {"g2p_decoder_never", "word", std::string(62, 'b')},  // 62 generated ids, no end
      {"g2p_decoder_end", "word", std::nullopt},            // first pick is the end id
      {"g2p_decoder_reverse", "hAt", "tAh"},
      {"g2p_decoder_reverse", "BCD", "\u0259\u0254\u0251"},  // letter ids 29..31
      {"g2p_decoder_reverse", "c4t\u00e9", "t"},  // 'c' (id 51), the digit and 'é' spell nothing
      {"g2p_decoder_reverse", "ace", std::nullopt},  // known letters, no sound character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.decoder) + " " + c.word);
    auto model = load_pair("g2p_encoder", c.decoder);
    ASSERT_TRUE(model);
    auto got = model->pronounce(c.word);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), c.phonemes);
    EXPECT_EQ(model->cached_words(), 1u);  // "no phonemes" is an answer, and cached
  }
}

TEST(PronunciationModel, EncodesOnlyTheFirst62Letters) {
  const std::string first = "AIOWYbdfhijklmnpstuvwz";  // letters that spell themselves
  std::string word;
  while (word.size() < 80) word += first;
  word.resize(80);
  auto model = load_pair("g2p_encoder", "g2p_decoder_reverse");
  ASSERT_TRUE(model);
  auto got = model->pronounce(word);
  ASSERT_TRUE(got.ok()) << got.error();
  std::string expected = word.substr(0, 62);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(got.value(), expected);
}

TEST(PronunciationModel, WordsWithoutKnownLettersRunNoModel) {
  auto model = load_pair("g2p_encoder_fails", "g2p_decoder_path");
  ASSERT_TRUE(model);
  for (const std::string word : {"2024", "", "\u00e9\u00e8!", "1_2"}) {  // '_' is not a letter
    SCOPED_TRACE(word);
    auto got = model->pronounce(word);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), std::nullopt);
  }
  EXPECT_EQ(model->cached_words(), 4u);

  // A word with a letter runs the encoder, which fails: the runtime's text,
  // not cached.
  auto failed = model->pronounce("h2");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), HasSubstr("out of data bounds"));
  EXPECT_EQ(model->cached_words(), 4u);
}

TEST(PronunciationModel, ADecoderWithoutDimensionsGivesNoScores) {
  auto model = load_pair("g2p_encoder", "g2p_decoder_scalar");
  ASSERT_TRUE(model);
  auto got = model->pronounce("hat");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), kNoScoresMessage);
  EXPECT_EQ(model->cached_words(), 0u);
}

TEST(PronunciationModel, CacheIsEmptiedOncePast20000Words) {
  auto model = load_pair("g2p_encoder_fails", "g2p_decoder_path");  // digits run no model
  ASSERT_TRUE(model);
  for (int i = 0; i < 20001; ++i) ASSERT_TRUE(model->pronounce(std::to_string(i)).ok());
  EXPECT_EQ(model->cached_words(), 20001u);  // the 20,001st went in: 20,000 were not "more"
  ASSERT_TRUE(model->pronounce("7").ok());   // a cached word changes nothing
  EXPECT_EQ(model->cached_words(), 20001u);
  EXPECT_FALSE(model->pronounce("-1").ok());  // '-' is a letter: the encoder ran and failed,
  EXPECT_EQ(model->cached_words(), 20001u);   // and a failure is not cached
  ASSERT_TRUE(model->pronounce("20001").ok());
  EXPECT_EQ(model->cached_words(), 1u);  // emptied, then inserted
}

TEST(PronunciationModel, IntegrityChecksComeFirst) {
  const ModelBytes enc = model_bytes("g2p_encoder"), dec = model_bytes("g2p_decoder_path");
  struct Case {
    const char* what;
    ModelBytes encoder, decoder;
    std::string message;
  };
  std::vector<Case> cases;
  for (int which = 0; which < 2; ++which) {
    ModelBytes changed = which == 0 ? enc : dec;
    changed.bytes[changed.bytes.size() / 2] ^= 0x01;  // one byte, digest kept
    cases.push_back({which == 0 ? "encoder byte" : "decoder byte", which == 0 ? changed : enc,
                     which == 0 ? dec : changed, std::string(kIntegrityMessage)});
  }
  ModelBytes upper = enc;
  std::transform(upper.sha256.begin(), upper.sha256.end(), upper.sha256.begin(), ::toupper);
  cases.push_back({"upper-case digest", upper, dec, std::string(kIntegrityMessage)});
  ModelBytes garbage{{'n', 'o', 't', ' ', 'o', 'n', 'n', 'x'}, {}};
  garbage.sha256 = crypto::sha256_hex(garbage.bytes);
  cases.push_back({"not a model", enc, garbage, std::string(kStartMessage)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = PronunciationModel::load(c.encoder.embedded(), c.decoder.embedded());
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error().substr(0, c.message.size()), c.message);
    if (c.message == kStartMessage) {
      EXPECT_GT(model.error().size(), c.message.size());  // the runtime's text follows
    }
  }

  // The build embeds the models its options name, none by default; with
  // none the check fails.
  auto embedded = PronunciationModel::load();
  if (speech::embedded_g2p_encoder().bytes.empty() || speech::embedded_g2p_decoder().bytes.empty()) {
    ASSERT_FALSE(embedded.ok());
    EXPECT_EQ(embedded.error(), kIntegrityMessage);
  } else {
    EXPECT_TRUE(embedded.ok()) << embedded.error();
  }
}

TEST(PronunciationModel, ThreadsShareOneModel) {
  auto model = load_pair("g2p_encoder", "g2p_decoder_reverse");
  ASSERT_TRUE(model);
  const std::vector<std::string> words{"hAt", "dIp", "sun", "fOY"};
  std::vector<std::thread> threads;
  std::vector<std::string> got(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        auto p = model->pronounce(words[i]);
        got[i] = p.ok() && p.value() ? *p.value() : "?";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string reversed = words[i];
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(got[i], reversed);
  }
  EXPECT_EQ(model->cached_words(), words.size());
}

}  // namespace
}  // namespace kelvo::g2p
