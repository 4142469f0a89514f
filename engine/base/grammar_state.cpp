// grammar_state.cpp: the vocabulary view, per-sequence grammar state and its
// tracking through checkpoints and rollbacks.
//
// Track invariants (between calls):
//   - `tokens` are exactly the sequence's tokens after `base`; the track
//     stands at position base + tokens.size().
//   - `state` is the state after feeding `tokens` to a fresh
//     GrammarState(grammar, trigger).
//   - each snapshot's `state` is the state after its first `position` tokens.
// A rollback therefore replays from the later of the two snapshots at or
// before the target, or from scratch.
#include "engine/base/grammar_state.h"

#include <algorithm>

#include "engine/base/engine.h"
#include "engine/base/tokenizer.h"

namespace kelvo {
namespace {

// Only ids known to both tokenizer and model get bytes. With 10 tokenizer ids and a model size of
// 12, ids 10 and 11 keep an empty piece, as do control tokens.
std::vector<std::string> vocab_pieces(const Tokenizer& tok, std::int32_t size,
                                      const std::vector<std::uint8_t>& is_control) {
  std::vector<std::string> pieces(static_cast<std::size_t>(std::max(size, 0)));
  const std::int32_t known = std::min(tok.vocab_size(), size);
  for (std::int32_t id = 0; id < known; ++id)
    if (!is_control[id]) pieces[id] = tok.token_bytes(id);
  return pieces;
}

}  // namespace

// --- GrammarVocab -----------------------------------------------------------------

GrammarVocab::GrammarVocab(const Tokenizer& tokenizer, const ModelInfo& model)
    : size(model.vocab_size) {
  // The order of the steps matters: `pieces` reads the finished `is_control`, and the trie is
  // built from the finished `pieces`. A negative model size gives empty tables.
  const std::size_t n = static_cast<std::size_t>(std::max(size, 0));
  auto in_range = [&](std::int32_t id) { return id >= 0 && id < size; };
  is_control.assign(n, 0);
  for (std::int32_t id = 0; id < size; ++id) is_control[id] = tokenizer.is_control(id) ? 1 : 0;
  // End tokens count as control even when the tokenizer gives them text, so their pieces stay
  // empty and the grammar cannot take them as ordinary output.
  for (std::int32_t id : model.end_tokens)
    if (in_range(id)) is_control[id] = 1;
  pieces = vocab_pieces(tokenizer, size, is_control);
  is_end.assign(n, 0);
  for (std::int32_t id : model.end_tokens) {
    // Model end tokens {7, 7, 50, -1} with size 12 leave `end_ids` as {7}.
    if (!in_range(id) || is_end[id]) continue;
    is_end[id] = 1;
    end_ids.push_back(id);
  }
  trie = gbnf::TokenTrie(pieces);
}

// --- GrammarState -----------------------------------------------------------------

GrammarState::GrammarState(std::shared_ptr<const gbnf::Grammar> grammar,
                           std::string_view trigger_text)
    : trigger(trigger_text), active(trigger_text.empty()), matcher(std::move(grammar)) {}

bool GrammarState::triggers(std::string_view piece, std::string* rest) const {
  if (trigger.empty()) {  // never asked: an empty trigger starts active
    if (rest) rest->assign(piece);
    return true;
  }
  // Cheap filter first: the trigger can only complete inside this piece.
  if (piece.find(trigger.back()) == std::string_view::npos) return false;
  // `pending` is shorter than the trigger, so a match must end inside `piece`. With trigger
  // "<tool>", pending "<to" and piece "ol>{", the match is at 0 and `rest` starts at byte 6: "{".
  std::string text = pending;
  text.append(piece);
  const std::size_t at = text.find(trigger);
  if (at == std::string::npos) return false;
  if (rest) rest->assign(text, at + trigger.size());
  return true;
}

bool GrammarState::accepts(const GrammarVocab& vocab, std::int32_t token) const {
  // Tested before the range check, so a finished state accepts even ids outside the vocabulary.
  if (done) return true;
  if (token < 0 || token >= vocab.size) return false;
  const std::string& piece = vocab.pieces[token];
  if (!active) {
    if (vocab.is_control[token]) return true;
    std::string rest;
    // One token may both complete the trigger and begin the constrained text; it is refused if the
    // bytes after the trigger already break the grammar.
    if (triggers(piece, &rest)) return matcher.accepts(rest);
    return true;  // free text before the trigger
  }
  // Must come before the control test: end tokens are marked as control too and would otherwise be
  // refused even when the grammar is complete.
  if (vocab.is_end[token]) return matcher.complete();
  if (vocab.is_control[token] || piece.empty()) return false;
  return matcher.accepts(piece);
}

bool GrammarState::advance(const GrammarVocab& vocab, std::int32_t token) {
  // Returning here also keeps an out-of-range id, which `accepts` allows once done, from indexing
  // the tables below.
  if (done) return true;
  // All checking happens here, before any field changes, so the results of the `matcher.accept`
  // calls below need no test.
  if (!accepts(vocab, token)) return false;
  if (vocab.is_end[token]) {
    done = true;
    return true;
  }
  const std::string& piece = vocab.pieces[token];
  if (active) {
    matcher.accept(piece);
  } else if (vocab.is_control[token]) {
    // A control token breaks the text, so a trigger cannot span it.
    pending.clear();
  } else {
    std::string rest;
    if (triggers(piece, &rest)) {
      active = true;
      pending.clear();
      matcher.accept(rest);
    } else {
      pending.append(piece);
      // The trigger is not empty here, since an empty one starts active, so the subtraction cannot
      // wrap. For "<tool>" five bytes are kept: "<toxxx" becomes "toxxx".
      const std::size_t keep = trigger.size() - 1;
      if (pending.size() > keep) pending.erase(0, pending.size() - keep);
    }
  }
  return true;
}

void GrammarState::allowed(const GrammarVocab& vocab, std::vector<std::int32_t>& out) const {
  if (!active || done) {
    for (std::int32_t id = 0; id < vocab.size; ++id)
      if (accepts(vocab, id)) out.push_back(id);
    return;
  }
  if (matcher.can_continue()) vocab.trie.allowed(matcher, out);
  // End tokens have empty pieces and so are added from `end_ids` instead of coming from the trie.
  if (matcher.complete()) out.insert(out.end(), vocab.end_ids.begin(), vocab.end_ids.end());
}

// --- GrammarTrack -----------------------------------------------------------------

void GrammarTrack::begin(const Sampling& sampling, std::int32_t position) {
  if (!sampling.grammar) {
    if (grammar) *this = GrammarTrack{};
    return;
  }
  const std::int64_t at = std::int64_t{base} + static_cast<std::int64_t>(tokens.size());
  // Grammars are compared by pointer: the same text compiled twice starts a new track. A missing
  // `state`, as after a rewind out of range, does too.
  if (!state || sampling.grammar.get() != grammar.get() || sampling.trigger != trigger ||
      position != at) {
    grammar = sampling.grammar;
    trigger = sampling.trigger;
    base = position;
    tokens.clear();
    state.emplace(grammar, trigger);
    // Snapshot positions count from `base`, so an old one means nothing after a restart.
    at_checkpoint.reset();
  }
  at_begin = Snap{tokens.size(), *state};
}

void GrammarTrack::push(const GrammarVocab& vocab, std::int32_t token) {
  if (!state) return;
  state->advance(vocab, token);
  // Recorded even when refused, so `tokens` keeps pace with the sequence; a replay refuses the
  // token again at the same place.
  tokens.push_back(token);
}

void GrammarTrack::checkpoint(std::int32_t position) {
  if (state &&
      std::int64_t{position} == std::int64_t{base} + static_cast<std::int64_t>(tokens.size())) {
    at_checkpoint = Snap{tokens.size(), *state};
  } else {
    at_checkpoint.reset();
  }
}

void GrammarTrack::rewind(const GrammarVocab& vocab, std::int32_t position) {
  if (!state) return;
  const std::int64_t at = std::int64_t{base} + static_cast<std::int64_t>(tokens.size());
  if (position == at) return;
  if (position < base || position > at) {
    // `grammar`, `trigger` and `base` stay; the empty `state` is what makes the next `begin` start
    // afresh.
    state.reset();
    tokens.clear();
    at_begin.reset();
    at_checkpoint.reset();
    return;
  }
  const std::uint64_t n = static_cast<std::uint64_t>(position - base);
  // A snapshot past the cut includes tokens that are being dropped. One exactly at the cut stays
  // usable.
  if (at_begin && at_begin->position > n) at_begin.reset();
  if (at_checkpoint && at_checkpoint->position > n) at_checkpoint.reset();

  // Replay from the later snapshot (on a tie the begin snapshot), or afresh.
  const Snap* from = nullptr;
  if (at_begin && at_checkpoint) {
    from = at_checkpoint->position > at_begin->position ? &*at_checkpoint : &*at_begin;
  } else if (at_begin) {
    from = &*at_begin;
  } else if (at_checkpoint) {
    from = &*at_checkpoint;
  }
  // A copy, so the snapshot itself remains for later rewinds.
  GrammarState replay = from ? from->state : GrammarState(grammar, trigger);
  // With base 10, a checkpoint after 3 tokens and a rewind to 14, n is 4 and only tokens[3] is
  // replayed.
  for (std::uint64_t i = from ? from->position : 0; i < n; ++i) replay.advance(vocab, tokens[i]);
  // Assigned only after the whole replay, so an exception from the matcher leaves the old `state`
  // and `tokens` in place.
  state = std::move(replay);
  tokens.resize(n);
}

}  // namespace kelvo
