// deliberator.h: the deliberation runtime over one loaded model.
//
// The engine process makes one Deliberator when a model is loaded and destroys
// it when the model is unloaded or replaced. Every deliberation, follow-up,
// judge, learning step, self-test, draft prefill and studio operation of that
// model is a member function of it. This header holds the object itself: its
// settings, its state between commands, the token sets built at construction,
// the entry points of the pipe reader thread, and the engine helpers that all
// deliberation code uses to get sequences and feed tokens.
//
//   Deliberator delib(engine, Options{});
//   std::int32_t s = delib.new_seq(trunk, /*speculative=*/true, /*need_speculation=*/true);
//   if (s < 0) ...                                     // no room, even after giving up prefixes
//   delib.feed_all({{s, tokens}});                     // throws StopRun / AnswerNowSignal
//   std::size_t k = delib.choose(s, {" Yes", " No"});  // appends the likelier one
//
// Threads. The main thread runs every command, one at a time, and calls every
// member except the six reader-thread entry points (`current_run`,
// `request_stop`, `request_answer_now`, `interrupt_draft`, `rates`,
// `prefix_stats`), which may run at any moment, also during a run.
//  - `mutex` guards `rates_`, `current_run_` and `prefix_stats_`. It is held
//    only for copies and counter updates, never across an engine call.
//  - `stop`, `answer_now`, `stage` and `prefilling` are atomics. The reader
//    sets a flag and interrupts the engine; the main thread reads the flags
//    only after an engine feed or step came back interrupted.
//  - A stop or answer-now request is matched against `current_run_`, and its
//    flag set and the engine interrupted, all under `mutex`. The run entry
//    clears `current_run_` under the same mutex when the run ends, so a
//    request that names a finished run can never land on the next command.
//  - Everything else is main-thread state.
//
// Sequences. Besides the sequences of the run in progress, the Deliberator
// holds at most three kinds between commands: the kept run's (lines, trunk,
// baseline), the retained prompt prefix and the draft. `new_seq` may give up
// the draft and the retained prefix (in that order) when the engine has no
// room; `forget` (and the destructor) releases all of them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/engine.h"
#include "engine/protocol/json/json.h"
#include "engine/runtime/draft_report.h"
#include "engine/runtime/options.h"
#include "engine/runtime/prefix_stats.h"
#include "engine/runtime/services/rates.h"
#include "engine/runtime/prompts/seed.h"

namespace kelvo::runtime {

struct Request;

struct StudioRequest;  // studio_request.h
class CopyVocab;        // copy_constraint.h: the studio critique's token trie

namespace grammar {
struct Outline;  // outline.h: the plan of a long answer written in parts
}

class Deliberator {
 public:
  struct Gen;       // one generation stream of the decode loop (decode_loop.h)
  struct Line;      // a line of thought (run_state.h)
  struct RunState;  // all state of one run (run_state.h)
  struct Ctx;       // the run context handed to every stage (run_state.h)
  struct Ranking;   // the result of ranking the lines (run_state.h)
  struct StageHooks;  // test stand-ins for the exploration stages (run_state.h)
  struct StudioRun;   // the record of one studio operation (studio_run.h)

  // The event sink of a command: called once per event, synchronously.
  using Sink = std::function<void(const json::Value&)>;

  // The stable prompt prefix of the last question: `seq` holds exactly
  // `tokens`.
  struct Retained {
    std::int32_t seq = -1;  // -1: none
    std::vector<std::int32_t> tokens;
  };

  // A fork of the retained prefix that also holds a pre-filled part of the
  // message being typed: `seq` holds exactly `tokens`, whose first `base`
  // tokens came from the stable prefix.
  struct Draft {
    std::int32_t seq = -1;  // -1: none
    std::vector<std::int32_t> tokens;
    std::int32_t base = 0;
  };

  // Values of `stage`.
  static constexpr int kStageIdle = 0;
  static constexpr int kStageUnderstand = 1;
  static constexpr int kStageExplore = 2;
  static constexpr int kStageConverge = 3;

  // Builds the token sets from a scan of the whole vocabulary and points the
  // prompt builders at the tokenizer's chat variant and control tokens.
  // Throws only what the tokenizer throws.
  Deliberator(Engine& engine, Options options);
  // Releases every sequence it holds (`forget`); an error there ends the
  // process.
  ~Deliberator();
  Deliberator(const Deliberator&) = delete;
  Deliberator& operator=(const Deliberator&) = delete;

  // --- Settings ------------------------------------------------------------

  // Any thread: a copy of the shared cost model. `set_rates` replaces it.
  Rates rates() const;
  void set_rates(const Rates& rates);

  // Points `bans`, `tag_bans` and `end_bans` at the plain lists when the
  // question or the interface language allows CJK text, else at the CJK
  // banning lists. True when the CJK ban is on (the run's
  // `script_restricted`).
  bool select_bans(std::string_view question, std::string_view language);

  // The tokenizer's encoding of `text` with special tokens recognised.
  std::vector<std::int32_t> encode(std::string_view text) const;

  // --- Reader-thread entry points (safe during a run) ------------------------

  // The id of the run in progress; empty when none.
  std::string current_run() const;
  // Stops the run in progress when `run` is empty or names it; otherwise, or
  // with no run in progress, does nothing.
  void request_stop(const std::string& run);
  // Asks the run in progress for an answer now, with the same matching, and
  // only while it understands or explores (stage 1 or 2).
  void request_answer_now(const std::string& run);
  // Interrupts the engine when a draft prefill is feeding it.
  void interrupt_draft();
  PrefixStats prefix_stats() const;

  // --- Kept runs (main thread) ----------------------------------------------

  // A kept deliberation with this run id exists. `has_learn`: the same for
  // the run kept for learning.
  bool has_kept(const std::string& run) const;
  bool has_learn(const std::string& run) const;
  // `has_kept`, a single-pass baseline was run for the kept run (finished, or
  // its sequence still held for the judge to finish) and the kept answer is
  // not empty.
  bool has_baseline(const std::string& run) const;
  // `has_kept`, and the kept run has a line with this id that wrote text and
  // did not fail.
  bool kept_has_line(const std::string& run, std::int32_t line) const;
  // Releases the kept run's line, trunk and baseline sequences and deletes
  // it.
  void release_kept();
  // `release_kept`, deletes `learn_run`, and releases the draft and the
  // retained prefix (neither counted as yielded).
  void forget();
  // Releases the draft. `yielded`: it was given up for room (counted);
  // `used`: its tokens were used by a run (else those beyond its base count
  // as wasted).
  void drop_draft(bool yielded, bool used);
  // Releases the retained prefix; `yielded` as above.
  void drop_retained(bool yielded);

  // --- Commands (main thread) ------------------------------------------------
  //
  // The pipe server's long commands and follow-ups besides `deliberate`. Each
  // hands its events to `sink` in emission order before it returns.

  // Answers true when the command should end early.
  using StopTest = std::function<bool()>;

  // Makes `run` the run in progress for the life of a command, so that stop
  // and answer-now requests reach it: on construction the stop and
  // answer-now flags and the engine's interrupt are cleared and `run` is set
  // as `current_run`; on `close` (or destruction, whichever comes first) the
  // stage is idle and no run is in progress. With `kClearFlags` the flags and
  // the interrupt are cleared again at the end, so that a late request cannot
  // carry over into the next command.
  class RunScope {
   public:
    enum OnExit { kKeepFlags, kClearFlags };
    RunScope(Deliberator& d, const std::string& run, OnExit on_exit);
    ~RunScope() { close(); }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
    void close();

   private:
    Deliberator& d_;
    OnExit on_exit_;
    bool open_ = true;
  };

  // Rebuilds the kept run's answer from `line`; ends like `deliberate`.
  void reconverge(const std::string& run, std::int32_t line, const Sink& sink);
  // One more exchange and round on the kept run's live lines.
  void think_deeper(const std::string& run, const Sink& sink);
  // One `judge` event comparing the kept run's answer with its single-pass
  // answer; ends early (a `judge` event with `skipped`) once `stop` answers
  // true, which it tests after the run is registered, so a stop that came
  // before the registration is never lost. May throw.
  void judge(const std::string& run, const Sink& sink, const StopTest& stop);
  // One `memory.suggest` event for the run kept for learning; ends early
  // with `skipped` once `stop` answers true. May throw.
  void learn(const std::string& run, const Sink& sink, const StopTest& stop);
  // Measures the engine's speeds, stores the measured rates and returns
  // {single_tps, lines_tps, lines, prefill_tps, rates, seconds}; throws when
  // it cannot measure.
  json::Value selftest(std::int32_t lines);
  // One writing-studio operation, ending with `studio.result` or `error`.
  void studio(const StudioRequest& request, const Sink& sink);
  // Pre-fills the draft sequence with `request`'s prompt (message = the text
  // typed so far); returns early, marked cancelled, once `cancel` answers
  // true. May throw.
  DraftReport prefill_draft(const Request& request, const StopTest& cancel);

  // --- Engine helpers (main thread) -----------------------------------------

  // A sequence for a new stream: empty when `source` is -1, else a fork of
  // `source` (a speculative fork when `speculative`). Gives up the draft, then
  // the retained prefix (never the source itself) when the engine has no
  // room, or, with `need_speculation`, when the fork cannot speculate though
  // the source can and a prefix sequence that can is there to give up. -1
  // when no sequence can be had; never throws for that.
  std::int32_t new_seq(std::int32_t source = -1, bool speculative = false,
                       bool need_speculation = false);
  // The engine's free sequences plus the prefix sequences that could be given
  // up.
  std::int32_t free_slots() const;
  // Feeds every non-empty order in one batched engine feed. After an
  // interrupt that is not this run's (a draft prefill's, or one already
  // handled) it clears it and feeds only the tokens not yet taken. Throws
  // StopRun on a stop request, AnswerNowSignal on an answer-now request while
  // understanding or exploring; the flags stay set for the handlers. Each
  // sequence may appear in one order only.
  void feed_all(std::vector<Engine::Feed> feeds);
  // `feed_all` of one order: `text` encoded with special tokens recognised.
  void feed_text(std::int32_t seq, std::string_view text);
  // Feeds tokens[from, to) to `seq` in chunks of the engine's feed rows,
  // adding the tokens taken to `counter`; stops before a chunk when `cancel`
  // (may be empty) returns true and after a chunk the engine cut short. True
  // when everything up to `to` was fed.
  bool feed_chunks(std::int32_t seq, const std::vector<std::int32_t>& tokens, std::int32_t from,
                   std::int32_t to, const std::function<bool()>& cancel, std::int32_t& counter);
  // Appends to `seq` the candidate the model finds likeliest and returns its
  // index: the common token prefix is fed once, then one logit per candidate
  // that extends it decides (ties and NaN keep the earlier one; with no
  // extending candidate the first wins). REQUIRES: `texts` is not empty.
  std::size_t choose(std::int32_t seq, const std::vector<std::string>& texts);

  // --- Text limits (text_limits.h over the engine's tokenizer) ---------------

  std::string excerpt(const std::string& text, std::int32_t n, bool tail_only) const;
  std::string clip(const std::string& text, std::int32_t n, bool at_sentence) const;
  // Token limit of an answer stream on `seq` (the `answer_ceiling` option).
  std::int32_t answer_limit(std::int32_t seq) const;

  // --- The batched decode loop (decode_loop.cpp) -----------------------------

  // Advances every listed stream, one engine pass at a time, until none is
  // live or a done stream with `ends_batch` is listed. With `with_baseline`
  // the run's baseline stream may ride along. Throws StopRun or
  // AnswerNowSignal when the run was interrupted, and rethrows an engine
  // error that reports a lost device; other engine errors fail only the
  // streams concerned. Exceptions of stop predicates and delta callbacks pass
  // through. See decode_loop.h.
  void generate(Ctx& ctx, std::vector<Gen*>& streams, bool with_baseline);
  // Throws StopRun when the stop flag is set, AnswerNowSignal when the
  // answer-now flag is set in stage 1 or 2; otherwise clears the engine's
  // interrupt.
  void check_interrupt();

  // --- A deliberation (run_entry.cpp, prompt_plan.cpp) -----------------------

  // Runs one deliberation from the request to its closing event. Every
  // outcome is an event on `sink` (which may be empty): the run's events,
  // then `result`, `stopped` or `error`. Only a failure before the run's
  // stages start (copying the request, seeding) escapes as an exception.
  // On every exit the stage is idle and `current_run` is empty; the run is
  // kept (`kept`) when it ended normally as a deliberation with lines,
  // otherwise all its sequences are released.
  void deliberate(const Request& request, const Sink& sink);

  // The framing step: advisor name and brief, selected facts, adopted seeds,
  // answer shape and the clarify flag, from `run.request` into `run`. Uses
  // the tokenizer only.
  void frame(RunState& run) const;
  // The planning step, after `frame`: the question text, the trimmed
  // history, the prompt's tokens, and how many leading tokens the retained
  // prefix or the draft already hold. May release the draft and the
  // retained prefix; never fails on a long prompt.
  void plan_prompt(RunState& run);

  // --- Stages of a run (the exploration subsystem) ---------------------------

  // Sets stage 1, carries out the prompt plan (trunk, feeding, new retained
  // prefix, prefix counters), writes the opening reply and either answers at
  // once (`mode` "direct" or "clarify", result emitted) or creates the lines.
  // Throws RuntimeError "no_room" / "too_long".
  void understand(Ctx& ctx);
  // Plans the token budgets from round `round` on (0 before the first); may
  // change `rounds`; false when no further round should run.
  bool plan_budget(Ctx& ctx, std::int32_t round);
  // Decodes every live line (and a riding baseline) for one round.
  void run_round(Ctx& ctx, std::int32_t round);
  // Between rounds: notes, a ranking, pruning and the shared board.
  void sync_point(Ctx& ctx, std::int32_t round);
  // Closing the single-pass baseline (result_line.cpp): once its stream has
  // finished (or, with `finish_now`, after decoding the rest alone) keeps its
  // results, releases its sequence and sends `baseline.done`; otherwise, and
  // on every later call, only stops it riding along.
  void finish_baseline(Ctx& ctx, bool finish_now);
  // Sets stage 3, ranks, converges and emits `result`.
  void finish(Ctx& ctx);
  // Answers without lines; `reason` is the `direct` event's: "quick",
  // "model", "memory" or "answer_now". `new_turn`: the opening reply did not
  // open an answer, so the model is first asked for one in a new turn.
  void direct_answer(Ctx& ctx, const char* reason, bool new_turn);
  // Answers with clarifying questions.
  void clarify_answer(Ctx& ctx);

  // The answer's last steps, shared by the final ranking and the direct
  // answers.
  // Writes the final answer from line `winner`, drawing on `drawn_on`, on a
  // fork of the trunk; streams `reflect.delta` and sends `reflect.done`.
  // Falls back to the winner's own text when no sequence is free, the prompt
  // cannot fit with the answer reserve, or the answer is empty. Throws
  // RuntimeError "unknown_line" (no event sent) when no line has id
  // `winner`; StopRun passes through with the answer sequence released
  // (converge.cpp).
  void converge(Ctx& ctx, std::int32_t winner, const std::vector<std::int32_t>& drawn_on);
  // Settles learning (right away or deferred), then builds and sends the
  // run's `result` event; a failed or stopped learning step never costs the
  // result. Other failures propagate before anything is sent
  // (result_event.cpp).
  void emit_result(Ctx& ctx);
  // Services the result event calls (the deliberation services): learning
  // from the finished run (marks it `learned`, fills `suggested_facts`, sends
  // `memory.suggest`), and the run's receipt (`request` only while the run
  // holds its record).
  void learn(Ctx& ctx);
  json::Value receipt(const RunState& run) const;
  // Learning's Yes/No probes (learning.cpp): fills one row per candidate in
  // `probes` (P(Yes) per probe, -1 when not asked); true when every
  // candidate was probed. StopRun and AnswerNowSignal pass through with its
  // sequences released; any other failure gives false.
  bool check_facts(Ctx& ctx, const std::vector<std::string>& candidates,
                   const std::vector<std::string>& remembered,
                   std::vector<std::array<double, 4>>& probes);
  // After a cut answer on `seq`: when the question asks for a result line
  // and the answer states none, writes one after the result marker and
  // appends it to `answer`, adding its tokens to `tokens`. True when written.
  bool conclude_answer(Ctx& ctx, std::int32_t seq, std::string& answer, std::int32_t& tokens);
  // Offers an answer prompt fed to `seq` to the long-answer writer; true when
  // it wrote the answer in parts into `answer` and `tokens`, false (both
  // untouched) when it declined.
  bool fanout(Ctx& ctx, std::int32_t seq, std::string& answer, std::int32_t& tokens);

  // The automatic playbook choice of the opening (playbook_choice.cpp).
  // Reads a lettered menu of the offered playbooks on two forks of the trunk;
  // on a choice installs its seeds as the fixed approaches. Sends at most one
  // event (`playbook.auto` or a `playbook_choice_failed` warning); StopRun and
  // AnswerNowSignal pass through with both forks released.
  void choose_playbook(Ctx& ctx);
  // `seeds` as fixed approaches of `origin`: sanitised names ("-view" added
  // when without a hyphen), trimmed one-line ideas clipped to 40 tokens;
  // seeds with an empty name or idea, or a name already in `existing` or
  // earlier in the result, are left out. Ids are 0.
  std::vector<Seed> fit_seeds(const std::vector<Seed>& seeds, std::string_view origin,
                              const std::vector<Seed>& existing) const;

  // Ranks `lines` (in run order) in one lettered question read in two orders,
  // position bias removed; fills `probabilities`, `method`, `fallback`,
  // `stable`, `orders` and `readings`. Falls back to a heuristic, with a
  // `comparison_fallback` warning, when the letters cannot be read; never
  // fails otherwise. StopRun and AnswerNowSignal pass through with both of
  // its forks released. Advances `rng` (line_compare.cpp).
  Ranking compare(Ctx& ctx, const std::vector<Line*>& lines, bool final_pass);
  // One probability per ranked line, by the run's decider (checks, compare or
  // both); `stage` labels the `score` event and "final" also rejects weak
  // lines. With `final_pass` every unfailed, unpruned line takes part, not
  // only live ones. Emits one `score` event when a line took part; never
  // fails; StopRun and AnswerNowSignal pass through (line_ranking.cpp).
  Ranking rank(Ctx& ctx, const std::string& stage, bool final_pass);
  // Reads the three yes/no checks of every line on forks of its sequence and
  // stores them on the lines; false, with `reason` (may be null) written and
  // no line changed, when they cannot all be read. Signals pass through with
  // the forks released.
  bool run_checks(Ctx& ctx, const std::vector<Line*>& lines, std::string* reason);

  // --- Long answers written in parts (fanout.h; fanout_*.cpp) ----------------
  // `fanout` (declared above) plans, writes, checks and joins; these are its
  // steps and the token index of the studio critique.

  // Whether the answer about to be written on `seq` is to be written in
  // parts; writes `longform`, `longform_p` and `reason` into `report`.
  bool fanout_wanted(Ctx& ctx, std::int32_t seq, json::Value& report);
  // Builds the plan on `seq` (consumed: it ends holding the planning
  // exchange) by logit choices and short streams; `outline` becomes the
  // parsed canonical plan, `tokens` the tokens generated. Returns its `ok`.
  bool fanout_outline(Ctx& ctx, std::int32_t seq, grammar::Outline& outline, std::int32_t& tokens);
  // Checks the joins of `parts` on forks of `plan_seq` and rewrites the
  // weakest failing ones in place; adds the seam keys to `report`.
  void fanout_seams(Ctx& ctx, std::int32_t plan_seq, const grammar::Outline& outline,
                    std::vector<std::string>& parts, json::Value& report);
  // P("Yes") of `question` fed after `seq`'s content, read on a fork; -1
  // when it cannot be measured. `seq` is left unchanged.
  double yes_probability(std::int32_t seq, std::string_view question);
  // The ascending ids of the tokens whose bytes are exactly `bytes` (control
  // and special tokens left out); null when none. Valid for the
  // Deliberator's life.
  const std::vector<std::int32_t>* tokens_with_bytes(std::string_view bytes) const;

  // --- The writing studio (studio_run.h; studio_*.cpp) -----------------------
  // `studio` runs one of these with the shared prompt prefilled.
  void studio_write(Ctx& ctx, StudioRun& run);
  void studio_critique(Ctx& ctx, StudioRun& run);
  void studio_combine(Ctx& ctx, StudioRun& run);

  // --- State ----------------------------------------------------------------

  // The studio critique's token trie over this model's vocabulary; built on
  // first use, kept for the Deliberator's life.
  std::shared_ptr<const CopyVocab> copy_vocab;

  // Owned by the long-answer token search; empty at construction.
  mutable std::unordered_map<std::string, std::vector<std::int32_t>> byte_token_cache;
  Engine& engine;  // not owned
  const Options options;

  std::atomic<bool> stop{false};        // set by request_stop, cleared by the run's handlers
  std::atomic<bool> answer_now{false};  // set by request_answer_now
  std::atomic<int> stage{kStageIdle};   // kStage*

  std::unique_ptr<RunState> kept;       // the last finished deliberation, for follow-ups
  std::unique_ptr<RunState> learn_run;  // a finished run kept for a later `learn`
  Retained retained;
  Draft draft;
  std::atomic<bool> prefilling{false};  // a draft prefill is feeding the engine
  // Set once a prompt or prefix sequence could speculate; from then on a
  // prefill refuses a new sequence that cannot.
  bool speculative_prefix = false;
  // xorshift state (x ^= x << 13, x ^= x >> 7, x ^= x << 17); the run entry
  // reseeds it from the run's seed.
  std::uint64_t rng = 0x9e3779b97f4a7c15ull;

  // Token sets, built once and shared by pointer with every Sampling. Turn
  // tokens are "<think>", "</think>" and "<|im_start|>"; tag tokens contain
  // "["; end tokens are the model's followed by "<|im_end|>" and
  // "<|endoftext|>"; CJK tokens contain a lead byte of U+3000..U+DFFF or of
  // the full-width forms U+FF00..U+FF7F.
  TokenIdList ban_turns;         // turn tokens
  TokenIdList ban_tags;          // ban_turns + tag tokens
  TokenIdList ban_ends;          // ban_tags + end tokens
  TokenIdList name_tokens;       // allowed while an approach name is sampled
  TokenIdList name_body_tokens;  // name_tokens without a double quote
  TokenIdList ban_turns_cjk;     // ban_turns + CJK tokens
  TokenIdList ban_tags_cjk;      // ban_tags + CJK tokens
  TokenIdList ban_ends_cjk;      // ban_ends + CJK tokens
  TokenIdList bans;              // ban_turns or ban_turns_cjk (select_bans)
  TokenIdList tag_bans;          // ban_tags or ban_tags_cjk
  TokenIdList end_bans;          // ban_ends or ban_ends_cjk

  // Option letters of lettered menus as single tokens: " A".." H" (prefix
  // " ") or else "A".."H" (prefix ""); empty when neither form exists.
  std::vector<std::int32_t> letter_tokens;
  std::vector<std::int32_t> menu_letter_tokens;  // prefix + "A".. up to "P"
  std::string letter_prefix;
  std::int32_t yes_token = -1;  // single token of "Yes" (or " Yes"); -1 when unusable
  std::int32_t no_token = -1;

 private:
  friend struct DeliberatorPeer;  // tests
  class Decoder;                  // one `generate` call (decode_loop.cpp)

  void build_token_sets();
  // The stages of one run after planning (run_entry.cpp).
  void run_deliberation(Ctx& ctx);
  // Tests may stand in for the exploration stages; null in real runs.
  const StageHooks* stage_hooks_ = nullptr;

  mutable std::mutex mutex;
  Rates rates_;              // guarded by mutex
  std::string current_run_;  // guarded by mutex
  PrefixStats prefix_stats_;  // guarded by mutex
};

}  // namespace kelvo::runtime
