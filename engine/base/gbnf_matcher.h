// gbnf_matcher.h: byte-by-byte matching of text against a compiled grammar.
//
// A `Matcher` answers, for the text fed so far, whether it can still begin a
// sentence of the grammar (`accept` refuses what cannot), whether it is a whole
// sentence (`complete`), and whether anything may follow (`can_continue`):
//
//   gbnf::Matcher m(compile_grammar("root ::= \"a\"{2,3}\n", "root"));
//   m.accept("aa");        // true; complete() and can_continue() both true
//   m.accept("aa");        // false: "aaaa" is too long; m is unchanged
//
// State: a set of parse stacks (gbnf_grammar.h), advanced one code point at a
// time, plus the incomplete UTF-8 character at the end of the text (`Partial`),
// which is tested against the range of code points it can still become. Input
// is strict UTF-8; a byte that cannot start or continue a character is refused.
//
//   state                     complete()   can_continue()
//   character pending          false        true
//   no stacks (no grammar)     false        false
//   empty stack present        true         (a non-empty stack present)
//
// Errors: refusals are false results. The exceptions are std::runtime_error:
// an expansion deeper than kMaxExpandDepth (kMsgExpandDepth), which only text
// piling up that many empty-matching continuations can cause, and a code point
// whose step would work more than kMaxExpandWork (kMsgExpandWork), which only
// a grammar whose parses of the text multiply with its length can cause. The
// matcher is then left as it was before the call.
//
// Threads: a matcher is a value owned by one sequence; copies are independent
// (they share the immutable grammar).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/base/gbnf_grammar.h"

namespace kelvo::gbnf {

// An incomplete UTF-8 character. All zero: none pending.
struct Partial {
  std::uint32_t cp = 0;   // code-point bits gathered so far (top bit: see token_trie.cpp)
  std::uint8_t need = 0;  // continuation bytes still expected
  std::uint8_t lo = 0;    // inclusive range of the next byte
  std::uint8_t hi = 0;
  friend bool operator==(const Partial&, const Partial&) = default;
};

// Starts a character at lead byte `b` (0x80 and above): sets the payload bits,
// the continuation count and the next byte's range. False for bytes that
// cannot begin a character (0x80-0xC1, 0xF5-0xFF).
bool utf8_lead(std::uint8_t b, Partial& out);

// The inclusive code-point range an incomplete character (cp, need, lo, hi)
// can still become.
void utf8_span(std::uint32_t cp, std::uint8_t need, std::uint8_t lo, std::uint8_t hi,
               std::uint32_t& low, std::uint32_t& high);

class Matcher {
 public:
  // No grammar: refuses every text.
  Matcher() = default;
  // REQUIRES: `g` is not empty. Starts at `g->start()`.
  explicit Matcher(std::shared_ptr<const Grammar> g);

  // Consumes all of `text` when the grammar allows it; otherwise changes
  // nothing and returns false.
  bool accept(std::string_view text);
  // Whether `accept(text)` would succeed; changes nothing.
  bool accepts(std::string_view text) const;
  // The text so far is a whole sentence.
  bool complete() const;
  // Some further text is allowed.
  bool can_continue() const;

  // The worker of `accept` and `accepts`: on true, `out_partial` is the new
  // pending character and, when `changed` is set, `out` the new stack set.
  bool run(std::string_view text, StackSet& out, bool& changed, Partial& out_partial) const;

  std::shared_ptr<const Grammar> grammar;
  StackSet stacks;
  Partial partial;
};

}  // namespace kelvo::gbnf
