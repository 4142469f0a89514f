// pronunciation_model.cpp: see pronunciation_model.h.
#include "voice/speech/pronunciation_model.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/protocol/json/unicode.h"
#include "platform/crypto/sha256.h"

namespace kelvo::g2p {

using speech::fail;
using speech::Result;

// The digest is compared before any runtime call, so changed bytes end in kIntegrityMessage
// without being parsed as a model. The comparison is of exact text, so an upper-case digest fails
// too.
Result<onnx::Session> open_embedded(std::span<const std::uint8_t> model, std::string_view digest) {
  if (crypto::sha256_hex(model) != digest) return fail(std::string(kIntegrityMessage));
  auto options = onnx::SessionOptions::create(1);
  if (!options) return options.failure();
  auto session = onnx::Session::from_memory(options.value(), model);
  // Bytes that match their digest can still be no usable model; the runtime's own reason is added
  // to tell that case from a failed integrity check.
  if (!session) return fail(std::string(kStartMessage) + session.error());
  return session;
}

Result<std::unique_ptr<PronunciationModel>> PronunciationModel::load() {
  return load(speech::embedded_g2p_encoder(), speech::embedded_g2p_decoder());
}

// The encoder is opened first and its failure returned at once, so when both models are bad the
// message is about the encoder.
Result<std::unique_ptr<PronunciationModel>> PronunciationModel::load(
    const speech::EmbeddedModel& encoder, const speech::EmbeddedModel& decoder) {
  auto enc = open_embedded(encoder.bytes, encoder.sha256);
  if (!enc) return enc.failure();
  auto dec = open_embedded(decoder.bytes, decoder.sha256);
  if (!dec) return dec.failure();
  return std::unique_ptr<PronunciationModel>(
      new PronunciationModel(std::move(enc).value(), std::move(dec).value()));
}

PronunciationModel::PronunciationModel(onnx::Session encoder, onnx::Session decoder)
    : encoder_(std::move(encoder)), decoder_(std::move(decoder)) {
  // Starting at 4 keeps the placeholder '_' out of the map, so an underscore in a word counts as
  // unknown. 'A' gets id 4 and 'h' id 12.
  for (std::size_t i = 4; i < kLetters.size(); ++i) {
    letter_ids_[kLetters[i]] = static_cast<std::int64_t>(i);
  }
  for (std::size_t pos = 0; pos < kSounds.size();) {
    char32_t cp;
    int error;
    const std::size_t n = text::utf8_next(kSounds, pos, cp, error);
    sounds_.emplace_back(kSounds.substr(pos, n));
    pos += n;
  }
}

std::size_t PronunciationModel::cached_words() {
  auto held = cache_mutex_.lock();
  // Words whose answer is "no phonemes" count as well.
  return cache_.size();
}

Result<std::optional<std::string>> PronunciationModel::pronounce(const std::string& word) {
  {
    auto held = cache_mutex_.lock();
    // A broken cache lock is treated as a miss: the word is worked out again, whereas a broken
    // encoder or decoder lock is an error.
    if (!held.broken()) {
      if (auto it = cache_.find(word); it != cache_.end()) return it->second;
    }
  }

  // Letter ids: the start id, the first 62 characters, the end id. A
  // character is a code point; one outside the vocabulary (any non-ASCII
  // character, a malformed byte) is the unknown-letter id.
  std::vector<std::int64_t> ids{kStartId};
  bool known_letter = false;
  // The size includes the start id, so the last letter goes in at size 62. An 80-letter word gives
  // 62 letter ids, 64 ids in all with both markers.
  for (std::size_t pos = 0; pos < word.size() && ids.size() <= kMaxLetters;) {
    char32_t cp;
    int error;
    const std::size_t n = text::utf8_next(word, pos, cp, error);
    // Only a well-formed single byte is looked up; otherwise word[pos] would be just the first
    // byte of a longer character.
    auto it = (n == 1 && error == text::kUtf8Ok) ? letter_ids_.find(word[pos]) : letter_ids_.end();
    ids.push_back(it == letter_ids_.end() ? kUnknownLetterId : it->second);
    known_letter = known_letter || it != letter_ids_.end();
    pos += n;
  }
  ids.push_back(kEndId);

  std::optional<std::string> phonemes;
  // With no known letter both models are skipped, and the empty answer is still cached below.
  if (known_letter) {
    auto hidden = encode(ids);
    if (!hidden) return hidden.failure();
    auto sound_ids = decode(hidden.value(), ids.size());
    if (!sound_ids) return sound_ids.failure();
    std::string spelled;
    for (std::int64_t id : sound_ids.value()) {
      // The decoder scores more ids than sounds_ has entries, so the upper bound also keeps the
      // index inside the vector.
      if (id >= 4 && id < static_cast<std::int64_t>(sounds_.size())) spelled += sounds_[id];
    }
    if (!spelled.empty()) phonemes = std::move(spelled);
  }
  remember(word, phonemes);
  return phonemes;
}

Result<onnx::FloatTensor> PronunciationModel::encode(std::span<const std::int64_t> letter_ids) {
  auto held = encoder_mutex_.lock();
  if (held.broken()) return fail(std::string(kUnavailableMessage));
  const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(letter_ids.size())};
  const onnx::Input inputs[] = {onnx::Input::int64s("input_ids", letter_ids, shape)};
  return encoder_.run_first_output(inputs);
}

Result<std::vector<std::int64_t>> PronunciationModel::decode(const onnx::FloatTensor& hidden,
                                                             std::size_t letters) {
  auto held = decoder_mutex_.lock();
  if (held.broken()) return fail(std::string(kUnavailableMessage));
  // The hidden states go back in as [1, n, H] for the n letter ids, H =
  // value count / n, whatever shape the encoder gave them.
  const auto n = static_cast<std::int64_t>(letters);
  // n is at least 2, as pronounce() always adds the start and end ids, so the division is never by
  // zero. "hat" gives 5 ids; with H = 128, 640 values become [1, 5, 128].
  const std::array<std::int64_t, 3> hidden_shape{1, n, static_cast<std::int64_t>(hidden.values.size()) / n};

  std::vector<std::int64_t> sounds{kStartId};
  while (sounds.size() < kMaxSoundIds) {
    const std::array<std::int64_t, 2> sound_shape{1, static_cast<std::int64_t>(sounds.size())};
    const onnx::Input inputs[] = {
        onnx::Input::int64s("decoder_input_ids", sounds, sound_shape),
        onnx::Input::floats("encoder_hidden_states", hidden.values, hidden_shape),
    };
    auto logits = decoder_.run_first_output(inputs);
    if (!logits) return logits.failure();
    const onnx::FloatTensor& out = logits.value();
    if (out.shape.empty()) return fail(std::string(kNoScoresMessage));
    // The scores of the last position: the last D values, D = the last
    // dimension's size.
    const std::size_t d = static_cast<std::size_t>(std::max<std::int64_t>(out.shape.back(), 0));
    // A d larger than the value count would make the subtraction below wrap around.
    if (d == 0 || d > out.values.size()) return fail(std::string(kNoScoresMessage));
    // With three sound ids and D = 63 there are 189 values, and the last position starts at index
    // 126.
    const float* scores = out.values.data() + (out.values.size() - d);
    std::size_t best = 0;
    for (std::size_t i = 1; i < d; ++i) {
      if (scores[i] > scores[best]) best = i;
    }
    if (best == static_cast<std::size_t>(kEndId)) break;
    sounds.push_back(static_cast<std::int64_t>(best));
  }
  sounds.erase(sounds.begin());  // the start id spells nothing
  return sounds;
}

void PronunciationModel::remember(const std::string& word,
                                  const std::optional<std::string>& phonemes) {
  auto held = cache_mutex_.lock();
  if (held.broken()) return;
  // The size is tested before inserting, so the map can reach 20,001 entries; the next insertion
  // then empties it first.
  if (cache_.size() > kCacheLimit) cache_.clear();
  cache_[word] = phonemes;
}

}  // namespace kelvo::g2p
