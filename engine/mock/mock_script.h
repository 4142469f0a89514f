// mock_script.h: the "model" of the mock engine.
//
// At every decoding step the mock engine hands a `MockScript` the full text of
// the sequence being stepped (its prompt plus everything written so far,
// special tokens spelled out) and asks what should come next. The engine
// favours the first token of that answer far above its pseudo-random logits,
// so greedy sampling writes exactly the script's text and then ends the turn.
//
//   auto script = make_reply_script(R"({"reply": "Hello there."})");
//   MockNext next = script->next("<|im_start|>assistant\nHello", tokenizer);
//   // next.text == " there."
//
// Scripts are immutable and pure: the engine holds them through a shared
// pointer to const and calls them from its driving thread; the same prompt
// always gets the same answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

class Tokenizer;  // engine/base/tokenizer.h

// The script hash: 64-bit FNV-1a over unsigned bytes with the FNV prime, but
// started from kScriptHashStart, not the usual offset basis. The mock engine's
// favoured logit and the scripted model's choices both use it, and stored mock
// files depend on it: never change the start value.
inline constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;
inline constexpr std::uint64_t kScriptHashStart = 0x14650FB0739D0383ULL;  // 1469598103934665603

// Hashes `bytes` from `start` (seeded variants pass their own start).
inline std::uint64_t script_hash(std::string_view bytes, std::uint64_t start = kScriptHashStart) {
  std::uint64_t h = start;
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
  return h;
}

// The words and pieces a script's tokenizer must contain: every word of
// `texts` becomes tokens (with and without a leading space, and lower-cased),
// every string of `pieces` becomes one token as it is.
struct MockVocabulary {
  std::vector<std::string> texts;
  std::vector<std::string> pieces;
};

// A script's answer for one step.
struct MockNext {
  struct Logit {
    std::int32_t token = -1;
    float logit = 0.0f;
  };
  // What should come next; the engine favours the first token of its
  // encoding. Empty: the turn should end.
  std::string text;
  // When not empty, these logits are set exactly and `text` is ignored.
  std::vector<Logit> logits;
  std::int32_t bias_token = -1;  // gets `bias` added (only with `logits`); -1: none
  float bias = 0.0f;
};

class MockScript {
 public:
  virtual ~MockScript();
  // The words and pieces the tokenizer must hold. Base: `default_mock_vocabulary`.
  virtual MockVocabulary vocabulary() const;
  // The answer for the sequence whose full text is `prompt`; `tokenizer` is the
  // engine's own. Pure.
  virtual MockNext next(std::string_view prompt, const Tokenizer& tokenizer) const = 0;
  // Called once for every stepped sequence before any logits of the step are
  // computed; may throw to fail the step. Base: nothing.
  virtual void before_step(std::string_view prompt) const;
};

// 104 common words in one text, then 59 punctuation, letter and digit pieces.
MockVocabulary default_mock_vocabulary();

// Writes `reply` after the last assistant opener of the prompt, then ends the
// turn; with `repeat`, writes "reply " over and over.
class ReplyScript final : public MockScript {
 public:
  ReplyScript(std::string reply, bool repeat);
  // The default vocabulary with `reply` appended to its texts.
  MockVocabulary vocabulary() const override;
  MockNext next(std::string_view prompt, const Tokenizer& tokenizer) const override;

  const std::string reply;
  const bool repeat;
};

// A ReplyScript from the options text (empty counts as "{}"): "reply" when it
// is a JSON string (an empty one stays empty), else the built-in reply;
// "repeat" only when it is the JSON value true. Never fails.
std::shared_ptr<const ReplyScript> make_reply_script(std::string_view options_text);

}  // namespace kelvo
