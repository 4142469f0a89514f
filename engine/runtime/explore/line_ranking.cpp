// line_ranking.cpp: ranking the lines of a run, and their yes/no checks.
//
// `rank` turns the lines that take part into one probability each, by the
// run's decider:
//
//   decider   checks read        checks ok                  checks failed
//   compare   no                 -                          comparison alone
//   checks    yes                check weights alone        comparison alone (+ warning)
//   both      yes, then compare  check weights x comparison comparison alone (+ warning)
//
// The warning is `checks_unavailable` with the checks' reason; it is left out
// when the comparison itself fell back (it warns on its own). Check weights
// are quality^weight_power; at the final stage weak lines are rejected (their
// weight becomes 0) with a reason word, and a comparison multiplies in only
// when it read the letters. Every ranking with a line taking part emits one
// `score` event.
//
// Checks. Each line's sequence is forked (as many lines per group as there
// are free sequences) and asked three questions in one conversation:
//
//   fork: <line's text> [<|im_end|>\n] preamble + Q0 <opener> | Yes/No | Q1 ... | Yes/No | Q2 ... |
//
// The answer token read at each "|" is fed before the next question: Yes when
// P(Yes) >= 0.5, else No. One batched feed per question and group.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/prompts/choice_prompts.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/line_scoring.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/seq_guard.h"

namespace kelvo::runtime {
namespace {

constexpr const char* kNoCheckSequence = "no free sequence for the checks";

// The reason word of a rejected line: the check that fell lowest below 0.5,
// earlier checks first; "weak" when none did.
const char* reject_reason(const Deliberator::Line& line) {
  const char* reason = "weak";
  double bound = 0.5;
  if (line.answers < bound) {
    reason = "off_question";
    bound = line.answers;
  }
  if (line.sound < bound) {
    reason = "unsound";
    bound = line.sound;
  }
  if (line.specific < bound) reason = "vague";
  return reason;
}

json::Value score_event(const Deliberator::Ctx& ctx, const std::string& stage, bool final_stage,
                        const Deliberator::Ranking& r,
                        const std::vector<Deliberator::Line*>& lines) {
  json::Value e = ctx.ev("score");
  e.set("stage", stage);
  e.set("method", r.method);
  e.set("fallback", r.fallback);
  json::Value probabilities = json::Value::object();
  for (const auto& [id, p] : r.probabilities) probabilities.set(std::to_string(id), round4(p));
  e.set("probabilities", std::move(probabilities));
  e.set("orders", r.orders);
  e.set("readings", r.readings);
  if (r.has_checks) {
    json::Value checks = json::Value::object();
    for (const Deliberator::Line* line : lines) {
      json::Value c = json::Value::object();
      c.set("answers", round4(line->answers));
      c.set("sound", round4(line->sound));
      c.set("specific", round4(line->specific));
      c.set("quality", round4(line->quality));
      checks.set(std::to_string(line->seed.id), std::move(c));
    }
    e.set("checks", std::move(checks));
  }
  if (final_stage) {
    json::Value rejected = json::Value::array();
    for (const auto& [id, reason] : r.rejected) {
      json::Value x = json::Value::object();
      x.set("id", id);
      x.set("reason", reason);
      rejected.push(std::move(x));
    }
    e.set("rejected", std::move(rejected));
    e.set("stable", r.stable < 0 ? json::Value() : json::Value(r.stable == 1));
  }
  e.set("latency_s", round3(r.latency_s));
  e.set("partial", !final_stage);
  return e;
}

}  // namespace

bool Deliberator::run_checks(Ctx& ctx, const std::vector<Line*>& lines, std::string* reason) {
  RunState& run = *ctx.state;
  auto fail = [&](const std::string& why) {
    if (reason) *reason = why;
    return false;
  };
  if (yes_token < 0 || no_token < 0) return fail("the tokenizer has no single-token Yes and No");

  const std::vector<std::int32_t> labels = {yes_token, no_token};
  // Values per line (answers, sound, specific), written to the lines only
  // once every check of every line was read.
  std::vector<std::array<double, 3>> values(lines.size(), {0, 0, 0});
  try {
    for (std::size_t begin = 0; begin < lines.size();) {
      std::int32_t free = engine.free_sequences();
      if (free <= 0) free += (draft.seq >= 0 ? 1 : 0) + (retained.seq >= 0 ? 1 : 0);
      if (free <= 0) return fail(kNoCheckSequence);
      const std::size_t end = std::min(lines.size(), begin + std::size_t(free));

      SeqGuard forks(engine);
      for (std::size_t i = begin; i < end; ++i) {
        forks.seqs.push_back(new_seq(lines[i]->seq, false, true));
        if (forks.seqs.back() < 0) return fail(kNoCheckSequence);
      }
      std::vector<std::int32_t> answer(end - begin, -1);
      for (std::size_t c = 0; c < grammar::kChecks.size(); ++c) {
        std::vector<Engine::Feed> feeds;
        std::int32_t fed = 0;
        for (std::size_t i = begin; i < end; ++i) {
          std::vector<std::int32_t> tokens;
          if (answer[i - begin] >= 0) tokens.push_back(answer[i - begin]);
          const std::vector<std::int32_t> turn =
              encode(grammar::check_turn(std::int32_t(c), c == 0, !lines[i]->turn_closed));
          tokens.insert(tokens.end(), turn.begin(), turn.end());
          fed += static_cast<std::int32_t>(tokens.size());
          feeds.push_back({forks.seqs[i - begin], std::move(tokens)});
        }
        feed_all(std::move(feeds));
        run.compare_read += fed;
        for (std::size_t i = begin; i < end; ++i) {
          const std::vector<float> lp = engine.label_logprobs(forks.seqs[i - begin], labels);
          const bool read = lp.size() == 2 && std::isfinite(lp[0]);
          const double p_yes = read ? std::exp(double(lp[0])) : 0.5;
          values[i][c] = grammar::kChecks[c].yes_is_good ? p_yes : 1 - p_yes;
          // P(Yes) >= 0.5 decided on the two log-probabilities: equal logits
          // read as a float just under log(0.5), and must still answer Yes.
          answer[i - begin] = !read || lp[0] >= lp[1] ? yes_token : no_token;
        }
      }
      forks.release();
      begin = end;
    }
  } catch (const std::exception& e) {
    // StopRun and AnswerNowSignal are no std::exception: they leave with the
    // group's forks released by the guard.
    return fail(e.what());
  }

  for (std::size_t i = 0; i < lines.size(); ++i) {
    Line& line = *lines[i];
    line.answers = values[i][0];
    line.sound = values[i][1];
    line.specific = values[i][2];
    double q = 0;
    for (std::size_t c = 0; c < grammar::kChecks.size(); ++c) {
      q = std::fma(values[i][c], grammar::kChecks[c].weight, q);
    }
    line.quality = q;
    line.has_quality = true;
  }
  return true;
}

Deliberator::Ranking Deliberator::rank(Ctx& ctx, const std::string& stage, bool final_pass) {
  const auto t0 = std::chrono::steady_clock::now();
  RunState& run = *ctx.state;
  std::vector<Line*> lines;
  for (Line& line : run.lines) {
    if (line.status == "failed" || line.pruned || line.seq < 0) continue;
    if (!line.live && !final_pass) continue;
    if (line.text.empty() && line.notes.empty()) continue;
    lines.push_back(&line);
  }
  Ranking out;
  if (lines.empty()) return out;
  const bool final_stage = stage == "final";
  const std::string model_id = engine.model().id;

  if (lines.size() == 1) {
    out.probabilities[lines[0]->seed.id] = 1.0;
    out.method = "single line";
  } else {
    bool checks_ok = false;
    std::string reason;
    const bool checks_tried = run.decider != "compare";
    if (checks_tried) checks_ok = run_checks(ctx, lines, &reason);
    Ranking cmp;
    const bool compared = !checks_ok || run.decider != "checks";
    if (compared) cmp = compare(ctx, lines, final_pass);

    if (checks_ok) {
      std::map<std::int32_t, double> weights;
      for (const Line* line : lines) {
        weights[line->seed.id] = std::pow(std::max(line->quality, 0.0001), options.weight_power);
      }
      if (final_stage) {
        const Line* best = nullptr;
        double best_q = 0;
        for (const Line* line : lines) {
          if (line->quality > best_q) {
            best = line;
            best_q = line->quality;
          }
        }
        for (const Line* line : lines) {
          if (line == best) continue;
          if (line->quality < options.reject_floor && line->quality < best_q - options.reject_gap) {
            out.rejected[line->seed.id] = reject_reason(*line);
            weights[line->seed.id] = 0;
          }
        }
      }
      const bool use_cmp = compared && !cmp.probabilities.empty() && !cmp.fallback;
      if (use_cmp) {
        for (auto& [id, w] : weights) {
          auto it = cmp.probabilities.find(id);
          w *= it == cmp.probabilities.end() ? 0.0 : it->second;
        }
      }
      std::vector<std::int32_t> ids;
      for (const Line* line : lines) ids.push_back(line->seed.id);
      out.probabilities = scoring::normalise(weights, ids);
      out.method = (use_cmp ? "checks + self (" : "checks (") + model_id + ")";
      out.has_checks = true;
      for (const Line* line : lines) {
        out.checks[line->seed.id] = {line->answers, line->sound, line->specific, line->quality};
      }
      if (compared) {
        out.stable = cmp.stable;
        out.orders = cmp.orders;
        out.readings = std::move(cmp.readings);
      }
    } else {
      out.probabilities = std::move(cmp.probabilities);
      out.method = std::move(cmp.method);
      out.fallback = cmp.fallback;
      out.stable = cmp.stable;
      out.orders = cmp.orders;
      out.readings = std::move(cmp.readings);
      if (checks_tried && !reason.empty() && !out.fallback) {
        json::Value w =
            warning_event(ctx, "checks_unavailable", warning_message("checks_unavailable"));
        w.set("detail", reason);
        ctx.emit(w);
      }
    }
  }

  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
  out.latency_s = static_cast<double>(ns.count()) / 1e9;
  run.compare_s += out.latency_s;
  ctx.emit(score_event(ctx, stage, final_stage, out, lines));
  return out;
}

}  // namespace kelvo::runtime
