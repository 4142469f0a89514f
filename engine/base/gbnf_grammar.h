// gbnf_grammar.h: GBNF grammars: the language, the compiled form, the parser.
//
// A grammar written in GBNF (a BNF dialect with character classes and
// repetition) constrains what a sequence may generate. `compile_grammar` turns
// the text into an immutable `gbnf::Grammar`, shared by reference count:
//
//   std::shared_ptr<const gbnf::Grammar> g =
//       compile_grammar("root ::= \"yes\" | \"no\"\n", "root");
//   gbnf::Matcher m(g);                 // engine/base/gbnf_matcher.h
//   m.accept("ye");                     // true: a prefix of a sentence
//
// The language, as accepted:
//   - Whitespace is space, tab, line feed, carriage return; `#` starts a comment
//     running to the next line break (not included) or the end of the text.
//   - A rule is `name ::= alternatives`; names are runs of ASCII letters,
//     digits, `_` and `-` (a name may start with a digit or `-`). Between the
//     name and `::=` no line break may stand.
//   - Alternatives are sequences separated by `|`; a line break after `|`
//     continues the rule, any other line break at the top level ends it.
//   - Atoms: a rule name, "literal", [class], [^negated class], `.` (any code
//     point), ( alternatives ) in which line breaks may stand anywhere.
//   - Operators after an atom: `*` `+` `?` `{n}` `{n,}` `{n,m}`; they stack
//     (`x*?` is `(x*)?`). Numbers have 1 to 9 digits.
//   - Escapes in literals and classes: \" \[ \\ \] \n \r \t \xHH \uHHHH
//     \UHHHHHHHH; every other byte is strict UTF-8.
//
// Compiled form: `rules` lists per rule the indices of its alternatives in
// `seqs`; a sequence is a list of `Elem` (a class, a rule, or a repeat of a
// rule). The code points are cut into intervals (`bounds`) inside which every
// class either holds all code points or none, so the byte automaton of
// token_trie.h treats one interval as one symbol.
//
// Errors: every failure of `compile_grammar` is a std::invalid_argument whose
// message is one of the texts in gbnf_grammar.cpp (`kMsg...`), syntax errors
// followed by the position: "at byte 12: " and the next (up to 24) characters
// of the text in double quotes. Syntax errors come in text order, then the
// root check, the undefined-rule check, left recursion, and the expansion
// limit (one trial expansion of the start).
//
// Nesting limits: nothing here recurses without bound. Groups nest at most
// kMaxGroupDepth deep in the text, a chain of rules that begin one another at
// most kMaxRuleChain rules long, and one stack expansion of the matcher at most
// kMaxExpandDepth levels deep, one step of it at most kMaxExpandWork of work
// (see gbnf_matcher.h); beyond a limit the grammar (or, for the expansion,
// the text being matched) is refused with a message.
// The left-recursion search and the expansion keep their paths on the heap.
//
// Threads: a compiled grammar is immutable and may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvo::gbnf {

// `Elem::max` of a repeat without an upper bound.
inline constexpr std::uint32_t kUnbounded = 0xFFFFFFFF;
// The largest code point; classes and `.` never reach beyond it.
inline constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;

// Deepest nesting of parentheses the parser reads.
inline constexpr std::uint32_t kMaxGroupDepth = 256;
// Most rules on one chain of left corners (a rule whose alternative begins
// with a rule that begins with a rule ...). Group nesting at the front of a
// sequence makes such a chain too, so this is a little above kMaxGroupDepth.
inline constexpr std::uint32_t kMaxRuleChain = 300;
// Deepest descent of one stack expansion (`Grammar::expand`), counted in
// nested rule entries and repeat steps taken without consuming input. The
// expansion keeps its pending steps on the heap, so this bounds the work of
// one expansion rather than the call stack. Ordinary grammars stay far below
// it; it is reached by text that piles up many empty-matching continuations,
// by a bounded repeat of an empty-matching rule with a large count, or by
// thousands of optional elements in a row.
inline constexpr std::uint32_t kMaxExpandDepth = 10000;
// Most work of one `start` or `advance` call, counted in expansion steps plus
// the frames of every stack copied (emitted, or remembered by the cycle
// guard). It bounds the time and memory of one code point where the depth
// limit does not: in a grammar ambiguous enough, stacks that differ in how the
// text so far nests multiply with every code point (`root ::= "a" (root?
// root?)*` doubles them). Ordinary grammars stay far below it.
inline constexpr std::uint64_t kMaxExpandWork = 1000000;

// One parse frame: the element `pos` of sequence `seq`; `count` is the number
// of repetitions completed when the element is a repeat, else 0. A frame never
// points past the end of its sequence.
struct Frame {
  std::uint32_t seq = 0;
  std::uint32_t pos = 0;
  std::uint32_t count = 0;
  friend auto operator<=>(const Frame&, const Frame&) = default;
};

// A parse stack: the last frame is the top. After expansion the top of every
// non-empty stack stands at a class element (what the stack takes next); the
// frames below are where to go on when the sequence above is finished. The
// empty stack means the whole root rule has been matched.
using Stack = std::vector<Frame>;
// Stacks in canonical form (`Grammar::finish`): sorted, unique, undominated.
using StackSet = std::vector<Stack>;

class Grammar {
 public:
  enum : std::uint8_t { kClass = 0, kRule = 1, kRepeat = 2 };

  struct Elem {
    std::uint8_t kind = kClass;
    std::uint32_t index = 0;  // kClass: into `classes`; kRule, kRepeat: into `rules`
    std::uint32_t min = 1;    // kRepeat: least repetitions (0 for a nullable rule); 1 otherwise
    std::uint32_t max = 1;    // kRepeat: most repetitions (kUnbounded); 1 otherwise
  };

  // Inclusive code-point intervals, sorted, disjoint and never adjacent (the
  // next low is at least the previous high + 2). Empty: matches nothing.
  struct Class {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    bool contains(std::uint32_t cp) const;
    bool intersects(std::uint32_t lo, std::uint32_t hi) const;
  };

  // Guard of one `start` or `advance` call: the repeat stacks expanded (cuts
  // cycles) and the work done so far (held to kMaxExpandWork).
  struct Seen {
    std::set<Stack> stacks;
    std::uint64_t work = 0;
  };

  std::vector<std::vector<std::uint32_t>> rules;  // per rule, its alternatives (into `seqs`)
  std::vector<std::vector<Elem>> seqs;            // every sequence, shared by index
  std::vector<Class> classes;                     // one per class written
  std::uint32_t root = 0;                         // index of the root rule
  // Starts of the code-point intervals, ascending, always holding 0: {0}, the
  // low of every class interval, and high + 1 of every interval whose high is
  // at most 0x10FFFE.
  std::vector<std::uint32_t> bounds;
  // Some repeat repeats a rule that matches the empty text (so expansion can
  // meet a state again without consuming input; the `Seen` guard of `expand`
  // cuts that cycle).
  bool nullable_repeat = false;

  // Parses `text` with `root_name` as the root rule. Throws
  // std::invalid_argument with the message of the first failure.
  static std::shared_ptr<const Grammar> parse(std::string_view text, std::string_view root_name);

  // Nullability, `nullable_repeat` (and min 0 for the repeats it finds), and
  // the refusal of left recursion (and of over-long left-corner chains).
  // Called once, by `Parser::run`.
  void check();

  // Index of the interval holding `cp` (the last bound at most `cp`).
  std::uint32_t interval_of(std::uint32_t cp) const;

  // --- Stack operations (gbnf_matcher.cpp); all read only the grammar. ---
  // Each may throw std::runtime_error (kMsgExpandDepth) when one expansion
  // descends deeper than kMaxExpandDepth, or (kMsgExpandWork) when one call
  // would work more than kMaxExpandWork; outputs are then unspecified.

  // The stacks that take the first code point of a sentence, plus the empty
  // stack when the root matches the empty text.
  StackSet start() const;
  // The stacks after taking `cp`; empty when no stack takes it.
  StackSet advance(const StackSet& stacks, std::uint32_t cp) const;
  // Expands `stack` in place (restored on return) into `out`.
  void expand(Stack& stack, StackSet& out, Seen& seen, std::uint32_t depth = 0) const;
  // Canonical form: sort, drop duplicates, `prune`.
  void finish(StackSet& stacks) const;
  // Drops stacks dominated by another that differs only in having done fewer
  // repetitions of bounded repeats that may already end.
  void prune(StackSet& stacks) const;
  const Class& top_class(const Frame& frame) const;
  // Some non-empty stack's top class intersects lo..hi.
  bool may_take(const StackSet& stacks, std::uint32_t lo, std::uint32_t hi) const;
  // One alternative: an empty sequence expands `stack` as it is; otherwise
  // (seq, 0, 0) is pushed, the stack expanded, and the frame popped.
  void enter(Stack& stack, std::uint32_t seq, StackSet& out, Seen& seen,
             std::uint32_t depth = 0) const;
  // Pushes (seq, pos, 0) unless `pos` is the end of the sequence.
  bool push_next(Stack& stack, std::uint32_t seq, std::uint32_t pos) const;
};

// The message of an expansion deeper than kMaxExpandDepth.
extern const char* const kMsgExpandDepth;
// The message of a `start` or `advance` working more than kMaxExpandWork.
extern const char* const kMsgExpandWork;

// One parse of one grammar text; discarded afterwards.
class Parser {
 public:
  explicit Parser(std::string_view text);

  // Parses the whole text, resolves the root, checks every rule is defined,
  // builds the grammar with its `bounds` and runs `Grammar::check`.
  std::shared_ptr<const Grammar> run(std::string_view root_name);

  // Parser steps; each reads from the current position and advances it.
  void grammar();
  std::string_view name();
  std::vector<std::uint32_t> alternates(bool in_group);
  std::uint32_t sequence(bool in_group);
  std::uint32_t character();
  // Normalises the items of one class (drops reversed ranges, sorts, merges,
  // complements for `[^`), appends it to the class table, returns its index.
  std::uint32_t cls(std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals, bool negate);
  // Wraps the elements from `atom_start` on into one repeat element.
  void repeat(std::vector<Grammar::Elem>& elems, std::optional<std::size_t> atom_start,
              std::uint32_t min, std::uint32_t max);
  std::uint32_t integer();
  // The text at the current position begins with `s`; does not move.
  bool at(std::string_view s) const;

 private:
  [[noreturn]] void fail(const char* message) const;     // message only
  [[noreturn]] void fail_at(const char* message) const;  // message + position
  void skip_space(bool newlines);                // spaces, tabs, comments; line breaks when asked
  std::uint32_t rule_of(std::string_view name);  // index, created undefined when new
  std::uint32_t define(std::vector<std::uint32_t> alternatives);  // a new anonymous rule
  std::uint32_t add_seq(std::vector<Grammar::Elem> elems);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t group_depth_ = 0;
  std::unordered_map<std::string, std::uint32_t> names_;
  std::vector<std::string> rule_names_;  // per rule; empty for anonymous rules
  std::vector<std::optional<std::vector<std::uint32_t>>> rules_;
  std::vector<std::vector<Grammar::Elem>> seqs_;
  std::vector<Grammar::Class> classes_;
};

}  // namespace kelvo::gbnf

namespace kelvo {

// Compiles grammar text with `root` as the root rule; what `Grammar::parse`
// returns. Throws std::invalid_argument with the message of the first failure.
std::shared_ptr<const gbnf::Grammar> compile_grammar(std::string_view text, std::string_view root);

}  // namespace kelvo
