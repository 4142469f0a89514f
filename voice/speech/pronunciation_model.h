// pronunciation_model.h: the pronunciation model (g2p), which guesses the
// Kokoro phonemes of a word the phonemiser has no pronunciation for. It is a
// character-level encoder-decoder in two ONNX models embedded in the program,
// checked against their SHA-256 digests and run from memory.
//
// Models (inputs and outputs by name; any pair with these fits):
//   encoder  "input_ids" int64 [1, letters]
//            -> "encoder_hidden_states" float [1, letters, H]  (H = 128 shipped)
//   decoder  "decoder_input_ids" int64 [1, sounds],
//            "encoder_hidden_states" float [1, letters, H]
//            -> "logits" float [1, sounds, 63]
//
// Ids. Letters: position i >= 4 of kLetters has id i; sounds: id i in 4..49
// is the character at position i of kSounds. Reserved: 1 starts a sequence, 2
// ends it, 3 is any character outside the letter vocabulary; 0 and the sound
// ids 50..62 are never spelled out.
//
// Decoding is greedy and stateless: each step re-runs the decoder on the
// whole prefix of sound ids and appends the best-scoring id of the last
// position (the first such on ties), until id 2 or 62 generated ids.
//
// Thread safety: pronounce() may be called from any number of threads. Three
// independent locks: the cache lock only around the lookup and the
// insertion, the encoder lock around the encoder run, the decoder lock around
// the whole greedy loop. Two threads pronouncing one new word may both run
// the models; the later insertion wins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "voice/speech/breakable_mutex.h"
#include "voice/speech/embedded_models.h"
#include "voice/speech/onnx_runtime.h"
#include "voice/speech/result.h"

namespace kelvo::g2p {

// The letter vocabulary (59 ASCII characters; positions 0..3 are reserved).
inline constexpr std::string_view kLetters =
    "____AIOWYbdfhijklmnpstuvwz'-.BCDEFGHJKLMNPQRSTUVXZacegoqrxy";
// The sound vocabulary: 50 characters in UTF-8, positions 0..3 reserved.
inline constexpr std::string_view kSounds =
    "____AIOWYbdfhijklmnpstuvwz\u00e6\u00f0\u014b\u0251\u0254\u0259\u025b\u025c\u0261\u026a"
    "\u0279\u027e\u0283\u028a\u028c\u0292\u0294\u02a4\u02a7\u02c8\u02cc\u03b8\u1d4a\u1d7b";

inline constexpr std::int64_t kStartId = 1;
inline constexpr std::int64_t kEndId = 2;
inline constexpr std::int64_t kUnknownLetterId = 3;
inline constexpr std::size_t kMaxLetters = 62;      // letters encoded per word
inline constexpr std::size_t kMaxSoundIds = 63;     // the start id and 62 generated
inline constexpr std::size_t kCacheLimit = 20000;   // entries kept before emptying

inline constexpr std::string_view kIntegrityMessage =
    "The bundled pronunciation model failed its integrity check.";
inline constexpr std::string_view kStartMessage = "The pronunciation model could not start: ";
inline constexpr std::string_view kUnavailableMessage = "The pronunciation model is unavailable.";
inline constexpr std::string_view kNoScoresMessage = "The pronunciation model gave no scores.";

// A session of the model whose bytes are `model`, after checking that their
// SHA-256 (64 lower-case hex digits) is `digest`; one intra-op thread.
speech::Result<onnx::Session> open_embedded(std::span<const std::uint8_t> model,
                                            std::string_view digest);

class PronunciationModel {
 public:
  // The model from the program's embedded encoder and decoder.
  static speech::Result<std::unique_ptr<PronunciationModel>> load();
  // The model from the given bytes and digests (tests, other builds).
  static speech::Result<std::unique_ptr<PronunciationModel>> load(const speech::EmbeddedModel& encoder,
                                                                  const speech::EmbeddedModel& decoder);

  // The phonemes of `word` (exact text), or nothing when the model cannot
  // say; a failure of the runtime is an error and is not cached.
  speech::Result<std::optional<std::string>> pronounce(const std::string& word);

  // Words in the cache now.
  std::size_t cached_words();

 private:
  PronunciationModel(onnx::Session encoder, onnx::Session decoder);

  // The encoder's first output for `letter_ids` (n x H values).
  speech::Result<onnx::FloatTensor> encode(std::span<const std::int64_t> letter_ids);
  // The greedy sound ids after the start id, from the hidden states of
  // `letters` letter ids.
  speech::Result<std::vector<std::int64_t>> decode(const onnx::FloatTensor& hidden,
                                                   std::size_t letters);
  void remember(const std::string& word, const std::optional<std::string>& phonemes);

  std::unordered_map<char, std::int64_t> letter_ids_;  // from kLetters, positions 4 and up
  std::vector<std::string> sounds_;                    // kSounds by id, 50 entries

  speech::BreakableMutex encoder_mutex_;
  onnx::Session encoder_;  // guarded by encoder_mutex_
  speech::BreakableMutex decoder_mutex_;
  onnx::Session decoder_;  // guarded by decoder_mutex_
  speech::BreakableMutex cache_mutex_;
  std::unordered_map<std::string, std::optional<std::string>> cache_;  // guarded by cache_mutex_
};

}  // namespace kelvo::g2p
