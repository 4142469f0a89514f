// copy_constraint.h: keeping a critic's "Find:" passage an exact copy of the
// document.
//
// While a critic writes the passage it wants to change, only tokens that
// continue the document at a still-possible starting point may be drawn:
//
//   CopyVocab vocab(tokenizer);                 // once per model
//   CopyShared shared(vocab, document, newline);  // once per critique run
//   CopyField field(document);                  // one per critic
//   field.start_line(shared.word_starts);       // "Find:" was written
//   TokenIdList next = continuations(shared, field);  // the stream's allowed ids
//   field.type(tokenizer.token_bytes(t));       // after each token but the newline
//   ... the newline:  field.passage(), field.position()
//   field.used.push_back({pos, pos + n});        // the edit was accepted
//
// Rules (byte offsets into the document):
//  - A passage begins at a word start: a byte that is not ASCII white space
//    nor a UTF-8 continuation byte, at offset 0 or after white space, one of
//    * / [ " ' ( _ `, a dash or punctuation character U+2010..U+2026, or
//    « ». Starts at a letter, digit or other non-ASCII character are
//    preferred: when there is one, only those are offered.
//  - It never includes a line break of the document (nor the carriage return
//    before one) and ends within 280 bytes of its start, or just after the
//    first ".", "!" or "?" between bytes 280 and 400.
//  - It never runs into a span in `used` (this critic's accepted edits) and
//    never starts inside one.
//  - Its first token may carry one leading space; after that, only document
//    bytes follow. The newline token ends it once more than 2 bytes are typed
//    and some candidate ends on a word boundary (`can_end_at`), or when no
//    continuation exists at all.
//
// A token is offered when its bytes equal the next 1..48 document bytes at a
// surviving candidate. `CopyVocab` finds those tokens by walking a byte trie
// of the vocabulary along the document, so the cost per candidate is the
// length of its longest matching token, not the vocabulary's size.
//
// Threads: `CopyVocab` is immutable once built; `CopyShared` and `CopyField`
// belong to one critique run on the main thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/engine.h"
#include "engine/base/token_trie.h"

namespace kelvo {
class Tokenizer;
}

namespace kelvo::runtime {

// Most document bytes one offered token may cover.
inline constexpr std::size_t kCopyTokenBytes = 48;
// A passage ends within this many bytes of its start ...
inline constexpr std::size_t kCopySoftLength = 280;
// ... or just after a sentence mark found before this many.
inline constexpr std::size_t kCopyHardLength = 400;

// The vocabulary's byte strings as a trie with a child index per node.
// Control and special tokens are left out: a passage never holds one.
class CopyVocab {
 public:
  explicit CopyVocab(const Tokenizer& tokenizer);

  // Calls emit(id) for every token whose bytes are exactly text[0, j), for
  // j = 1 .. min(|text|, most), shorter strings first.
  template <class Emit>
  void prefixes(std::string_view text, std::size_t most, Emit&& emit) const {
    walk(root(), text, std::min(text.size(), most), emit);
  }
  // The same for the text " " + text[0, j), j = 0 .. min(|text|, most - 1):
  // a space alone and every token of a space followed by the text.
  template <class Emit>
  void spaced_prefixes(std::string_view text, std::size_t most, Emit&& emit) const {
    if (space_ == kNone || most == 0) return;
    emit_at(space_, emit);
    walk(space_, text, std::min(text.size(), most - 1), emit);
  }

  std::int32_t vocab_size() const { return vocab_size_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  std::uint32_t root() const { return static_cast<std::uint32_t>(trie_.bytes.size()); }
  // The child of `node` along byte `b`, or kNone.
  std::uint32_t child(std::uint32_t node, std::uint8_t b) const {
    const std::int32_t dense = dense_of_[node];
    if (dense >= 0) return dense_[std::size_t(dense) * 256 + b];
    const std::uint32_t end = child_begin_[node + 1];
    for (std::uint32_t k = child_begin_[node]; k < end; ++k) {  // few children: a scan
      if (child_byte_[k] == b) return child_[k];
      if (child_byte_[k] > b) break;
    }
    return kNone;
  }
  template <class Emit>
  void emit_at(std::uint32_t node, Emit& emit) const {
    for (std::uint32_t k = trie_.first[node]; k < trie_.first[node + 1]; ++k) emit(trie_.tokens[k]);
  }
  // From `node`, follows text[0, n) while the trie has the bytes, emitting
  // the tokens that end at each node reached.
  template <class Emit>
  void walk(std::uint32_t node, std::string_view text, std::size_t n, Emit& emit) const {
    for (std::size_t j = 0; j < n; ++j) {
      node = child(node, static_cast<std::uint8_t>(text[j]));
      if (node == kNone) return;
      emit_at(node, emit);
    }
  }

  gbnf::TokenTrie trie_;
  // Children of node i (the root is node `root()`) are
  // child_[child_begin_[i] .. child_begin_[i + 1]), bytes ascending.
  std::vector<std::uint32_t> child_begin_;
  std::vector<std::uint32_t> child_;
  std::vector<std::uint8_t> child_byte_;  // the edge byte of each child_ entry
  // Nodes with many children (the root, a space ...) look children up in a
  // table of 256 entries instead: dense_[dense_of_[i] * 256 + byte].
  std::vector<std::int32_t> dense_of_;  // -1: scan child_
  std::vector<std::uint32_t> dense_;
  std::uint32_t space_ = kNone;  // the node of " "
  std::int32_t vocab_size_ = 0;
};

// The ascending offsets where a passage of `document` may begin (rules
// above): the preferred word starts when there is one, else all of them.
std::vector<std::uint32_t> word_starts(std::string_view document);

// The copy state of one critic's Find line.
struct CopyField {
  explicit CopyField(std::string_view doc) : document(doc) {}

  // Whether a copied passage may end at offset `end`: at either end of the
  // document, never inside a UTF-8 character, else at a dash or punctuation
  // character U+2010..U+2026 (before or after it) or next to an ASCII byte
  // that is not a letter or digit.
  bool can_end_at(std::size_t end) const;

  // A new Find line: nothing typed, every word start outside `used` a
  // candidate.
  void start_line(const std::vector<std::uint32_t>& word_starts);
  // One token (not the newline) was written: candidates narrow to those whose
  // document text equals the typed text without its leading spaces.
  void type(std::string_view bytes);
  // The typed passage without its leading spaces.
  std::string passage() const;
  // The offset of the passage: the first candidate where it may end, else
  // the first candidate, else 0.
  std::uint32_t position() const;

  std::string_view document;           // the request's document; outlives the field
  std::vector<std::uint32_t> starts;   // surviving candidate offsets, ascending
  std::string typed;                   // bytes of the Find line so far
  std::vector<std::pair<std::uint32_t, std::uint32_t>> used;  // [begin, end) of accepted edits
};

// What every critic of one critique run shares: the document's word starts,
// the newline token and the two start-of-line caches (nothing typed, or one
// space typed), valid for fields without `used` spans.
struct CopyShared {
  CopyShared(const CopyVocab& vocab_in, std::string_view document, std::int32_t newline_in);

  const CopyVocab& vocab;
  std::vector<std::uint32_t> word_starts;
  std::int32_t newline = -1;
  TokenIdList cache_empty;  // null until computed
  TokenIdList cache_space;
  // Marks of tokens already collected by the current call: `mark[id] ==
  // epoch`.
  std::vector<std::uint32_t> mark;
  std::uint32_t epoch = 0;
};

// The sorted ids the critic may write next on its Find line: the tokens that
// continue the document at a surviving candidate, and the newline token where
// the passage may end or when nothing else can follow.
TokenIdList continuations(CopyShared& shared, const CopyField& field);

}  // namespace kelvo::runtime
