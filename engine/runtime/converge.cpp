// converge.cpp: `Deliberator::converge`, the final answer of a run.
//
//   stage 3 -> answer flags cleared, basis = winner -> find the winner
//   (none: RuntimeError "unknown_line", nothing sent) -> the three lists and
//   the prompt, shrunk until it fits -> fork the trunk -> feed the prompt
//     -> the long-answer writer takes it, or the answer stream writes it
//        (ran_out tidies a cut answer, conclude_answer may add a result line)
//   -> release the fork -> empty answer: the winner's own text
//   -> `reflect.done`
//
// Fitting the prompt. The prompt is counted before it is fed: the trunk's
// tokens, the prompt's and the run's answer reserve must all fit the
// model's context. Feeding a prompt that does not fit would fail the whole
// run with an engine error after the lines had done their work, so the
// prompt is shrunk instead, in this order:
//   1. as planned (budgets of `converge_budget`, every set-aside note)
//   2. the set-aside lines without their notes
//   3. both excerpt budgets halved, step by step, down to 64 tokens
// When even the smallest form does not fit, the answer is the winner's own
// text, as when no sequence is free.
//
// Invariant: the answer sequence exists only inside the call and is
// released before the closing events on every path, exceptions included.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/tokenizer.h"
#include "engine/runtime/converge.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/seq_guard.h"
#include "engine/runtime/text_limits.h"

namespace kelvo::runtime {
namespace {

using Line = Deliberator::Line;

// Tokens the prompt's instructions and line headings take beyond the texts.
constexpr std::int32_t kConvergeOverhead = 400;

bool contains(const std::vector<std::int32_t>& ids, std::int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

grammar::ConvergeLine shown(const Line& line, std::string text, bool notes) {
  grammar::ConvergeLine out;
  out.seed = line.seed;
  out.text = std::move(text);
  if (notes) out.notes = line.notes;
  return out;
}

// The tokens the decode loop may copy drafts from: the whole texts of the
// winner and of the lines drawn on, in run order; null when there are none.
std::shared_ptr<const std::vector<std::int32_t>> lookup_tokens(
    const Deliberator& d, const std::vector<Line>& lines, std::int32_t winner,
    const std::vector<std::int32_t>& drawn_on) {
  auto out = std::make_shared<std::vector<std::int32_t>>();
  for (const Line& line : lines) {
    if (line.seed.id != winner && !contains(drawn_on, line.seed.id)) continue;
    const std::vector<std::int32_t> ids = d.encode(line.text);
    out->insert(out->end(), ids.begin(), ids.end());
  }
  if (out->empty()) return nullptr;
  return out;
}

}  // namespace

std::int32_t converge_budget(std::int32_t context_max, std::int32_t prompt_tokens,
                             std::int32_t answer_reserve, std::size_t drawn_on_ids) {
  const std::int64_t left = std::int64_t(context_max) - prompt_tokens - answer_reserve -
                            kConvergeOverhead;
  const std::int64_t b = left / (std::int64_t(drawn_on_ids) + 1);  // truncates toward zero
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(b, kConvergeMinExcerpt,
                                                            kConvergeMaxExcerpt));
}

std::string_view set_aside_phrase(const Line& line) {
  if (!line.rejected) return {};
  if (line.reason == "off_question") return "it did not answer the question that was asked";
  if (line.reason == "unsound") return "a step of its reasoning did not hold up";
  if (line.reason == "vague") return "it stayed general and gave nothing concrete to act on";
  return "it held up clearly less well than the others";
}

ConvergeLists converge_lists(const Tokenizer& tokenizer, const std::vector<Line>& lines,
                             const Line& winner, const std::vector<std::int32_t>& drawn_on,
                             const ConvergeShape& shape) {
  ConvergeLists out;
  const std::int32_t w = winner.seed.id;
  out.basis = shown(winner, excerpt(tokenizer, winner.text, shape.basis_tokens, false), true);
  for (std::int32_t id : drawn_on) {
    if (id == w) continue;
    for (const Line& line : lines) {
      if (line.seed.id != id || line.status == "failed") continue;
      out.drawn_on.push_back(
          shown(line, excerpt(tokenizer, line.text, shape.drawn_tokens, false), true));
    }
  }
  for (const Line& line : lines) {
    if (line.seed.id == w || line.status == "failed" || contains(drawn_on, line.seed.id)) {
      continue;
    }
    grammar::ConvergeLine s = shown(line, std::string(), shape.set_aside_notes);
    s.reason = std::string(set_aside_phrase(line));
    out.set_aside.push_back(std::move(s));
  }
  return out;
}

void Deliberator::converge(Ctx& ctx, std::int32_t winner,
                           const std::vector<std::int32_t>& drawn_on) {
  RunState& rs = *ctx.state;
  stage.store(kStageConverge);
  const auto start = std::chrono::steady_clock::now();
  rs.partial_answer.clear();
  rs.basis = winner;
  rs.unedited = rs.answer_cut = rs.answer_concluded = rs.unknown = false;

  const auto found = std::find_if(rs.lines.begin(), rs.lines.end(),
                                  [winner](const Line& l) { return l.seed.id == winner; });
  if (found == rs.lines.end()) {
    throw RuntimeError("unknown_line", "That perspective is not available for rebuilding.");
  }
  const Line& w = *found;

  // The prompt, counted before anything is fed (see the file comment).
  const std::int32_t context_max = engine.model().context_max;
  const std::int32_t trunk_tokens = rs.trunk >= 0 ? engine.length(rs.trunk) : 0;
  const std::int32_t budget =
      converge_budget(context_max, rs.prompt_count, rs.answer_reserve, drawn_on.size());
  ConvergeShape shape{budget, std::min(options.support_tokens, budget), true};
  std::vector<std::int32_t> prompt;
  bool fits = false;
  for (;;) {
    const ConvergeLists lists = converge_lists(engine.tokenizer(), rs.lines, w, drawn_on, shape);
    prompt = encode(grammar::converge_turn(lists.basis, lists.drawn_on, lists.set_aside, false,
                                           lists.blend(rs.request.answer_from),
                                           rs.framing.answer_shape));
    fits = std::int64_t(trunk_tokens) + std::int64_t(prompt.size()) + rs.answer_reserve <=
           context_max;
    if (fits) break;
    if (shape.set_aside_notes && !lists.set_aside.empty()) {
      shape.set_aside_notes = false;
    } else if (shape.basis_tokens > kConvergeMinExcerpt ||
               shape.drawn_tokens > kConvergeMinExcerpt) {
      shape.basis_tokens = std::max(kConvergeMinExcerpt, shape.basis_tokens / 2);
      shape.drawn_tokens = std::max(kConvergeMinExcerpt, shape.drawn_tokens / 2);
    } else {
      break;  // the smallest form does not fit either
    }
  }

  std::string answer;
  std::int32_t tokens = 0;
  SeqGuard held(engine);
  const std::int32_t seq = fits ? new_seq(rs.trunk, true, true) : -1;
  if (seq >= 0) {
    held.seqs.push_back(seq);
    feed_all({Engine::Feed{seq, std::move(prompt)}});
    if (!fanout(ctx, seq, answer, tokens)) {
      Gen g;
      g.seq = seq;
      g.sampling.temperature = options.answer_sampling.temperature;
      g.sampling.top_p = options.answer_sampling.top_p;
      g.sampling.top_k = options.answer_sampling.top_k;
      g.sampling.presence_penalty = options.answer_sampling.presence_penalty;
      g.sampling.min_p = 0;
      g.sampling.banned = tag_bans;
      g.limit = answer_limit(seq);
      g.solo = true;
      g.lookup_source = lookup_tokens(*this, rs.lines, winner, drawn_on);
      g.on_delta = answer_deltas(ctx);
      // The first token may not open a tag, so the answer never starts with
      // one; from the second on only turn tokens are banned, and a control
      // tag ends the answer.
      g.stop = [later = bans](Gen& s) {
        if (s.count == 1) s.sampling.banned = later;
        return cut_at_control_tag(s.text);
      };
      std::vector<Gen*> streams = {&g};
      generate(ctx, streams, false);

      answer = grammar::trim(g.text);
      tokens = g.count;
      rs.answer_cut = ran_out(g.ended, g.failed, g.count, g.limit, g.context_full, answer, true);
      if (rs.answer_cut) conclude_answer(ctx, seq, answer, tokens);
    }
  }
  held.release();

  if (grammar::trim_view(answer).empty()) {
    answer = w.text;
    rs.unedited = true;
    json::Value e = ctx.ev("reflect.delta");
    e.set("text", answer);
    ctx.emit(e);
  }
  rs.answer = answer;
  rs.answer_tokens = tokens;
  rs.converge_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  json::Value done = ctx.ev("reflect.done");
  done.set("text", answer);
  done.set("tokens", tokens);
  done.set("basis", winner);
  done.set("unedited", rs.unedited);
  if (rs.answer_cut) done.set("cut", true);
  if (rs.answer_concluded) done.set("concluded", true);
  ctx.emit(done);
}

}  // namespace kelvo::runtime
