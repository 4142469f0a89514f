// studio_ops.cpp: the studio operations that write new text, one candidate
// per voice (`Deliberator::studio_write`), and the stream pieces they share
// with combine.
//
//   operation  turn                    limit (max_tokens 0)       max_tokens  stop rule   cut tidied
//   compose    studio_compose_turn     900                        used        -           yes
//   continue   studio_continue_turn    sentence 60, paragraph 220, ignored    by length   yes
//                                      section 600, other 220
//   rewrite    studio_rewrite_turn     from the target (160..2400) used       -           yes
//   react      studio_react_turn       320                        used        -           no
//
// Every branch forks the shared prompt speculatively, all turns are read in
// one feed and all streams decode in one `generate`; each stream's limit is
// also held to the room left in the context (answer_limit: less 64, never
// below 16). Any other `op` that reaches here writes as compose.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/runtime/prompts/meeting_prompts.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/prompts/sentence_end.h"
#include "engine/runtime/prompts/studio_prompts.h"
#include "engine/runtime/studio/studio_run.h"
#include "engine/runtime/text_limits.h"

namespace kelvo::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using StudioRun = Deliberator::StudioRun;

// Ends a one-sentence continuation once the trimmed text has at least 40 bytes and a clean
// sentence end. "Short one." has 10 bytes and writing goes on, while a 42-byte sentence stops. A
// long text ending in "e.g." does not. The text itself is left as it is.
bool sentence_stop(Deliberator::Gen& g) {
  const std::string_view trimmed = grammar::trim_view(g.text);
  return trimmed.size() >= 40 && grammar::ends_sentence_clean(trimmed);
}

// Ends a paragraph at the first blank line after the text has begun, and cuts the text there: "
// One para.\n\nTwo" becomes "  One para.".
bool paragraph_stop(Deliberator::Gen& g) {
  // Leading white space is skipped so that a stream opening with a blank line does not stop before
  // it has written a word.
  std::size_t from = 0;
  while (from < g.text.size() && grammar::is_trim_space(g.text[from])) ++from;
  if (g.text.size() - from < 2) return false;
  const std::size_t blank = g.text.find("\n\n", from);
  if (blank == std::string::npos) return false;
  // The blank line and whatever the last token brought after it are removed from the stored text.
  // The stream's token count is not touched here.
  g.text.resize(blank);
  return true;
}

enum class WriteOp { kCompose, kContinue, kRewrite, kReact };

WriteOp write_op(const std::string& op) {
  if (op == "continue") return WriteOp::kContinue;
  if (op == "rewrite") return WriteOp::kRewrite;
  if (op == "react") return WriteOp::kReact;
  return WriteOp::kCompose;
}

}  // namespace

// Copies the answer settings except min_p, which is set to zero and so turned off. The list of
// banned tokens is left for the caller to add.
Sampling studio_sampling(const Options& options) {
  Sampling s;
  s.temperature = options.answer_sampling.temperature;
  s.top_k = options.answer_sampling.top_k;
  s.top_p = options.answer_sampling.top_p;
  s.min_p = 0;
  s.presence_penalty = options.answer_sampling.presence_penalty;
  return s;
}

// The returned function is empty for a section or an unknown length, so test it before calling.
// Such a stream ends by its token limit or by the model itself.
std::function<bool(Deliberator::Gen&)> studio_length_stop(const std::string& length) {
  if (length == "sentence") return sentence_stop;
  if (length == "paragraph") return paragraph_stop;
  return nullptr;
}

// Allows twice the target plus 128 tokens, between 160 and 2400. A target of 15 doubles to 30 and
// takes the floor. 16 gives 32 + 128 = 160, so there is no jump, 100 gives 328, and from 1136 on
// the cap holds.
std::int32_t studio_passage_limit(std::int32_t target_tokens) {
  const std::int32_t twice = 2 * target_tokens;
  return twice < 32 ? 160 : std::min(twice, 2272) + 128;
}

// The comparison is exact, so "Section" with a capital falls through to the paragraph limit of
// 220.
std::int32_t studio_length_limit(const std::string& length) {
  if (length == "sentence") return 60;
  if (length == "section") return 600;
  return 220;
}

// "cut" and "error" are added only when they apply, so a receiver must treat a missing key as
// false or empty. A critic's event does not mention a cut.
json::Value studio_branch_event(const Deliberator::Ctx& ctx, const StudioRun::Branch& b,
                                bool critic) {
  json::Value ev = ctx.ev("studio.branch");
  ev.set("id", b.id);
  ev.set("status", b.status);
  ev.set("tokens", b.gen.count);
  if (critic) {
    ev.set("edits", b.edits);
  } else {
    ev.set("text", b.text);
    if (b.cut) ev.set("cut", true);
  }
  if (!b.error.empty()) ev.set("error", b.error);
  return ev;
}

void studio_finish_branch(const Deliberator::Ctx& ctx, Engine& engine, StudioRun& run,
                          StudioRun::Branch& b, bool tidy_cut) {
  const Deliberator::Gen& g = b.gen;
  b.text = grammar::trim(g.text);
  run.written_tokens += g.count;
  // With tidy_cut set this may shorten b.text, for example "a b. c d" to "a b.". The test for an
  // empty text therefore has to come after it.
  b.cut = ran_out(g.ended, g.failed, g.count, g.limit, g.context_full, b.text, tidy_cut);
  // A branch fails here only when no text is left. The stream's own error is preferred over the
  // general message, which covers a model that wrote nothing but white space.
  if (b.text.empty()) {
    b.status = "failed";
    b.error = g.failed ? g.error : "nothing was written";
  }
  ctx.emit(studio_branch_event(ctx, b, false));
  engine.release(b.seq);
  // Marks the sequence as given back, so the release at the end of the run does not release it a
  // second time.
  b.seq = -1;
}

void Deliberator::studio_write(Ctx& ctx, StudioRun& run) {
  const StudioRequest& r = run.request;
  const WriteOp op = write_op(r.op);
  // Text made only of white space counts as absent, so the turn does not refer to a passage that
  // is not there.
  const bool has_before = !grammar::trim_view(r.before).empty();
  const bool has_after = !grammar::trim_view(r.after).empty();

  std::vector<Engine::Feed> feeds;
  for (StudioRun::Branch& b : run.branches) {
    // A branch that gets no sequence is marked failed and the others go on. It sends no branch
    // event and shows up only in the list of the closing event.
    b.seq = new_seq(run.shared, /*speculative=*/true, /*need_speculation=*/true);
    if (b.seq < 0) {
      b.status = "failed";
      b.error = "no free sequence";
      continue;
    }
    const StudioRequest::Voice& v = b.voice;
    std::string turn;
    switch (op) {
      case WriteOp::kContinue:
        turn = grammar::studio_continue_turn(v.name, v.instruction, r.length, has_before,
                                             has_after);
        break;
      case WriteOp::kRewrite:
        turn = grammar::studio_rewrite_turn(v.name, v.instruction);
        break;
      case WriteOp::kReact:
        // The voice id "check" has a meaning of its own in react: it switches the turn's last
        // argument on.
        turn = grammar::studio_react_turn(v.name, v.instruction, r.instruction, v.id == "check");
        break;
      case WriteOp::kCompose:
        turn = grammar::studio_compose_turn(v.name, v.instruction);
        break;
    }
    std::vector<std::int32_t> tokens = encode(turn);
    b.turn_tokens = static_cast<std::int32_t>(tokens.size());
    run.branch_tokens += b.turn_tokens;
    feeds.push_back({b.seq, std::move(tokens)});
  }
  feed_all(std::move(feeds));
  // Taken after the feed, so write_s covers decoding but not the reading of the turns.
  const Clock::time_point write_start = Clock::now();

  std::int32_t op_limit = 0;
  switch (op) {
    case WriteOp::kContinue:
      op_limit = studio_length_limit(r.length);
      break;
    case WriteOp::kRewrite:
      op_limit = studio_passage_limit(static_cast<std::int32_t>(encode(r.target).size()));
      break;
    case WriteOp::kReact:
      op_limit = 320;
      break;
    case WriteOp::kCompose:
      op_limit = 900;
      break;
  }
  // A given max_tokens replaces the operation's limit and may also raise it: 1200 lets compose
  // pass its 900.
  if (r.max_tokens > 0 && op != WriteOp::kContinue) op_limit = r.max_tokens;

  // The pointers lead into run.branches, so no branch may be added or removed until generate has
  // returned.
  std::vector<Gen*> streams;
  for (StudioRun::Branch& b : run.branches) {
    if (b.seq < 0) continue;
    Gen& g = b.gen;
    g.seq = b.seq;
    g.sampling = studio_sampling(options);
    g.sampling.banned = bans;
    // Asked after the turns have been fed, because the room left depends on them: with 416 tokens
    // after the shared prompt and a turn of 30, the limit is 416 - 30 - 64 = 322.
    g.limit = std::min(answer_limit(b.seq), op_limit);
    if (op == WriteOp::kContinue) g.stop = studio_length_stop(r.length);
    g.on_delta = studio_delta(ctx, b.id);
    streams.push_back(&g);
  }
  generate(ctx, streams, /*with_baseline=*/false);
  run.write_s = std::chrono::duration<double>(Clock::now() - write_start).count();

  // Branches are closed in their own order once decoding is over, so one that stopped early still
  // sends its event only now.
  for (StudioRun::Branch& b : run.branches) {
    if (b.seq < 0) continue;
    // React keeps an unfinished last sentence, while the other operations drop it.
    studio_finish_branch(ctx, engine, run, b, /*tidy_cut=*/op != WriteOp::kReact);
  }
}

}  // namespace kelvo::runtime
