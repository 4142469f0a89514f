// learning.cpp: durable facts about the user, learned after a run.
//
//   learn(ctx)       the learning step of a finished run: ask for up to three
//                    facts, parse them, probe each, keep or drop; one
//                    `memory.suggest` event (none when the in-line step finds
//                    no free sequence)
//   learn(run, ...)  the `learn` command on the run kept for learning
//   check_facts      the Yes/No probes, in batches of forks of one prefix
//
// The keep/drop rules are in learning.h.
//
// `memory.suggest`, after the envelope, members in this order:
//   skipped?    only when skipped or failed
//   facts       the suggested facts
//   candidates  number parsed
//   checked
//   dropped {ungrounded, duplicate, transient}, conflicts [{fact, ids}],
//   probes [{grounded?, durable?, duplicate?, conflict?, kept}]   only when checked
// The command's "a new question came first" event has its own order (facts,
// candidates, checked, skipped), the one the pipe server uses for the same
// reason.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/deliberator.h"
#include "engine/runtime/prompts/fact_prompts.h"
#include "engine/runtime/services/fact_select.h"
#include "engine/runtime/services/learning.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/seq_guard.h"

namespace kelvo::runtime {
namespace {

constexpr std::int32_t kFactLimit = 3;           // facts asked for and parsed
constexpr std::int32_t kLearnTokens = 60;        // longest learn reply
constexpr float kLearnTemperature = 0.3f;
constexpr std::int32_t kConflictNeighbours = 2;  // remembered facts named per conflict

// Columns of a probe row. The order must match grammar::kFactProbes: check_facts() fills a row by
// position in that table, and apply_fact_rules() reads it by these names.
enum Probe : std::size_t { kGrounded = 0, kDurable, kDuplicate, kConflict };

json::Value suggest_event(const Deliberator::Ctx& ctx, const std::string& skipped) {
  const Deliberator::RunState& run = *ctx.state;
  const FactReport& report = run.fact_report;
  json::Value ev = ctx.ev("memory.suggest");
  if (!skipped.empty()) ev.set("skipped", skipped);
  json::Value facts = json::Value::array();
  for (const std::string& f : run.suggested_facts) facts.push(f);
  ev.set("facts", std::move(facts));
  ev.set("candidates", report.candidates);
  ev.set("checked", report.checked);
  // Without completed checks the counters and rows mean nothing, so the event ends after
  // `checked`.
  if (!report.checked) return ev;

  json::Value dropped = json::Value::object();
  dropped.set("ungrounded", report.ungrounded);
  dropped.set("duplicate", report.duplicate);
  dropped.set("transient", report.transient);
  ev.set("dropped", std::move(dropped));
  json::Value conflicts = json::Value::array();
  for (const FactConflict& c : report.conflicts) {
    json::Value entry = json::Value::object();
    entry.set("fact", c.fact);
    json::Value ids = json::Value::array();
    for (const std::string& id : c.ids) ids.push(id);
    entry.set("ids", std::move(ids));
    conflicts.push(std::move(entry));
  }
  ev.set("conflicts", std::move(conflicts));
  json::Value probes = json::Value::array();
  for (std::size_t i = 0; i < report.probes.size(); ++i) {
    json::Value entry = json::Value::object();
    for (std::size_t k = 0; k < grammar::kFactProbes.size(); ++k) {
      const double p = report.probes[i][k];
      // A negative value marks a probe that was not asked; its member is left out rather than
      // reported as 0.
      if (p >= 0) entry.set(grammar::kFactProbes[k].name, round4(p));
    }
    entry.set("kept", i < report.kept.size() && report.kept[i]);
    probes.push(std::move(entry));
  }
  ev.set("probes", std::move(probes));
  return ev;
}

}  // namespace

std::vector<std::string> apply_fact_rules(const Options& o,
                                          const std::vector<std::string>& candidates,
                                          const std::vector<Request::Fact>& remembered,
                                          FactReport& report) {
  // The counters below are only added to, never reset, so the caller must pass a fresh report, as
  // learn() does.
  report.checked = true;
  report.kept.assign(candidates.size(), false);
  std::vector<std::string> texts;
  // Same order as `remembered`, so an index into one is valid for the other; the conflict lookup
  // depends on it.
  for (const Request::Fact& f : remembered) texts.push_back(f.text);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < candidates.size() && i < report.probes.size(); ++i) {
    const FactReport::ProbeRow& p = report.probes[i];
    // The first rule that matches decides, and a candidate is counted once: one that is both
    // ungrounded and a duplicate adds to `ungrounded` only.
    if (p[kGrounded] < o.fact_grounded_min) {
      ++report.ungrounded;
    } else if (p[kDuplicate] >= o.fact_duplicate_min && p[kDuplicate] >= p[kConflict]) {
      ++report.duplicate;
    } else if (p[kDurable] < o.fact_durable_min) {
      ++report.transient;
    } else {
      // A candidate reaches this branch even with a high duplicate value if its conflict value is
      // higher. With 0.7 for duplicate and 0.8 for conflict it is not dropped as a duplicate; on
      // equal values it can be.
      report.kept[i] = true;
      kept.push_back(candidates[i]);
      // A conflict does not drop the fact. It is kept and reported with the ids of the nearest
      // remembered facts, so that the receiver can settle it.
      if (p[kConflict] >= o.fact_conflict_min) {
        FactConflict conflict;
        // The index counts candidates, like the probe rows, not kept facts. If candidate 0 is
        // dropped and candidate 1 conflicts, this is 1 although the fact comes first in the
        // returned list.
        conflict.fact = static_cast<std::int32_t>(i);
        for (std::int32_t k : memory::nearest(texts, candidates[i], kConflictNeighbours)) {
          conflict.ids.push_back(remembered[std::size_t(k)].id);
        }
        report.conflicts.push_back(std::move(conflict));
      }
    }
  }
  return kept;
}

void Deliberator::learn(Ctx& ctx) {
  RunState& run = *ctx.state;
  // Set before any work, so a step that is stopped or fails still counts as done.
  run.learned = true;
  run.suggested_facts.clear();
  run.fact_report = FactReport{};
  std::vector<std::string> remembered;
  for (const Request::Fact& f : run.request.advisor.memory) remembered.push_back(f.text);

  SeqGuard held(engine);
  held.seqs.push_back(new_seq());
  std::string reason;
  if (held.seqs[0] < 0) {
    // `learn_after` separates the two ways in: without it the step is part of the run and leaves
    // silently, with it the reason is reported.
    if (!run.request.learn_after) return;  // in-line: no event, no facts
    reason = "no free sequence";
  } else {
    try {
      const std::int32_t seq = held.seqs[0];
      feed_text(seq, grammar::learn_prompt(run.framing.advisor_name, remembered,
                                           run.request.message));
      Gen g;
      g.seq = seq;
      g.sampling.temperature = kLearnTemperature;
      g.sampling.top_k = options.answer_sampling.top_k;
      g.sampling.top_p = options.answer_sampling.top_p;
      g.sampling.min_p = 0;
      g.sampling.presence_penalty = 0;
      g.sampling.banned = tag_bans;
      g.limit = kLearnTokens;
      std::vector<Gen*> streams = {&g};
      generate(ctx, streams, /*with_baseline=*/false);
      std::vector<std::string> candidates =
          grammar::parse_facts(g.text, remembered, kFactLimit);
      // Given back before the probes start, so that check_facts() can use this sequence for its
      // prefix or a fork.
      held.release();
      // Stored before the checks on purpose: when they are switched off or cannot be completed,
      // the unprobed candidates remain the suggestion and `checked` stays false.
      run.suggested_facts = candidates;
      run.fact_report.candidates = static_cast<std::int32_t>(candidates.size());
      if (options.fact_checks && !candidates.empty() &&
          check_facts(ctx, candidates, remembered, run.fact_report.probes)) {
        run.suggested_facts =
            apply_fact_rules(options, candidates, run.request.advisor.memory, run.fact_report);
      } else {
        // check_facts() may have filled some rows before giving up; partial results are not kept.
        run.fact_report.probes.clear();
      }
    } catch (const StopRun&) {
      reason = "stopped";
    } catch (const AnswerNowSignal&) {
      reason = "stopped";
    } catch (const std::exception& e) {
      reason = std::string("failed: ") + e.what();
    }
    if (!reason.empty()) {
      held.release();
      if (reason == "stopped") {
        // Only a stop needs this. The request has been honoured by ending the step, and leaving
        // the interrupt or the flags set would carry it over to later work.
        engine.clear_interrupt();
        stop.store(false);
        answer_now.store(false);
      }
      // A stop during the probes arrives after the candidates were stored, so they are cleared
      // here and the event shows no facts and 0 candidates.
      run.suggested_facts.clear();
      run.fact_report = FactReport{};
    }
  }
  ctx.emit(suggest_event(ctx, reason));
}

bool Deliberator::check_facts(Ctx& ctx, const std::vector<std::string>& candidates,
                              const std::vector<std::string>& remembered,
                              std::vector<std::array<double, 4>>& probes) {
  // Without single Yes and No tokens there is no answer to read, and the caller falls back to the
  // unchecked candidates.
  if (yes_token < 0 || no_token < 0) return false;
  std::vector<std::size_t> asked;
  for (std::size_t k = 0; k < grammar::kFactProbes.size(); ++k) {
    // Probes that compare with remembered facts are pointless when there are none. They are
    // skipped, and their columns keep kNotAsked.
    if (!grammar::kFactProbes[k].needs_remembered || !remembered.empty()) asked.push_back(k);
  }
  probes.assign(candidates.size(), FactReport::ProbeRow{FactReport::kNotAsked,
                                                        FactReport::kNotAsked,
                                                        FactReport::kNotAsked,
                                                        FactReport::kNotAsked});
  const std::string& message = ctx.state->request.message;
  // Two guards because the lifetimes differ: the prefix stays for all batches, while the forks are
  // given back after each one.
  SeqGuard base(engine);
  SeqGuard forks(engine);
  try {
    base.seqs.push_back(new_seq());
    if (base.seqs[0] < 0) return false;
    feed_text(base.seqs[0], grammar::fact_check_prefix(message, remembered));

    std::size_t next = 0;
    while (next < candidates.size()) {
      const std::size_t left = candidates.size() - next;
      // At least 1, so that a full engine leads to a failed fork and a false return; a batch of 0
      // would never advance `next` and loop forever. With three candidates and two free sequences
      // the batches are 2 and 1.
      const std::size_t room = static_cast<std::size_t>(std::max(1, engine.free_sequences()));
      const std::size_t batch = std::min(left, room);
      for (std::size_t b = 0; b < batch; ++b) {
        const std::int32_t s = new_seq(base.seqs[0]);
        if (s < 0) throw std::runtime_error("no free sequence for the suggestion checks");
        forks.seqs.push_back(s);
      }
      // Starts at -1 for each batch, since new forks hold only the prefix and have no earlier
      // answer to feed.
      std::vector<std::int32_t> answer(batch, -1);  // token of the previous probe's answer
      for (std::size_t a = 0; a < asked.size(); ++a) {
        const std::size_t k = asked[a];
        std::vector<Engine::Feed> feeds;
        for (std::size_t b = 0; b < batch; ++b) {
          std::vector<std::int32_t> tokens;
          // Reading the label probabilities adds nothing to the sequence, so the answer chosen
          // last time is fed ahead of the next question. Each probe then sees the earlier
          // questions with their answers.
          if (answer[b] >= 0) tokens.push_back(answer[b]);
          const std::vector<std::int32_t> turn = encode(grammar::fact_check_turn(
              candidates[next + b], static_cast<std::int32_t>(k), a == 0));
          tokens.insert(tokens.end(), turn.begin(), turn.end());
          feeds.push_back({forks.seqs[b], std::move(tokens)});
        }
        // One turn for every fork in a single call, so the number of feeds depends on probes and
        // batches, not on candidates.
        feed_all(std::move(feeds));
        for (std::size_t b = 0; b < batch; ++b) {
          const std::vector<float> lp = engine.label_logprobs(forks.seqs[b], {yes_token, no_token});
          // An unreadable answer counts as undecided: 0.5 goes into the row, and the conversation
          // continues as if it had been Yes. A readable log-probability of about -0.693 gives the
          // same 0.5.
          double p = 0.5;
          if (lp.size() == 2 && std::isfinite(lp[0])) p = std::exp(double(lp[0]));
          probes[next + b][k] = p;
          answer[b] = p >= 0.5 ? yes_token : no_token;
        }
      }
      // The next batch is sized by the free sequences, so these must be back before the loop asks
      // again.
      forks.release();
      next += batch;
    }
    base.release();
    return true;
  } catch (const std::exception&) {
    // StopRun and AnswerNowSignal are no std::exception: they leave with the
    // guards releasing every sequence.
    return false;
  }
}

void Deliberator::learn(const std::string& run_id, const Sink& sink, const StopTest& stop_test) {
  if (!learn_run || learn_run->request.run != run_id) {
    throw RuntimeError("unknown_run", "that answer has nothing left to learn from");
  }
  // Taken out of the Deliberator before anything else can end the command, so a run can be learned
  // from once. A second `learn` with the same id throws `unknown_run`, even if the first was
  // skipped by the stop test.
  std::unique_ptr<RunState> run = std::move(learn_run);
  Ctx ctx{run.get(), &sink};

  // However the step ends, the Deliberator is idle again and the kept run is
  // gone (`run` frees it).
  const RunScope scope(*this, run_id, RunScope::kClearFlags);
  stage.store(kStageConverge);

  if (stop_test && stop_test()) {
    // Built by hand because suggest_event() would put `skipped` ahead of the facts.
    json::Value ev = ctx.ev("memory.suggest");
    ev.set("facts", json::Value::array());
    ev.set("candidates", 0);
    ev.set("checked", false);
    ev.set("skipped", "a new question came first");
    ctx.emit(ev);
    return;
  }
  select_bans(run->request.message, run->request.language);
  learn(ctx);
}

}  // namespace kelvo::runtime
