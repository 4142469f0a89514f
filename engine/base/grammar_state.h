// grammar_state.h: grammar-constrained sampling state of engine sequences.
//
// A `Sampling` (engine.h) may carry a grammar and a trigger text: output is
// free until the trigger has appeared, and from the byte right after it must
// follow the grammar (an empty trigger constrains from the first token). The
// engines use three records for that:
//
//   GrammarVocab   per engine: the vocabulary as byte strings, control and end
//                  tokens marked, and the token trie; built on first need.
//   GrammarState   per tracked sequence: trigger search, then a matcher.
//   GrammarTrack   per engine sequence: keeps the state in step with the
//                  sequence through steps, checkpoints and rollbacks.
//
// Per generated token the engine calls, in this order:
//
//   track.begin(sampling, seq_length);
//   if (track.state) {                      // restrict the candidates
//     track.state->accepts(vocab, forced);  // or track.state->allowed(vocab, ids)
//   }
//   track.push(vocab, chosen);
//
// and `checkpoint(length)` when it records a checkpoint of the sequence,
// `rewind(vocab, length)` when it cuts the sequence back.
//
// Phases of a GrammarState:
//
//   untracked --begin--> before trigger --trigger seen--> constrained
//                              |  (active false)           (active true)
//                              +---- end token ----+-------- end token
//                                                  v
//                                               finished (done: all allowed)
//
// With an empty trigger tracking starts constrained. Nothing here throws a
// refusal: `accepts` and `advance` answer false. (An over-deep grammar
// expansion, see gbnf_matcher.h, is the one exception that may pass through.)
//
// Threads: a GrammarVocab is immutable and may be read concurrently; a
// GrammarState and a GrammarTrack belong to the thread stepping their sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/gbnf_matcher.h"
#include "engine/base/token_trie.h"

namespace kelvo {

class Tokenizer;   // engine/base/tokenizer.h
struct ModelInfo;  // engine/base/engine.h
struct Sampling;   // engine/base/engine.h

struct GrammarVocab {
  GrammarVocab(const Tokenizer& tokenizer, const ModelInfo& model);

  std::int32_t size = 0;                 // the model's vocabulary size
  std::vector<std::string> pieces;       // per id its bytes; empty for control and end tokens
  std::vector<std::uint8_t> is_end;      // per id: an end token of the model
  std::vector<std::int32_t> end_ids;     // the end tokens in range, in model order, once each
  std::vector<std::uint8_t> is_control;  // per id: control or end token
  gbnf::TokenTrie trie;                  // over `pieces`
};

struct GrammarState {
  // REQUIRES: `grammar` is not empty.
  GrammarState(std::shared_ptr<const gbnf::Grammar> grammar, std::string_view trigger_text);

  // Whether the trigger completes within `pending` + `piece`; on true `rest`
  // (when given) receives the bytes after the trigger's first occurrence.
  bool triggers(std::string_view piece, std::string* rest) const;
  bool accepts(const GrammarVocab& vocab, std::int32_t token) const;
  // Takes `token` when `accepts` allows it; false and no change otherwise.
  bool advance(const GrammarVocab& vocab, std::int32_t token);
  // Appends the allowed token ids (the output is not cleared): in id order
  // before the trigger or when done; else the trie's tokens, then `end_ids`
  // when the matcher is complete.
  void allowed(const GrammarVocab& vocab, std::vector<std::int32_t>& out) const;

  std::string trigger;  // empty: the grammar applies from the first token
  bool active = false;  // the trigger has been seen (or is empty)
  bool done = false;    // an end token was taken: every token is allowed
  // Before the trigger: the last output bytes since the last control token,
  // at most trigger.size() - 1 of them.
  std::string pending;
  gbnf::Matcher matcher;  // sees only the text after the trigger
};

struct GrammarTrack {
  struct Snap {
    std::uint64_t position = 0;  // entries of `tokens` when taken
    GrammarState state;
  };

  // Prepares for a step at sequence position `position`: starts afresh when
  // the grammar, the trigger or the position does not continue the track, and
  // snapshots the state in `at_begin`. A sampling without a grammar empties a
  // track that holds one.
  void begin(const Sampling& sampling, std::int32_t position);
  // Records a generated token and advances the state (a refused token is
  // recorded too; the state then stays where it was).
  void push(const GrammarVocab& vocab, std::int32_t token);
  // Snapshots the state when the track stands at `position`, else forgets the
  // checkpoint snapshot.
  void checkpoint(std::int32_t position);
  // Brings the state back to sequence position `position`, replaying from the
  // latest usable snapshot; outside the tracked range tracking is dropped.
  void rewind(const GrammarVocab& vocab, std::int32_t position);

  std::shared_ptr<const gbnf::Grammar> grammar;
  std::string trigger;
  std::int32_t base = 0;              // sequence length when tracking began
  std::vector<std::int32_t> tokens;   // pushed since `base`
  std::optional<GrammarState> state;  // present while a grammar is tracked
  std::optional<Snap> at_begin;       // taken by the latest `begin`
  std::optional<Snap> at_checkpoint;  // taken by the latest `checkpoint`
};

}  // namespace kelvo
