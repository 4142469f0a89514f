// reasoner.h: the object every answer strategy is a method of, and the
// helpers the strategies share: the conversation check, banned tokens,
// opening a prompt on a sequence, the shared-prefix fan-out of a family of
// prompts, the parallel writer `write_pieces`, tagged-line parsing, label
// reading and the guard that releases sequences.
//
//   reason::Reasoner r(engine);
//   reason::Releaser held(engine);
//   std::int32_t s = engine.create();            // -1: the strategy's error
//   held.ids.push_back(s);
//   engine.feed(s, reason::prompt_with(engine.tokenizer(), conversation, ""));
//   std::vector<reason::Piece> pieces(1);
//   pieces[0].sequence = s;
//   reason::write_pieces(engine, pieces, reason::with_bans(sampling, tok, false));
//
// Everything runs on the caller's thread and drives the engine synchronously;
// the parallelism is the engine's batching of one request per live sequence.
// An engine interrupt shows as a false result (a feed, `Fan::read`,
// `Fan::open`, `write_pieces`), never as an exception of these helpers; the
// label readers turn it into "read: interrupted", which their callers treat
// as a failed read. Every sequence a helper creates is released on every exit
// (`Releaser`, `Fan`), unless it is handed to the caller through an out list.
//
// Byte-wise ASCII rules throughout: white space is tab, line feed, vertical
// tab, form feed, carriage return and space; lower-casing maps A-Z only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/chat_message.h"
#include "engine/base/engine.h"

namespace kelvo {
class Tokenizer;
namespace gbnf {
class Grammar;
}
}  // namespace kelvo

namespace kelvo::reason {

struct SpreadOptions;        // spread.h
struct Outcome;              // spread.h
struct RequestKind;          // views.h
struct Readings;             // views.h
struct PerspectiveOptions;   // perspectives.h
struct Perspectives;         // perspectives.h
struct CombineOptions;       // combine.h
struct Combined;             // combine.h
struct EnrichOptions;        // enrich.h
struct Enriched;             // enrich.h
struct RolloutOptions;       // decide.h
struct Rollouts;             // decide.h
struct DecideOptions;        // decide.h
struct Decision;             // decide.h
struct CasesOptions;         // cases.h
struct Cases;                // cases.h
struct RefineOptions;        // refine.h
struct Refined;              // refine.h
struct ComposeOptions;       // compose.h
struct Composition;          // compose.h
struct AnswerOptions;        // answer.h
struct Answer;               // answer.h

// Added to the prompts of strategies with a `compact` option.
extern const char* const kCompactWorking;

// One question read from the next-token probabilities: `text` (may be empty)
// is appended to a copy of, or temporarily to, `sequence` before reading.
struct Reading {
  std::int32_t sequence = -1;
  std::string text;
};

// `reason::Choice`: the outcome of `Reasoner::choose` and `best_of`.
struct Choice {
  std::vector<double> probabilities;       // per option, mean over `passes`; zeros when none
  int best = -1;                           // first index of the maximum; -1: no result
  std::vector<std::vector<double>> passes;  // per ordering read, in the caller's option order
  int reused_tokens = 0;                    // prompt tokens taken over from the caller's sequence
};

// How a written text stands to a grammar (`written_under`).
enum class Written : int { none = 0, answer = 1, call = 2, cut = 3 };

// "answer", "call", "cut"; "none" for none and for any other value.
const char* written_name(Written w);

// `none` without a grammar; `answer` when a non-empty trigger does not occur
// in `text`; else the text after the trigger's first occurrence (the whole
// text for an empty trigger) is `call` when the grammar takes it all as a
// complete sentence, `cut` when it refuses it or it is unfinished.
Written written_under(const std::shared_ptr<const gbnf::Grammar>& grammar,
                      const std::string& trigger, const std::string& text);

class Reasoner {
 public:
  explicit Reasoner(Engine& engine_in) : engine(engine_in) {}
  Reasoner(const Reasoner&) = delete;
  Reasoner& operator=(const Reasoner&) = delete;

  Engine& engine;  // not owned
  // Ids of every token whose bytes start with an ASCII digit, in id order;
  // built by the first `no_digits` call and kept.
  std::shared_ptr<const std::vector<std::int32_t>> digit_tokens;

  // --- Label reading (labels.cpp) -----------------------------------------
  // Per reading, one probability per label (summing to 1, or all 0), read on
  // forks of the readings' sequences, which stay unchanged. Batches as many
  // readings as there are free sequences. Throws std::invalid_argument "read:
  // no label is a single token"; std::runtime_error "read: the engine has no
  // free sequence", "read: unknown sequence, or none free", "read:
  // interrupted".
  std::vector<std::vector<double>> read(const std::vector<Reading>& readings,
                                        const std::vector<std::string>& labels);
  // The same on the readings' own sequences: each is checkpointed, extended
  // and cut back to its length; one reading per sequence per feed. Throws as
  // `read`, and "read: unknown sequence" (a checkpoint refused, before
  // anything is fed), "read: a sequence could not be cut back".
  std::vector<std::vector<double>> read_owned(const std::vector<Reading>& readings,
                                              const std::vector<std::string>& labels);
  // The probability of "Yes" against "No" per reading.
  std::vector<double> read_yes(const std::vector<Reading>& readings);
  std::vector<double> read_owned_yes(const std::vector<Reading>& readings);
  // `read_owned_yes` into `yes`; false when the readers themselves failed
  // (an interrupt, an unknown sequence, a failed cut: "read: ..."), after
  // which a strategy goes on without its checks. Other errors pass through.
  bool read_checks(const std::vector<Reading>& readings, std::vector<double>& yes);
  // A new list: the digit tokens followed by `extra` (may be null). Banned in
  // the step after a calculator value, so the model cannot extend the number.
  TokenIdList no_digits(const TokenIdList& extra);

  // --- Spread (spread.cpp, declared with its records in spread.h) ----------
  // Samples complete answers in parallel from one prompt and votes.
  Outcome spread(const std::vector<ChatMessage>& messages, const SpreadOptions& options);

  // --- Kind, views and readings (views.cpp, views.h) -----------------------
  // The kind of the last message, by `choose` among the kinds' texts;
  // `decisions` offers the third kind. `sequence` (or -1) is handed to
  // `choose`.
  RequestKind kind(const std::vector<ChatMessage>& conversation, bool decisions, std::int32_t sequence);
  // Up to clamp(count, 2, 8) points of view, in the model's order.
  std::vector<std::string> views(const std::vector<ChatMessage>& conversation, int count, int max_tokens);
  // The distinct one-sentence restatements of the request, grouped by
  // agreement questions.
  Readings readings(const std::vector<ChatMessage>& conversation, int samples);

  // --- Perspectives (perspectives.cpp, perspectives.h) ----------------------
  Perspectives perspectives(const std::vector<ChatMessage>& conversation, const PerspectiveOptions& options);

  // --- Combine (combine.cpp, combine.h) -------------------------------------
  Combined combine(const std::vector<ChatMessage>& conversation, const CombineOptions& options);

  // --- Enrich (enrich.cpp, enrich.h) ---------------------------------------
  // Builds a sequence holding the conversation and `answer` and enriches it
  // (`close_turn` true); the answer unchanged when they leave too little room
  // in the context or the feed is interrupted.
  Enriched enrich(const std::vector<ChatMessage>& conversation, const std::string& answer,
                  const EnrichOptions& options);
  // `enrich_from(sequence, answer, options, false)`.
  Enriched enrich(std::int32_t sequence, const std::string& answer, const EnrichOptions& options);
  // `sequence` holds the conversation and the answer and passes to this
  // call's ownership; `close_turn`: it ends inside the open assistant turn.
  Enriched enrich_from(std::int32_t sequence, const std::string& answer, const EnrichOptions& options,
                       bool close_turn);

  // --- Options, rollouts and decisions (decide.cpp, decide.h) ---------------
  // The courses of action the last message chooses between, at most
  // clamp(max_options, 2, 8), in the order written, without exact repeats.
  std::vector<std::string> options(const std::vector<ChatMessage>& conversation, int max_options,
                                   int max_tokens);
  // Every option played forward under every situation, each outcome read as
  // good, mixed or bad, and the options scored.
  Rollouts rollout(const std::vector<ChatMessage>& conversation, const RolloutOptions& options);
  // Options named (or given), rolled out, and a recommendation written from
  // the results.
  Decision decide(const std::vector<ChatMessage>& conversation, const DecideOptions& options);

  // --- Cases (cases.cpp, cases.h) -------------------------------------------
  // The question split into cases, each worked under its assumption, and
  // answered from the cases' conclusions.
  Cases cases(const std::vector<ChatMessage>& conversation, const CasesOptions& options);

  // --- Conditions and refinement (refine.cpp, refine.h) ---------------------
  // What a correct answer must satisfy, at most clamp(count, 1, 12) lines.
  std::vector<std::string> conditions(const std::vector<ChatMessage>& conversation, int count, int max_tokens);
  // One Yes/No question per condition, in order.
  static std::vector<std::string> check_questions(const std::vector<std::string>& conditions);
  // Writes a draft in a new sequence and refines it.
  Refined refine(const std::vector<ChatMessage>& conversation, const RefineOptions& options);
  // `refine_from(sequence, draft, options, false)`: the answer's turn is closed.
  Refined refine(std::int32_t sequence, const std::string& draft, const RefineOptions& options);
  // `sequence` holds the conversation and the answer and passes to this
  // call's ownership; `close_turn`: the answer's turn is still open.
  Refined refine_from(std::int32_t sequence, const std::string& draft, const RefineOptions& options,
                      bool close_turn);

  // --- Composition (compose.cpp, compose.h) ---------------------------------
  Composition compose(const std::vector<ChatMessage>& conversation, const ComposeOptions& options);
  // The probability of Yes, per note, that it holds what answering needs;
  // -1.0 where an interrupt left it unread.
  std::vector<double> relevant(const std::vector<ChatMessage>& conversation, const std::vector<std::string>& notes);

  // --- Answer (answer.cpp, answer.h) ----------------------------------------
  // The library's entry point: classifies the request and answers it by the
  // route that fits.
  Answer answer(const std::vector<ChatMessage>& conversation, const AnswerOptions& options);

  // --- Choice among options (choice.cpp) ----------------------------------
  // The best of 2..8 `options` by the probability of each option's letter,
  // read in min(`passes`, options) orderings (1 when `passes` < 1) that put
  // every option at another position. `question` goes above the options;
  // `sequence` (or -1) may hold the beginning of the prompts and is then
  // forked instead of feeding that beginning again; it is never released.
  Choice choose(const std::vector<ChatMessage>& conversation, const std::vector<std::string>& options,
                int passes, const std::string& question, std::int32_t sequence);
  // The best of 2..8 complete answers to the conversation; `passes` < 1 means
  // min(answers, 4).
  Choice best_of(const std::vector<ChatMessage>& conversation, const std::vector<std::string>& answers,
                 int passes);
  // The probability of "Yes" for each statement asked after the
  // conversation; -1.0 where an interrupt left it unread.
  std::vector<double> check_all(const std::vector<ChatMessage>& conversation,
                                const std::vector<std::string>& statements);
};

// One stream of `write_pieces`.
struct Piece {
  std::int32_t sequence = -1;  // already holds the prompt
  std::int32_t max_tokens = 256;
  std::string text;         // written by the last call, trimmed (replaced, not appended)
  std::int32_t tokens = 0;  // tokens written, across calls
  bool ended = false;       // stopped at an end token
  bool clean = true;        // false: tokens drawn past the end could not be taken back
  std::int32_t filled = 0;  // calculator values written
};

// Releases every id that is not -1 when it goes out of scope.
struct Releaser {
  explicit Releaser(Engine& engine_in) : engine(engine_in) {}
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;
  ~Releaser() {
    for (std::int32_t id : ids)
      if (id != -1) engine.release(id);
  }
  Engine& engine;
  std::vector<std::int32_t> ids;
};

// A family of prompts that share a beginning: `read` feeds the shared prefix
// once into `base`; `open` gives each prompt a fork of it (or `base` itself)
// and feeds every prompt's rest in one call.
class Fan {
 public:
  explicit Fan(Engine& engine_in) : engine(engine_in) {}
  Fan(const Fan&) = delete;
  Fan& operator=(const Fan&) = delete;
  ~Fan() {
    if (base != -1) engine.release(base);
  }

  // Opens the longest prefix common to every prompt, reusing `reuse` (or -1)
  // when it holds a beginning of it. Returns the feed's result (false:
  // interrupted). Throws std::runtime_error "The conversation is longer than
  // this model's context allows." and "the engine has no free sequence".
  bool read(const std::vector<std::vector<std::int32_t>>& prompts, std::int32_t reuse);
  // Appends one sequence per prompt to `out`, in order, as far as sequences
  // can be had: forks of `base` (`Engine::fork_speculative` for the first
  // `speculative` prompts), or `base` itself for the last prompt with `final`
  // or when no sequence is free (which ends the batch). The caller releases
  // what `out` receives. Returns the feed's result. Throws std::logic_error
  // "a prompt does not start with what its family shares" and
  // std::runtime_error "the engine has no free sequence" (nothing obtained).
  bool open(const std::vector<std::vector<std::int32_t>>& prompts, bool final,
            std::vector<std::int32_t>& out, int speculative);

  Engine& engine;
  std::int32_t base = -1;  // holds `shared`; -1 when none or handed over
  std::vector<std::int32_t> shared;
  std::int32_t reused = 0;  // tokens of `shared` already in the reused sequence
};

// One follow-up question per entry of `questions`, each asked (`ask_turn`,
// `close_turn` closing the open turn first) on its own fork of `sequence`;
// forking stops at the first fork that fails. All are fed in one call and
// written by one `write_pieces` with `sampling`, each up to `max_tokens`.
// Every fork is released before the call returns, also on an error;
// `pieces` receives one piece per fork made (its `sequence` already
// released). False when no fork could be made, or an interrupt stopped the
// feed or the writing.
bool ask_on_forks(Engine& engine, std::int32_t sequence, const std::vector<std::string>& questions,
                  bool close_turn, int max_tokens, const Sampling& sampling, std::vector<Piece>& pieces);

// `text` with ASCII A-Z lower-cased; other bytes unchanged.
std::string ascii_lower(std::string text);

// The longest beginning common to every prompt (empty for no prompts).
std::vector<std::int32_t> common_prefix(const std::vector<std::vector<std::int32_t>>& prompts);

// Throws std::invalid_argument "<operation>: the conversation must end with a
// user message" when `messages` is empty or its last role is not "user".
void check_conversation(const std::vector<ChatMessage>& messages, const char* operation);

// `sampling` with "<|im_start|>", "<think>" and (unless `keep_think_end`)
// "</think>" banned; unchanged when it already bans any ids.
Sampling with_bans(Sampling sampling, const Tokenizer& tokenizer, bool keep_think_end);

// A sequence holding the first `n` tokens of `prompt`: a fork of `reuse` when
// that holds a shorter non-empty beginning of them (`reused` = its length),
// else a new one (`reused` = 0). `fed` is the feed's result (true when there
// was nothing to feed). -1 when no sequence could be had; a failed fork is
// not retried.
std::int32_t open_prompt(Engine& engine, std::int32_t reuse, const std::vector<std::int32_t>& prompt,
                         std::int32_t n, std::int32_t& reused, bool& fed);

// What the sequence's most likely next token says about placing a number:
// 0 the model is about to write one (a digit, "-", "." or U+2212 after any
// spaces); 1 it wants white space first (`token` receives that token); 2 it
// is about to write something else, or the token is empty. 0 as well when
// there is no candidate.
int offer_for(Engine& engine, const Tokenizer& tokenizer, std::int32_t sequence, std::int32_t& token);

// The prompt of `messages` with `extra` (when not empty) after a blank line
// at the end of the last message: the strategies' layout with an opened
// assistant turn and thinking off, encoded with special tokens.
std::vector<std::int32_t> prompt_with(const Tokenizer& tokenizer, std::vector<ChatMessage> messages,
                                      const std::string& extra);

// Writes all pieces in parallel, one `step_speculative` per pass, until each
// stops at an end token, its budget or two tokens short of the context. With
// `after_value` the calculator is on: where a piece's text ends in working
// and "=", `reason::pending_arithmetic`'s value is forced in when the model
// is about to write a number, and the step after it uses `after_value` as a
// plain step. True when every piece came to a stop; false after an
// interrupted step, with each piece's `text` set to what it wrote so far.
bool write_pieces(Engine& engine, std::vector<Piece>& pieces, const Sampling& sampling,
                  const Sampling* after_value = nullptr);

// The text after `tag` (ASCII case-insensitive; empty matches every line) on
// each line that starts with it after white space and a list marker (a run of
// " *-#)." and digits), cleaned (`reason::clean`); empty results are not
// kept; at most `max` strings.
std::vector<std::string> tagged_lines(const std::string& text, const std::string& tag, int max);

// The label forms: per label (trimmed), the sorted distinct ids of its single-
// token spellings t, " t", lower, " lower", Capitalised, " Capitalised".
// Throws std::invalid_argument "read: no label is a single token" when no
// label has any.
std::vector<std::vector<std::int32_t>> label_forms(const Tokenizer& tokenizer,
                                                   const std::vector<std::string>& labels);

// Probability per label at the sequence's next position from the logits of
// its forms' ids, renormalised over the labels; all 0 when every weight
// vanishes. An id in two forms counts for both.
std::vector<double> label_probs(const Engine& engine, std::int32_t sequence,
                                const std::vector<std::vector<std::int32_t>>& forms);

// The per-call statistics of a strategy result from snapshots taken at the
// start and the end of the call: the counters and seconds from `passes` to
// `draft_kept` and the six pass and row counters after them are end minus
// start, `peak_rows_per_pass` is the end value, every later field is 0.
EngineStats call_stats(const EngineStats& start, const EngineStats& end);

// The start of a call: its statistics snapshot and its monotonic start time.
struct CallMeter {
  explicit CallMeter(const Engine& engine_in)
      : engine(engine_in), start(engine_in.stats()), began(std::chrono::steady_clock::now()) {}
  EngineStats stats() const { return call_stats(start, engine.stats()); }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }
  const Engine& engine;
  EngineStats start;
  std::chrono::steady_clock::time_point began;
};

}  // namespace kelvo::reason
