// combine.h: parallel note streams merged into one answer, with optional
// tool calls (`Reasoner::combine`).
//
//   reason::CombineOptions o;
//   o.streams = 8;                        // lines of attack from kLinesOfAttack
//   o.grammar = call_grammar;             // tool mode: a grammar and its trigger
//   o.trigger = "<tool_call>";
//   o.on_text = [&](const std::string& piece) { show(piece); };
//   reason::Combined c = reason::Reasoner(engine).combine(conversation, o);
//   if (c.written == reason::Written::call) run_tool(c.text);
//
// The streams are one `spread` call over a prompt that shares its beginning
// with the writer's prompt; that shared prefix is fed once into combine's
// own sequence, which every stream and the writer fork. In tool mode the
// streams' calls are counted and voted on: a consensus is returned without a
// writer, enough calls make the writer open one, and a call repeating one
// already made in the conversation is refused and written again with the
// call opener banned. While a call might still be refused, `on_text` is fed
// through a `HeldText`, which holds back everything from the trigger on.
//
// Throws std::invalid_argument for the conversation check, "combine: the
// streams write free text; a grammar for the writer goes in
// CombineOptions::grammar" and "combine: a grammar trigger without a
// grammar", before anything is fed; the errors of `spread`, the templates and
// the tokenizer pass through. An interrupt is no error: what was written so
// far comes back. Combine releases its own prefix sequence on every exit and
// never the caller's `sequence`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine.h"
#include "engine/reason/reasoner.h"

namespace kelvo::reason {

// The built-in lines of attack, one per stream in turn.
extern const std::vector<std::string> kLinesOfAttack;

struct CombineOptions {
  int streams = 8;                           // below 1 counts as 1
  std::vector<std::string> lines_of_attack;  // empty: kLinesOfAttack
  bool key_findings = false;                 // each stream ends with one 'Key finding:' line
  int note_tokens = 700;
  int answer_tokens = 700;
  std::string instruction;                   // appended to the question after a blank line
  std::function<void(const std::string&)> on_text;  // the writer's text, or the chosen call
  Sampling sampling;                         // streams and writer; no grammar here
  std::shared_ptr<const gbnf::Grammar> grammar;  // of the writer's tool calls
  std::string trigger;                       // opens a tool call
  std::string call_prompt =
      "If answering needs something one of your tools can give, call that tool now instead of "
      "answering. No tool has been called yet: the calls in the notes were not made, and nobody "
      "has their results.";
  double call_share = 0.5;                   // share of streams with a call that makes the writer call
  std::string results_marker = "<tool_response>";
  std::string results_prompt =
      "The results of the tools called so far are in the conversation above. Answer from them now. "
      "Call a tool only if something you still need is missing from them, and never make a call "
      "that was already made.";
  bool no_repeats = true;
  std::string repeat_prompt =
      "That call was already made, and its result is in the conversation above. Do not call it "
      "again: answer from the results you have.";
  std::int32_t sequence = -1;                // may hold the prompt's beginning; never released
};

struct Combined {
  std::string text;                   // the answer, or the tool call chosen
  Written written = Written::none;
  int calls_in_notes = 0;             // streams whose text holds the trigger
  bool must_call = false;
  bool have_results = false;
  bool repeated_call = false;         // a repeat was refused and written again
  bool stream_matches = true;         // `on_text` got exactly the kept writing
  std::vector<std::string> notes;     // every stream's text
  std::vector<std::string> findings;  // key-finding mode
  double seconds = 0;
  int tokens = 0;
  int reused_tokens = 0;
  EngineStats engine;
};

// The keys of the tool calls in `text`: for each occurrence of `trigger`, the
// first JSON object after it (braces matched without regard to quotes), as
// compact JSON when it parses, else its text without tabs, line feeds,
// carriage returns and spaces. The scan stops at a trigger without a
// complete object after it.
std::vector<std::string> call_keys(const std::string& text, const std::string& trigger);

// The filter between a writer and the caller while a call may still be
// refused: text before the trigger passes, a possible beginning of the
// trigger waits for the next piece, nothing from the trigger on passes until
// `emit` is called for it.
struct HeldText {
  std::function<void(const std::string&)> sink;
  std::string trigger;
  std::string held;          // everything received
  std::size_t emitted = 0;   // bytes of `held` passed to the sink
  bool stopped = false;      // the trigger was seen

  // Passes `held` from `emitted` up to `upto` (at most its end) to the sink.
  void emit(std::size_t upto);
  // Takes one piece of the writer's text.
  void push(const std::string& piece);
};

}  // namespace kelvo::reason
