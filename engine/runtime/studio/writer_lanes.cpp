// writer_lanes.cpp: `Deliberator::fanout`, the long answer written in parts.
//
//   decide -> lanes -> plan (a fork of the caller's sequence) -> outline
//     -> [auto: floor] -> writers -> seams -> join
//
// Writer lanes. Parts start in outline order, each writer on its own
// speculative fork of the plan, so that it sees the conversation and the
// plan. Every turn of the scheduler:
//
//   start writers while parts wait and lanes are free (fork, queue prompt)
//     -> one batched feed of the queued prompts
//     -> generate until at least one writer is done
//     -> harvest every done writer (text, tokens, release its sequence)
//
// so a lane freed by any writer is refilled at the next turn. A fork that
// cannot be had while other writers run waits for one of them to finish;
// with none running it is an error.
//
// Sequences: the plan is held from its fork to the end of `fanout`, each
// writer's from its fork to its harvest; every exit (decline, error, signal)
// releases what is held. The caller's sequence is never released or fed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/base/tokenizer.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/studio/fanout.h"
#include "engine/runtime/prompts/outline.h"
#include "engine/runtime/prompts/part_join.h"
#include "engine/runtime/prompts/part_prompts.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/seq_guard.h"

namespace kelvo::runtime {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kMostLanes = 8;
constexpr std::int32_t kRoomReserve = 320;  // tokens kept free after the plan for each writer

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// One writer lane: its stream and the part it writes. Heap-held, so the
// stream keeps its address while `generate` runs.
struct Writer {
  Deliberator::Gen gen;
  std::size_t part = 0;
  MarkerCut cut{kWriterMarkers};
};

// What the writing phase leaves for the report and the join.
struct Writing {
  std::vector<std::string> texts;     // per part
  std::vector<std::int32_t> tokens;   // per part
  std::int32_t failed = 0;            // writers whose stream failed
  std::int32_t most_active = 0;       // largest number of writers decoding together
  std::int64_t passes = 0;            // engine passes of the phase
  std::int64_t rows = 0;              // engine rows of the phase
  double seconds = 0;                 // wall-clock time of the phase
};

json::Value outline_event(const Deliberator::Ctx& ctx, const grammar::Outline& outline,
                          std::int32_t lanes, std::int32_t tokens) {
  json::Value e = ctx.ev("outline");
  e.set("form", outline.form);
  if (outline.form == "code") e.set("lang", outline.lang);
  json::Value parts = json::Value::array();
  for (const grammar::OutlinePart& p : outline.parts) {
    json::Value part = json::Value::object();
    part.set("id", p.id);
    part.set("title", p.title);
    part.set("tokens", p.tokens);
    part.set("contract", p.contract);
    parts.push(std::move(part));
  }
  e.set("parts", std::move(parts));
  e.set("lanes", std::min(lanes, static_cast<std::int32_t>(outline.parts.size())));
  e.set("tokens", tokens);
  return e;
}

// Writes every part of `outline` with at most `lanes` writers at once. On
// any exception the run's answer-so-far becomes the join of what was written
// (harvested parts and the running writers' texts), every writer's sequence
// is released, and the exception goes on unchanged.
void write_parts(Deliberator& d, Deliberator::Ctx& ctx, std::int32_t plan_seq,
                 const grammar::Outline& outline, std::int32_t lanes, double scale,
                 std::int32_t room, Writing& w) {
  const std::size_t n = outline.parts.size();
  w.texts.assign(n, std::string());
  w.tokens.assign(n, 0);
  const double slack = outline.form == "code" ? d.options.fanout_code_slack : d.options.fanout_slack;

  std::vector<std::unique_ptr<Writer>> active;  // in the order they started
  auto release = [&](Writer& wr) {
    const std::int32_t s = wr.gen.seq;
    wr.gen.seq = -1;
    if (s >= 0) d.engine.release(s);
  };

  const EngineStats before = d.engine.stats();
  const Clock::time_point start = Clock::now();
  try {
    std::size_t next = 0;
    while (next < n || !active.empty()) {
      std::vector<Engine::Feed> prompts;
      while (next < n && active.size() < static_cast<std::size_t>(lanes)) {
        auto wr = std::make_unique<Writer>();
        wr->gen.seq = d.new_seq(plan_seq, /*speculative=*/true);
        if (wr->gen.seq < 0) {
          if (!active.empty()) break;  // wait for a lane to come free
          throw std::runtime_error("no free sequence for a writer");
        }
        wr->part = next;
        Deliberator::Gen& g = wr->gen;
        g.limit = writer_budget(outline.parts[next].tokens, scale, slack, room);
        // A part never opens with a tag.
        g.sampling = answer_sampling(d.options.answer_sampling, true, d.tag_bans);
        g.solo = true;
        g.ends_batch = true;
        Writer* self = wr.get();
        g.stop = [self, &d](Deliberator::Gen& gen) {
          if (gen.count == 1) gen.sampling.banned = d.bans;  // brackets allowed from now on
          return self->cut(gen.text);
        };
        const std::int32_t number = static_cast<std::int32_t>(next) + 1;
        g.on_delta = [&ctx, number](const std::string& piece, std::int32_t tokens) {
          json::Value e = ctx.ev("reflect.delta");
          e.set("text", piece);
          e.set("n", tokens);
          e.set("part", number);
          ctx.emit(e);
        };
        prompts.push_back(Engine::Feed{g.seq, d.encode(grammar::part_turn(outline, next))});
        active.push_back(std::move(wr));
        ++next;
      }
      d.feed_all(std::move(prompts));
      w.most_active = std::max(w.most_active, static_cast<std::int32_t>(active.size()));

      std::vector<Deliberator::Gen*> streams;
      for (const auto& wr : active) streams.push_back(&wr->gen);
      d.generate(ctx, streams, /*with_baseline=*/false);

      std::size_t kept = 0;
      for (std::size_t i = 0; i < active.size(); ++i) {
        Writer& wr = *active[i];
        if (!wr.gen.done) {
          active[kept++] = std::move(active[i]);
          continue;
        }
        w.texts[wr.part] = wr.gen.text;
        w.tokens[wr.part] = wr.gen.count;
        if (wr.gen.failed) ++w.failed;
        release(wr);
      }
      active.resize(kept);
    }
  } catch (...) {
    for (const auto& wr : active) w.texts[wr->part] = wr->gen.text;
    ctx.state->partial_answer = grammar::join_parts(outline, w.texts);
    for (const auto& wr : active) release(*wr);
    throw;
  }
  const EngineStats after = d.engine.stats();
  w.seconds = seconds(start, Clock::now());
  w.passes = after.passes - before.passes;
  w.rows = after.rows - before.rows;
}

}  // namespace

bool MarkerCut::operator()(std::string& text) {
  const std::size_t from = scanned_ >= longest_ ? scanned_ - longest_ + 1 : 0;
  scanned_ = text.size();
  for (std::size_t i = 0; i < count_; ++i) {
    const std::size_t at = text.find(markers_[i], std::min(from, text.size()));
    if (at != std::string::npos) {
      text.resize(at);
      scanned_ = at;
      return true;
    }
  }
  return false;
}

Sampling answer_sampling(const AnswerSampling& settings, bool presence, TokenIdList banned) {
  Sampling s;
  s.temperature = settings.temperature;
  s.top_p = settings.top_p;
  s.top_k = settings.top_k;
  s.presence_penalty = presence ? settings.presence_penalty : 0.0f;
  s.banned = std::move(banned);
  return s;
}

std::int32_t writer_budget(std::int32_t planned, double scale, double slack, std::int32_t room) {
  const double scaled = std::trunc(slack * (scale * planned));
  const std::int64_t wanted = static_cast<std::int64_t>(scaled) + 32;
  return static_cast<std::int32_t>(std::max<std::int64_t>(16, std::min<std::int64_t>(room, wanted)));
}

std::int32_t writer_lanes(std::int32_t setting, std::int32_t available) {
  return std::min({setting, kMostLanes, available - 1});
}

bool Deliberator::fanout(Ctx& ctx, std::int32_t seq, std::string& answer, std::int32_t& tokens) {
  RunState& run = *ctx.state;
  const std::string mode = run.request.fanout;
  if (mode != "auto" && mode != "on") return false;
  const Clock::time_point start = Clock::now();
  json::Value report = json::Value::object();
  report.set("mode", mode);

  SeqGuard plan(engine);
  auto decline = [&](const char* reason) {
    plan.release();
    report.set("used", false);
    if (!report.find("reason")) report.set("reason", reason);
    report.set("decide_s", round3(seconds(start, Clock::now())));
    run.fanout_report = std::move(report);
    return false;
  };

  if (!fanout_wanted(ctx, seq, report)) return decline("short");
  if (options.fanout_lanes < 1) return decline("no_lanes");
  const std::int32_t lanes = writer_lanes(options.fanout_lanes, free_slots());
  if (lanes < 2) return decline("no_lanes");
  plan.seqs.push_back(new_seq(seq, /*speculative=*/true));
  const std::int32_t plan_seq = plan.seqs[0];
  if (plan_seq < 0) return decline("no_lanes");

  grammar::Outline outline;
  std::int32_t outline_tokens = 0;
  const bool ok = fanout_outline(ctx, plan_seq, outline, outline_tokens);
  report.set("outline_tokens", outline_tokens);
  report.set("outline_s", round3(seconds(start, Clock::now())));
  if (!ok) {
    plan.release();
    report.set("error", outline.error);
    json::Value w = warning_event(ctx, "fanout_fallback", warning_message("fanout_fallback"));
    w.set("detail", outline.error);
    ctx.emit(w);
    return decline("outline");
  }
  const std::int32_t planned = outline.total_tokens();
  if (mode == "auto" && planned < options.fanout_floor_tokens) {
    plan.release();
    report.set("planned_tokens", planned);
    return decline("below_floor");
  }

  engine.end_speculation(seq);
  const double scale =
      planned > options.fanout_max_total ? double(options.fanout_max_total) / planned : 1.0;
  const std::int32_t room = engine.model().context_max - engine.length(plan_seq) - kRoomReserve;
  ctx.emit(outline_event(ctx, outline, lanes, outline_tokens));

  Writing w;
  write_parts(*this, ctx, plan_seq, outline, lanes, scale, room, w);
  std::int32_t writer_tokens = 0;
  json::Value part_tokens = json::Value::array();
  for (std::int32_t t : w.tokens) {
    writer_tokens += t;
    part_tokens.push(t);
  }
  report.set("used", true);
  report.set("form", outline.form);
  report.set("parts", static_cast<std::int32_t>(outline.parts.size()));
  report.set("lanes", w.most_active);
  report.set("planned_tokens", planned);
  report.set("part_tokens", std::move(part_tokens));
  report.set("failed_parts", w.failed);
  report.set("writer_tokens", writer_tokens);
  report.set("writer_passes", w.passes);
  report.set("writer_rows", w.rows);
  report.set("writing_s", round3(w.seconds));
  report.set("writing_tps",
             w.seconds > 0 ? json::Value(round3(writer_tokens / w.seconds)) : json::Value());

  fanout_seams(ctx, plan_seq, outline, w.texts, report);
  plan.release();

  answer = grammar::join_parts(outline, w.texts);
  run.partial_answer = answer;
  const json::Value& repair = report["repair_tokens"];
  tokens = outline_tokens + writer_tokens +
           static_cast<std::int32_t>(repair.is_number() ? repair.as_int(0) : 0);
  report.set("total_s", round3(seconds(start, Clock::now())));
  run.fanout_report = std::move(report);
  return true;
}

const std::vector<std::int32_t>* Deliberator::tokens_with_bytes(std::string_view bytes) const {
  if (byte_token_cache.empty()) {
    const Tokenizer& tok = engine.tokenizer();
    const std::int32_t n = tok.vocab_size();
    const std::int32_t special[] = {tok.im_start, tok.im_end, tok.end_of_text, tok.think_open,
                                    tok.think_close};
    byte_token_cache.reserve(static_cast<std::size_t>(std::max(n, 0)));
    for (std::int32_t id = 0; id < n; ++id) {
      if (tok.is_control(id) || std::find(std::begin(special), std::end(special), id) != std::end(special)) {
        continue;
      }
      std::string b = tok.token_bytes(id);
      if (!b.empty()) byte_token_cache[std::move(b)].push_back(id);
    }
  }
  const auto it = byte_token_cache.find(std::string(bytes));
  return it == byte_token_cache.end() ? nullptr : &it->second;
}

}  // namespace kelvo::runtime
