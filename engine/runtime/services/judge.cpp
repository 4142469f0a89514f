// judge.cpp: the `judge` command: does deliberating pay off for the kept run?
//
//   check the kept run -> register it (flags, interrupt, current run, stage 3)
//   -> [stop test: skipped "a new question came first"] -> bans
//   -> complete the baseline when it is still being written
//   -> no usable baseline or no answer: skipped "no single-pass answer to compare with"
//   -> labels A, B, T -> prefix on a new sequence, fork it
//   -> both orderings fed in one batch -> label probabilities -> `judge`
//   -> stage idle, current run cleared (every way out)
//
// A stop while it runs gives `skipped` "stopped", any other failure
// `skipped` "failed: <why>"; either way both judge sequences go back first.
// The kept run stays kept, its baseline completed if the judge completed it.
#include "engine/runtime/services/judge.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/tokenizer.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/prompts/judge_prompts.h"
#include "engine/runtime/release_pair.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

constexpr double kMargin = 0.1;              // lead one answer needs over the other
constexpr std::int32_t kExcerptTokens = 900;  // most tokens of either answer shown

enum class Winner { kDeliberation, kSingle, kTie };

Winner ordering_winner(double deliberation, double single, double tie) {
  if (deliberation >= single && deliberation >= tie) return Winner::kDeliberation;
  if (single >= tie) return Winner::kSingle;
  return Winner::kTie;
}

json::Value skipped_event(const Deliberator::Ctx& ctx, const std::string& reason) {
  json::Value ev = ctx.ev("judge");
  ev.set("skipped", reason);
  return ev;
}

}  // namespace

JudgeVerdict judge_verdict(const JudgeReading& first, const JudgeReading& second) {
  JudgeVerdict v;
  v.p_deliberation = (first.a + second.b) / 2;
  v.p_single = (first.b + second.a) / 2;
  v.p_tie = (first.t + second.t) / 2;
  if (v.p_deliberation - v.p_single > kMargin && v.p_deliberation > v.p_tie) {
    v.verdict = "deliberation";
  } else if (v.p_single - v.p_deliberation > kMargin && v.p_single > v.p_tie) {
    v.verdict = "single";
  } else {
    v.verdict = "tie";
  }
  v.consistent = ordering_winner(first.a, first.b, first.t) ==
                 ordering_winner(second.b, second.a, second.t);
  return v;
}

std::optional<JudgeReading> judge_reading(const std::vector<float>& logprobs) {
  if (logprobs.size() < 3) return std::nullopt;
  double p[3];
  for (int i = 0; i < 3; ++i) {
    p[i] = std::exp(double(logprobs[std::size_t(i)]));
    if (!std::isfinite(logprobs[std::size_t(i)]) || !std::isfinite(p[i])) return std::nullopt;
  }
  return JudgeReading{p[0], p[1], p[2]};
}

void Deliberator::judge(const std::string& run_id, const Sink& sink, const StopTest& stop_test) {
  if (!kept || kept->request.run != run_id) {
    throw RuntimeError("unknown_run", "that deliberation is no longer kept");
  }
  RunState& run = *kept;
  Ctx ctx{&run, &sink};

  const RunScope scope(*this, run_id, RunScope::kKeepFlags);
  stage.store(kStageConverge);
  const auto start = std::chrono::steady_clock::now();

  if (stop_test && stop_test()) {
    ctx.emit(skipped_event(ctx, "a new question came first"));
    return;
  }
  select_bans(run.request.message, run.request.language);

  std::int32_t first = -1, second = -1;
  ReleasePair release_pair(engine, first, second);
  // The verdict event, or the reason to skip; emitted once the sequences
  // are back.
  const auto compare = [&]() -> json::Value {
    // A baseline still being written is decoded to its end first.
    if (!run.baseline_ok) finish_baseline(ctx, /*finish_now=*/true);
    if (!run.baseline_ok || run.baseline_text.empty() || run.answer.empty()) {
      return skipped_event(ctx, "no single-pass answer to compare with");
    }

    const std::int32_t label_t = engine.tokenizer().single_token(letter_prefix + "T");
    if (menu_letter_tokens.size() < 2 || label_t < 0) {
      throw std::runtime_error("the tokenizer has no single-token answer letters");
    }
    const std::vector<std::int32_t> labels = {menu_letter_tokens[0], menu_letter_tokens[1],
                                              label_t};

    first = new_seq();
    if (first < 0) throw std::runtime_error("no free sequence for the judge");
    feed_text(first, grammar::judge_prefix(run.request.message));
    second = new_seq(first);
    if (second < 0) throw std::runtime_error("no free sequence for the judge");

    const std::string deliberated = excerpt(run.answer, kExcerptTokens, false);
    const std::string single = excerpt(run.baseline_text, kExcerptTokens, false);
    feed_all({{first, encode(grammar::judge_options(deliberated, single))},
              {second, encode(grammar::judge_options(single, deliberated))}});

    const std::optional<JudgeReading> r1 = judge_reading(engine.label_logprobs(first, labels));
    const std::optional<JudgeReading> r2 = judge_reading(engine.label_logprobs(second, labels));
    release_pair();
    if (!r1 || !r2) throw std::runtime_error("the answer letters have no usable probabilities");

    const JudgeVerdict v = judge_verdict(*r1, *r2);
    json::Value ev = ctx.ev("judge");
    ev.set("verdict", v.verdict);
    ev.set("p_deliberation", round4(v.p_deliberation));
    ev.set("p_single", round4(v.p_single));
    ev.set("p_tie", round4(v.p_tie));
    ev.set("consistent", v.consistent);
    ev.set("method", "self (" + engine.model().id + ")");
    json::Value baseline = json::Value::object();
    baseline.set("text", run.baseline_text);
    baseline.set("tokens", run.baseline_tokens);
    ev.set("baseline", std::move(baseline));
    ev.set("answer_tokens", run.answer_tokens);
    ev.set("latency_s",
           round3(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
    return ev;
  };

  json::Value ev;
  bool stopped = false;
  try {
    ev = compare();
  } catch (const StopRun&) {
    stopped = true;
  } catch (const AnswerNowSignal&) {
    stopped = true;
  } catch (const std::exception& e) {
    release_pair();
    engine.clear_interrupt();
    ctx.emit(skipped_event(ctx, std::string("failed: ") + e.what()));
    return;
  }
  if (stopped) {
    release_pair();
    engine.clear_interrupt();
    stop.store(false);
    answer_now.store(false);
    ctx.emit(skipped_event(ctx, "stopped"));
    return;
  }
  ctx.emit(ev);
}

}  // namespace kelvo::runtime
