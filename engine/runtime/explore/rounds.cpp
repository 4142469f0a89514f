// rounds.cpp: `Deliberator::run_round`, one exploration round.
//
//   sync reserve -> admission by room (a line without room retires; one that
//   never wrote fails with "context full") -> nobody runs: return, nothing
//   sent, the baseline does not advance
//   -> `round.start`, the budget recorded -> one stream and `branch.start`
//   per running line -> one batched `generate`, the baseline riding along
//   -> per line: outcome, liveness, `branch.done`
//   -> last round = this one -> a baseline that finished is closed.
//
// Outcome of a line (O is empty, or "stopped" after an answer-now signal):
//
//   stream failed                               "failed"  live false, error = the stream's
//   nothing new, no text yet, O empty           "failed"  live false, error "empty line"
//   O = "stopped"                               "stopped" live untouched
//   otherwise                                   "ok"      live while room >= kMinLineRoom
//                                                         and the context did not run out
//
// A round only decodes: it never ranks, prunes or writes notes. StopRun and
// every other exception pass untouched, without outcomes or events; an
// answer-now signal passes after the outcomes, with the round counted and
// the baseline left open.
#include "engine/runtime/explore/rounds.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/tokenizer.h"
#include "engine/protocol/json/json.h"
#include "engine/runtime/explore/between_rounds.h"
#include "engine/runtime/prompts/choice_prompts.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/prompts/line_prompts.h"
#include "engine/runtime/line_scoring.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/prompts/sentence_end.h"

namespace kelvo::runtime {
namespace {

// Reserve shares beyond the measured prompt pieces.
constexpr std::int32_t kNoteShare = 132;       // the two note parts and their slack
constexpr std::int32_t kCheckAnswerShare = 1;  // the Yes/No answer after each check
constexpr std::int32_t kPeerShare = 72;        // one peer's note on the board
constexpr std::int32_t kBoardShare = 48;       // the board around its notes
constexpr std::int32_t kContinueShare = 32;    // the continue turn without exchange
// A line stops at the first sentence end once this close to its limit.
constexpr std::int32_t kSentenceSlack = 16;
constexpr int kEntropyWindow = 32;

std::int32_t count(const std::vector<std::int32_t>& tokens) {
  return static_cast<std::int32_t>(tokens.size());
}

}  // namespace

std::int32_t sync_reserve(const Deliberator& delib, std::int32_t lines, bool exchange) {
  std::int32_t reserve = count(delib.encode(grammar::note_turn(true))) +
                         count(delib.encode(grammar::kNoteOpenPart)) + kNoteShare;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(grammar::kChecks.size()); ++i) {
    reserve += count(delib.encode(grammar::check_turn(i, i == 0, true))) + kCheckAnswerShare;
  }
  if (exchange) {
    reserve += board_peer_count(delib.options.board_peers, lines) * kPeerShare + kBoardShare;
  } else {
    reserve += kContinueShare;
  }
  return reserve;
}

void Deliberator::run_round(Ctx& ctx, std::int32_t round) {
  RunState& run = *ctx.state;
  const std::int32_t context_max = engine.model().context_max;

  std::int32_t holders = 0;
  for (const Line& line : run.lines) {
    if (line.live && line.seq >= 0) ++holders;
  }
  const std::int32_t reserve = sync_reserve(*this, holders, run.request.exchange);

  struct Running {
    Line* line;
    std::int32_t room;
  };
  std::vector<Running> running;
  for (Line& line : run.lines) {
    if (!line.live || line.seq < 0) continue;
    const std::int32_t room = line_room(context_max, reserve, engine.length(line.seq));
    if (room >= kMinLineRoom) {
      running.push_back({&line, room});
      continue;
    }
    line.live = false;
    if (line.text.empty()) {
      line.status = "failed";
      line.error = "context full";
    }
  }
  if (running.empty()) return;

  json::Value start = ctx.ev("round.start");
  start.set("round", round);
  start.set("budget_tokens", run.round_tokens);
  json::Value ids = json::Value::array();
  for (const Running& r : running) ids.push(r.line->seed.id);
  start.set("live", std::move(ids));
  ctx.emit(start);
  run.round_budgets.push_back(run.round_tokens);

  std::vector<Gen> streams;
  streams.reserve(running.size());
  std::vector<Gen*> batch;
  const AnswerSampling& as = options.answer_sampling;
  for (const Running& r : running) {
    Line& line = *r.line;
    Gen& g = streams.emplace_back();
    g.seq = line.seq;
    g.sampling.temperature = as.temperature;
    g.sampling.top_p = as.top_p;
    g.sampling.top_k = as.top_k;
    g.sampling.presence_penalty = as.presence_penalty;
    g.sampling.min_p = 0;
    g.sampling.banned = tag_bans;
    g.limit = std::min(r.room, run.round_tokens);
    g.entropies = &line.entropies;
    g.logprobs = &line.logprobs;
    g.stop = [](Gen& s) {
      return s.count >= s.limit - kSentenceSlack && grammar::ends_sentence(s.text);
    };
    const std::int32_t id = line.seed.id;
    g.on_delta = [&ctx, id](const std::string& piece, std::int32_t n) {
      json::Value e = ctx.ev("branch.delta");
      e.set("id", id);
      e.set("text", piece);
      e.set("n", n);
      ctx.emit(e);
    };
    batch.push_back(&g);
    json::Value e = ctx.ev("branch.start");
    e.set("id", id);
    e.set("round", round);
    ctx.emit(e);
  }

  const std::int32_t end_of_turn = engine.tokenizer().im_end;
  auto outcomes = [&](const char* outcome) {
    for (std::size_t i = 0; i < running.size(); ++i) {
      Line& line = *running[i].line;
      const Gen& g = streams[i];
      const std::string added = grammar::trim(g.text);
      std::string status = *outcome ? outcome : "ok";
      if (g.failed) {
        status = "failed";
        line.error = g.error;
      }
      if (added.empty() && line.text.empty() && status != "stopped") {
        status = "failed";
        if (line.error.empty()) line.error = "empty line";
      }
      if (!added.empty()) {
        if (!line.text.empty()) line.text += "\n\n";
        line.text += added;
      }
      line.tokens += g.count;
      line.turn_closed = end_of_turn >= 0 && g.last_token == end_of_turn;
      line.status = status;
      if (status == "failed") {
        line.live = false;
      } else if (status == "ok") {
        const std::int32_t room = line_room(context_max, reserve, engine.length(line.seq));
        if (g.context_full || room < kMinLineRoom) line.live = false;
      }
      const scoring::EntropyStats stats =
          scoring::entropy_stats(line.entropies, line.logprobs, kEntropyWindow);
      json::Value e = ctx.ev("branch.done");
      e.set("id", line.seed.id);
      e.set("round", round);
      e.set("status", status);
      e.set("tokens", g.count);
      e.set("entropy_mean", stats.has_entropy ? json::Value(round4(stats.mean)) : json::Value());
      e.set("entropy_weakest_window",
            stats.has_entropy ? json::Value(round4(stats.weakest_window)) : json::Value());
      e.set("error", line.error.empty() ? json::Value() : json::Value(line.error));
      ctx.emit(e);
    }
  };

  try {
    generate(ctx, batch, /*with_baseline=*/true);
  } catch (const AnswerNowSignal&) {
    outcomes("stopped");
    run.rounds_done = round;
    throw;
  }
  outcomes("");
  run.rounds_done = round;
  if (run.baseline_rides && run.baseline.done) finish_baseline(ctx, /*finish_now=*/false);
}

}  // namespace kelvo::runtime
