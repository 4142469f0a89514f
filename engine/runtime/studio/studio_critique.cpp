// studio_critique.cpp: `Deliberator::studio_critique`, critics proposing
// edits in a fixed line format, steered token by token.
//
// A critic writes, per edit,
//
//   Find: <passage copied from the document>\n
//   Replace: <replacement>\n
//   Why: <reason>\n
//   \n
//
// and ends with "Done" (only its first token is written) or its end of turn.
// The stop predicate of each critic stream is a small state machine over the
// token just drawn; it sets the stream's forced token, allowed ids and banned
// ids for the next step.
//
//            first token of "Find:"          newline
//   Head ─────────────────────────> Forced ─> Find ──────> Forced ("Replace:")
//    ^  \ first token of "Done":                               │
//    │   end of stream                                         v
//    │                          newline or 40 tokens       Replace
//    └── Forced (blank line) <── Why <── Forced ("Why:") <─────┘
//                                 │       newline or 160 tokens
//                                 └─ N-th edit finished: end of stream
//
//   phase    on token t                                  next step
//   Head     t = Find:[0]: force Find:[1..]              allowed: head set
//            else end the stream ("Done")
//   Forced   drop the queue's first; empty: next_phase   forced: queue[0]
//   Find     newline: passage and position, force        allowed: continuations,
//            "Replace:"; else type t                     banned: control set
//   Replace  line += t; newline or 160 tokens: force     banned: free-text set
//            ["\n"] "Why:"
//   Why      line += t; newline or 40 tokens: finish     banned: free-text set
//            the edit; N edits: end; else force "\n"
//            (twice when the line was cut) then Head
//
// `check_critic` asserts the invariants of a phase in debug builds.
//
// After generation every critic reports studio.branch; with `check` set each
// suggestion is then scored by a Yes/No probe on a fork of the shared prompt,
// at most 8 probes per feed.
#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/tokenizer.h"
#include "engine/runtime/studio/copy_constraint.h"
#include "engine/runtime/prompts/critique_prompts.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/seq_guard.h"
#include "engine/runtime/studio/studio_critique.h"
#include "engine/runtime/studio/studio_run.h"

namespace kelvo::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using StudioRun = Deliberator::StudioRun;
using Ids = std::vector<std::int32_t>;

constexpr std::int32_t kReplaceTokens = 160;
constexpr std::int32_t kWhyTokens = 40;
constexpr std::int32_t kTokensPerEdit = 360;
constexpr std::size_t kCheckBatch = 8;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Length of the longest prefix of `s` that ends on a complete UTF-8
// character.
std::size_t complete_utf8(std::string_view s) {
  std::size_t i = 0;
  std::size_t good = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + need > s.size()) break;
    i += need;
    good = i;
  }
  return good;
}

TokenIdList share(Ids ids) { return std::make_shared<const Ids>(std::move(ids)); }

}  // namespace

bool deletion_marker(std::string_view replace) {
  static constexpr std::string_view kMarkers[] = {
      "\"\"",     "(empty)", "[empty]", "<empty>",  "(usu\xC5\x84)",
      "[usu\xC5\x84]", "(delete)", "[delete]", "<delete>"};
  std::string lower(replace);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(std::begin(kMarkers), std::end(kMarkers), lower) != std::end(kMarkers);
}

std::int32_t occurrences_before(std::string_view document, std::string_view find,
                                std::size_t pos) {
  std::int32_t n = 0;
  if (find.empty()) return 0;
  for (std::size_t at = document.find(find); at != std::string_view::npos && at < pos;
       at = document.find(find, at + 1)) {
    ++n;
  }
  return n;
}

namespace {

// One critic's parser state (see the diagram above).
struct Critic {
  enum class Phase { kHead = 0, kForced = 1, kFind = 2, kReplace = 3, kWhy = 4 };

  explicit Critic(std::string_view document) : copy(document) {}

  Phase phase = Phase::kHead;
  Phase next_phase = Phase::kFind;  // entered when `queue` runs empty
  Ids queue;                        // tokens still to force; the first is pending
  CopyField copy;
  std::string line;                 // bytes of the current Replace or Why line
  std::int32_t line_tokens = 0;
  std::string find_text;            // the passage, leading spaces removed
  std::string replace_text;
  std::uint32_t position = 0;       // offset of the chosen Find candidate
  std::int32_t attempts = 0;        // edits completed, accepted or dropped
};

// The values one critique run shares between its critics.
struct CritiqueRun {
  CritiqueRun(Deliberator& d_in, const Deliberator::Ctx& ctx_in, StudioRun& run_in,
              const Tokenizer& tok_in)
      : d(d_in), ctx(ctx_in), run(run_in), tok(tok_in) {}

  Deliberator& d;
  const Deliberator::Ctx& ctx;
  StudioRun& run;
  const Tokenizer& tok;
  std::int32_t max_edits = 1;
  Ids find, replace, why, done;  // label encodings
  std::int32_t newline = -1;
  TokenIdList head;       // first of "Find:", first of "Done", <|im_end|>
  TokenIdList free_bans;  // control bans, end tokens, <|im_end|>, <|endoftext|>
  CopyShared* copy = nullptr;
  std::int32_t counter = 1;  // of suggestion ids
};

void check_critic(const Critic& c, const Deliberator::Gen& g) {
  (void)c;
  (void)g;
  assert(c.phase != Critic::Phase::kForced || (!c.queue.empty() && g.sampling.forced == c.queue[0]));
  assert(c.phase == Critic::Phase::kForced || g.sampling.forced < 0);
  assert(c.phase != Critic::Phase::kFind || g.sampling.allowed);
  assert(c.line_tokens >= 0);
}

void enter(CritiqueRun& cr, Critic& c, Deliberator::Gen& g, Critic::Phase phase) {
  c.phase = phase;
  g.sampling.forced = -1;
  g.sampling.allowed = nullptr;
  g.sampling.banned = nullptr;
  c.line.clear();
  c.line_tokens = 0;
  switch (phase) {
    case Critic::Phase::kHead:
      g.sampling.allowed = cr.head;
      break;
    case Critic::Phase::kForced:
      g.sampling.forced = c.queue.front();
      break;
    case Critic::Phase::kFind:
      c.copy.start_line(cr.copy->word_starts);
      g.sampling.allowed = continuations(*cr.copy, c.copy);
      g.sampling.banned = cr.d.bans;
      break;
    case Critic::Phase::kReplace:
    case Critic::Phase::kWhy:
      g.sampling.banned = cr.free_bans;
      break;
  }
}

void force(CritiqueRun& cr, Critic& c, Deliberator::Gen& g, Ids tokens, Critic::Phase then) {
  if (tokens.empty()) return enter(cr, c, g, then);
  c.queue = std::move(tokens);
  c.next_phase = then;
  c.phase = Critic::Phase::kForced;
  g.sampling.allowed = nullptr;
  g.sampling.banned = nullptr;
  c.line.clear();
  c.line_tokens = 0;
  g.sampling.forced = c.queue.front();
}

// A Why line is complete: filters the edit and, when it passes, records it
// as a suggestion and sends studio.suggestion.
void finish_edit(CritiqueRun& cr, Critic& c, StudioRun::Branch& b, std::string why) {
  StudioRun& run = cr.run;
  const std::string find = grammar::trim(c.find_text);
  std::string replace = grammar::trim(c.replace_text);
  if (deletion_marker(replace)) replace.clear();
  if (find.size() <= 2) {
    ++run.dropped_short;
    return;
  }
  if (find == replace) {
    ++run.dropped_same;
    return;
  }
  for (const StudioRun::Suggestion& s : run.suggestions) {
    if (s.find == find && (s.replace == replace || s.branch == b.id)) {
      ++run.dropped_duplicate;
      return;
    }
  }
  const std::string_view doc = run.request.document;
  const std::size_t pos = doc.find(find, c.position);
  if (pos == std::string_view::npos) {
    ++run.dropped_short;
    return;
  }
  c.copy.used.emplace_back(static_cast<std::uint32_t>(pos),
                           static_cast<std::uint32_t>(pos + find.size()));
  StudioRun::Suggestion s;
  s.id = std::to_string(cr.counter++);
  s.id.insert(s.id.begin(), 's');
  s.critic = b.voice.id;
  s.name = b.voice.name;
  s.find = find;
  s.replace = std::move(replace);
  s.why = std::move(why);
  s.branch = b.id;
  s.occurrence = occurrences_before(doc, find, pos);
  s.p = -1.0;
  ++b.edits;

  json::Value ev = cr.ctx.ev("studio.suggestion");
  ev.set("id", s.id);
  ev.set("branch", s.branch);
  ev.set("critic", s.critic);
  ev.set("name", s.name);
  ev.set("find", s.find);
  ev.set("occurrence", s.occurrence);
  ev.set("replace", s.replace);
  ev.set("why", s.why);
  run.suggestions.push_back(std::move(s));
  cr.ctx.emit(ev);
}

// The stop predicate of one critic stream, after token `g.last_token`.
bool critic_step(CritiqueRun& cr, Critic& c, StudioRun::Branch& b, Deliberator::Gen& g) {
  const std::int32_t t = g.last_token;
  using Phase = Critic::Phase;
  switch (c.phase) {
    case Phase::kHead:
      if (t != cr.find.front()) return true;  // "Done"
      force(cr, c, g, Ids(cr.find.begin() + 1, cr.find.end()), Phase::kFind);
      break;
    case Phase::kForced:
      c.queue.erase(c.queue.begin());
      if (c.queue.empty()) {
        enter(cr, c, g, c.next_phase);
      } else {
        g.sampling.forced = c.queue.front();
      }
      break;
    case Phase::kFind:
      if (t == cr.newline) {
        c.find_text = c.copy.passage();
        c.position = c.copy.position();
        force(cr, c, g, cr.replace, Phase::kReplace);
      } else {
        c.copy.type(cr.tok.token_bytes(t));
        g.sampling.allowed = continuations(*cr.copy, c.copy);
      }
      break;
    case Phase::kReplace:
    case Phase::kWhy: {
      c.line += cr.tok.token_bytes(t);
      ++c.line_tokens;
      const std::size_t nl = c.line.find('\n');
      std::string text;
      Ids queue;
      if (nl != std::string::npos) {
        text = c.line.substr(0, nl);
      } else if (c.line_tokens < (c.phase == Phase::kReplace ? kReplaceTokens : kWhyTokens)) {
        return false;
      } else {
        text = c.line.substr(0, complete_utf8(c.line));
        queue.push_back(cr.newline);
      }
      if (c.phase == Phase::kReplace) {
        c.replace_text = std::move(text);
        queue.insert(queue.end(), cr.why.begin(), cr.why.end());
        force(cr, c, g, std::move(queue), Phase::kWhy);
        break;
      }
      finish_edit(cr, c, b, grammar::trim(text));
      if (++c.attempts >= cr.max_edits) return true;
      const bool blank_written = nl != std::string::npos && c.line.find('\n', nl + 1) != std::string::npos;
      if (!blank_written) queue.push_back(cr.newline);
      force(cr, c, g, std::move(queue), Phase::kHead);
      break;
    }
  }
  check_critic(c, g);
  return false;
}

}  // namespace

void Deliberator::studio_critique(Ctx& ctx, StudioRun& run) {
  const StudioRequest& r = run.request;
  const Tokenizer& tok = engine.tokenizer();
  CritiqueRun cr(*this, ctx, run, tok);
  cr.max_edits = std::clamp<std::int32_t>(r.max_edits, 1, 5);
  cr.find = encode(grammar::kEditFind);
  cr.replace = encode(grammar::kEditReplace);
  cr.why = encode(grammar::kEditWhy);
  cr.done = encode(grammar::kEditsDone);
  cr.newline = tok.single_token("\n");
  if (cr.newline < 0) {
    const Ids nl = encode("\n");
    if (!nl.empty()) cr.newline = nl.front();
  }
  if (cr.find.empty() || cr.replace.empty() || cr.why.empty() || cr.done.empty() ||
      cr.newline < 0) {
    throw StudioError("runtime", "The model's vocabulary cannot write the critics' format.");
  }
  {
    Ids head = {cr.find.front(), cr.done.front()};
    if (tok.im_end >= 0) head.push_back(tok.im_end);
    cr.head = share(std::move(head));
    Ids free_bans = bans ? *bans : Ids{};
    free_bans.insert(free_bans.end(), engine.model().end_tokens.begin(),
                     engine.model().end_tokens.end());
    for (std::int32_t id : {tok.im_end, tok.end_of_text}) {
      if (id >= 0) free_bans.push_back(id);
    }
    std::sort(free_bans.begin(), free_bans.end());
    free_bans.erase(std::unique(free_bans.begin(), free_bans.end()), free_bans.end());
    cr.free_bans = share(std::move(free_bans));
  }
  if (!copy_vocab) copy_vocab = std::make_shared<const CopyVocab>(tok);
  CopyShared copy(*copy_vocab, r.document, cr.newline);
  cr.copy = &copy;

  std::vector<Engine::Feed> feeds;
  for (StudioRun::Branch& b : run.branches) {
    b.seq = new_seq(run.shared, /*speculative=*/false, /*need_speculation=*/true);
    if (b.seq < 0) {
      b.status = "failed";
      b.error = "no free sequence";
      continue;
    }
    Ids turn = encode(grammar::studio_critique_turn(b.voice.name, b.voice.instruction,
                                                    cr.max_edits));
    b.turn_tokens = static_cast<std::int32_t>(turn.size());
    run.branch_tokens += b.turn_tokens;
    feeds.push_back({b.seq, std::move(turn)});
  }
  std::vector<Critic> critics;
  critics.reserve(run.branches.size());
  for (std::size_t i = 0; i < run.branches.size(); ++i) critics.emplace_back(r.document);
  feed_all(std::move(feeds));

  std::vector<Gen*> streams;
  for (std::size_t i = 0; i < run.branches.size(); ++i) {
    StudioRun::Branch& b = run.branches[i];
    if (b.seq < 0) continue;
    Gen& g = b.gen;
    g.seq = b.seq;
    g.sampling = studio_sampling(options);
    g.sampling.allowed = cr.head;
    g.limit = cr.max_edits * kTokensPerEdit + 8;
    Critic* c = &critics[i];
    g.stop = [&cr, c, &b](Gen& stream) { return critic_step(cr, *c, b, stream); };
    g.on_delta = studio_delta(ctx, b.id);
    streams.push_back(&g);
  }
  const Clock::time_point write_start = Clock::now();
  generate(ctx, streams, /*with_baseline=*/false);
  run.write_s = seconds_since(write_start);

  for (StudioRun::Branch& b : run.branches) {
    if (b.seq < 0) continue;
    run.written_tokens += b.gen.count;
    if (b.gen.failed && b.edits == 0) {
      b.status = "failed";
      b.error = b.gen.error;
    }
    ctx.emit(studio_branch_event(ctx, b, /*critic=*/true));
    engine.release(b.seq);
    b.seq = -1;
  }

  if (!r.check || run.suggestions.empty() || yes_token < 0 || no_token < 0) return;
  const Clock::time_point check_start = Clock::now();
  json::Value scores = json::Value::object();
  const Ids labels = {yes_token, no_token};
  std::size_t next = 0;
  while (next < run.suggestions.size()) {
    SeqGuard forks(engine);
    std::vector<Engine::Feed> batch;
    std::vector<std::size_t> probed;
    while (next < run.suggestions.size() && batch.size() < kCheckBatch) {
      const std::int32_t seq = new_seq(run.shared, false, true);
      if (seq < 0) break;
      forks.seqs.push_back(seq);
      const StudioRun::Suggestion& s = run.suggestions[next];
      batch.push_back({seq, encode(grammar::studio_check_turn(s.find, s.replace, s.why))});
      probed.push_back(next++);
    }
    if (probed.empty()) break;  // not one fork: the rest stay unscored
    feed_all(batch);
    for (std::size_t k = 0; k < probed.size(); ++k) {
      StudioRun::Suggestion& s = run.suggestions[probed[k]];
      const std::vector<float> lp = engine.label_logprobs(batch[k].seq, labels);
      ++run.checks;
      if (lp.size() != 2 || !std::isfinite(lp[0])) continue;
      s.p = std::exp(static_cast<double>(lp[0]));
      scores.set(s.id, round4(s.p));
    }
  }
  run.check_s = seconds_since(check_start);
  json::Value ev = ctx.ev("studio.checked");
  ev.set("scores", std::move(scores));
  ev.set("latency_s", round3(run.check_s));
  ctx.emit(ev);
}

}  // namespace kelvo::runtime
