// decode_loop.h: the generation stream of the batched decode loop.
//
// `Deliberator::generate` is the one place where the deliberation turns
// prompts into tokens. Callers make one `Gen` per text they want, each bound
// to an engine sequence that already holds its prompt, and hand pointers to
// them to `generate`, which advances all live streams together, one engine
// pass at a time, until every stream is done:
//
//   Deliberator::Gen a, b;
//   a.seq = fork_a; a.limit = 256; a.sampling.banned = delib.bans;
//   b.seq = fork_b; b.limit = 256; b.on_delta = [&](const std::string& piece, int n) {...};
//   std::vector<Deliberator::Gen*> streams = {&a, &b};
//   delib.generate(ctx, streams, /*with_baseline=*/true);
//   // a.text, a.tokens, a.ended, a.failed, a.error ...
//
// Each pass is one of four kinds, chosen before the pass (first match wins):
//
//   baseline rides          -> batched pass (below), baseline last in the batch
//   one live `solo` stream that can speculate, no forced token, no allowed set
//                           -> single-stream speculative step
//   one live stream with a `lookup_source`, the `lookup` option on, no
//   cooldown, a draft found  -> draft step proposing tokens copied from the source
//   otherwise               -> batched pass: speculative when `line_speculation`
//                              is on and some live sequence can speculate (sized
//                              by the run's cost model when `spec_sizing` is on,
//                              with a forced probe every 16th plain prediction),
//                              else plain
//
// The token rule, applied to every accepted token: an end token ("<|im_end|>",
// "<|endoftext|>" or one of the model's) ends the stream without adding text or
// counting; any other token's bytes go to `pending`, whose longest prefix of
// complete UTF-8 characters moves to `text` and `raw_text` and is reported to
// `on_delta` with the number of tokens it covers; then the token counts, and
// `stop` or `limit` may end the stream (bytes still pending are dropped).
//
// Speculative tokens beyond the first of a step are kept only while the
// stream's sampling still equals the request's, or differs only by a larger
// banned set that does not hold the token; the rest are taken back with
// `Engine::unstep`. Tokens a step produced after its stream ended are taken
// back too (lookup steps included), so a sequence never holds tokens that are
// not in its stream's text; when the engine cannot take them back the stream
// fails with "speculative tokens could not be taken back", unless it is `solo`.
//
// Interrupted steps: a stop request throws StopRun, an answer-now request in
// stage 1 or 2 throws AnswerNowSignal, any other interrupt is cleared and the
// pass repeated. Engine errors: a message containing "Vulkan error -4 " (a lost
// device) leaves `generate`; any other fails the one stream concerned, is
// retried stream by stream for a plain batch, or falls back to a plain pass for
// a batched speculative one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine.h"
#include "engine/runtime/deliberator.h"

namespace kelvo::runtime {

// One generation stream. Callers own their streams and pass pointers;
// `generate` never creates, copies or destroys one.
struct Deliberator::Gen {
  Gen() = default;
  Gen(Gen&&) = default;
  Gen& operator=(Gen&&) = default;
  Gen(const Gen&) = delete;
  Gen& operator=(const Gen&) = delete;

  std::int32_t seq = -1;  // the sequence the stream extends; it holds the prompt
  // How tokens are drawn; a stop predicate may change it between tokens.
  Sampling sampling;
  std::int32_t limit = 64;  // most tokens the stream may produce
  // Called after every accepted token; true ends the stream. May edit the
  // stream (cut `text`, swap the banned set ...).
  std::function<bool(Gen&)> stop;
  // Called with every newly completed piece of text and the tokens it covers.
  std::function<void(const std::string&, std::int32_t)> on_delta;
  std::vector<float>* entropies = nullptr;  // when set, each accepted token's entropy
  std::vector<float>* logprobs = nullptr;   // when set, each accepted token's log-probability
  std::string text;      // completed text so far; callers may shorten it
  std::string raw_text;  // the same pieces as `text`; never edited here
  std::string pending;   // bytes that do not yet form a complete UTF-8 character
  std::int32_t count = 0;       // tokens accepted
  std::int32_t delta_mark = 0;  // `count` just after the last `on_delta` call
  // Prefers single-stream speculation; while it is the first live stream the
  // baseline does not ride; a failed take-back of its leftover speculative
  // tokens is no error.
  bool solo = false;
  bool ended = false;         // produced an end token
  bool done = false;          // finished; skipped from now on
  bool failed = false;        // see `error`
  bool context_full = false;  // the sequence reached the model's context
  std::string error;          // "context full", "speculative tokens could not be taken back", an engine message
  std::int32_t last_token = -1;  // the last token drawn (end tokens too)
  // Tokens the lookup path may copy from; may be null.
  std::shared_ptr<const std::vector<std::int32_t>> lookup_source;
  std::vector<std::int32_t> tokens;  // the accepted tokens, in order
  std::int32_t lookup_misses = 0;    // draft steps in a row without an accepted draft token
  std::int32_t lookup_cooldown = 0;  // passes before the lookup path drafts again
  // When this stream is done, `generate` returns at the start of the next pass
  // even if other streams are live.
  bool ends_batch = false;
};

}  // namespace kelvo::runtime
