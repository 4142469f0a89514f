// gbnf_matcher.cpp: the stack operations of `gbnf::Grammar` and the matcher.
//
// Expansion invariant: `expand` works on one stack in place (push, descend,
// pop) and copies it only when it emits it, so every call leaves the stack as
// it found it. Counts: an unbounded repeat's count stops at its minimum (the
// states beyond it are alike), and bounded repeats whose count may already end
// are pruned by domination in `finish`, so stack sets stay small even for
// `"a"{0,1000}`. Cycles: only a repeat of an empty-matching rule can bring
// expansion back to a state without consuming input (left recursion is refused
// at compile time); the `Seen` set cuts those. It is armed for every grammar:
// an ambiguous one (`root ::= [a-z] root*`) reaches the same repeat stack from
// many stacks of one step, and expanding it once instead of once per arrival
// keeps a step's work near the size of its result (without it, n bytes of
// such text cost on the order of n^4). Work: a grammar may still be ambiguous
// enough that distinct stacks multiply with every code point (`root ::= "a"
// (root? root?)*`); the `Seen` of a call also counts its work and refuses the
// code point past kMaxExpandWork, so one step's time and memory stay bounded.
#include "engine/base/gbnf_matcher.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace kelvo::gbnf {

// --- Stack operations ------------------------------------------------------------

const Grammar::Class& Grammar::top_class(const Frame& frame) const {
  return classes[seqs[frame.seq][frame.pos].index];
}

bool Grammar::may_take(const StackSet& stacks, std::uint32_t lo, std::uint32_t hi) const {
  for (const Stack& s : stacks)
    if (!s.empty() && top_class(s.back()).intersects(lo, hi)) return true;
  return false;
}

bool Grammar::push_next(Stack& stack, std::uint32_t seq, std::uint32_t pos) const {
  if (pos == seqs[seq].size()) return false;
  stack.push_back(Frame{seq, pos, 0});
  return true;
}

void Grammar::enter(Stack& stack, std::uint32_t seq, StackSet& out, Seen& seen,
                    std::uint32_t depth) const {
  if (seqs[seq].empty()) {
    expand(stack, out, seen, depth);
    return;
  }
  stack.push_back(Frame{seq, 0, 0});
  expand(stack, out, seen, depth);
  stack.pop_back();
}

namespace {

// One pending step of an expansion. The expansion is the depth-first walk
//   expand(S):  class  -> emit S
//               rule   -> pop top; push continuation; enter each alternative;
//                         pop continuation; push top back
//               repeat -> pop top; push the frame after one more repetition;
//                         enter each alternative; pop it; when the repeat may
//                         end, expand with the frame after it; push top back
// run with an explicit list of these steps (last in, first out) instead of the
// call stack, so that its depth costs heap, not stack. Steps are queued in
// reverse so that they run in exactly the order of the recursive walk, which
// keeps the `Seen` guard's decisions and the output order the same.
struct Step {
  enum : std::uint8_t { kExpand, kPush, kPop } kind;
  std::uint32_t depth;  // kExpand: the recursion depth it stands for
  Frame frame;          // kPush
};

}  // namespace

void Grammar::expand(Stack& stack, StackSet& out, Seen& seen, std::uint32_t depth) const {
  std::vector<Step> work{Step{Step::kExpand, depth, {}}};
  // Queues `enter(alt)` at depth d: (push (alt, 0, 0), expand, pop) or, for an
  // empty alternative, a bare expand.
  auto queue_enter = [&](std::uint32_t alt, std::uint32_t d) {
    if (seqs[alt].empty()) {
      work.push_back(Step{Step::kExpand, d, {}});
      return;
    }
    work.push_back(Step{Step::kPop, 0, {}});
    work.push_back(Step{Step::kExpand, d, {}});
    work.push_back(Step{Step::kPush, 0, Frame{alt, 0, 0}});
  };
  auto queue_alternatives = [&](std::uint32_t rule, std::uint32_t d) {
    const auto& alts = rules[rule];
    for (auto it = alts.rbegin(); it != alts.rend(); ++it) queue_enter(*it, d);
  };
  // Work of the whole call: a step costs 1, a stack copied its frames.
  auto charge = [&](std::size_t n) {
    seen.work += n;
    if (seen.work > kMaxExpandWork) throw std::runtime_error(kMsgExpandWork);
  };

  while (!work.empty()) {
    const Step step = work.back();
    work.pop_back();
    if (step.kind == Step::kPush) {
      stack.push_back(step.frame);
      continue;
    }
    if (step.kind == Step::kPop) {
      stack.pop_back();
      continue;
    }
    if (step.depth > kMaxExpandDepth) throw std::runtime_error(kMsgExpandDepth);
    charge(1);
    if (stack.empty()) {
      out.emplace_back();
      continue;
    }
    const Frame top = stack.back();
    const std::vector<Elem>& seq = seqs[top.seq];
    const Elem& e = seq[top.pos];
    const bool has_next = top.pos + 1 < seq.size();
    const std::uint32_t d = step.depth + 1;

    if (e.kind == kClass) {
      charge(stack.size());
      out.push_back(stack);
    } else if (e.kind == kRule) {
      stack.pop_back();
      if (has_next) stack.push_back(Frame{top.seq, top.pos + 1, 0});
      work.push_back(Step{Step::kPush, 0, top});
      if (has_next) work.push_back(Step{Step::kPop, 0, {}});
      queue_alternatives(e.index, d);
    } else if (e.kind == kRepeat) {
      charge(stack.size());
      if (!seen.stacks.insert(stack).second) continue;
      stack.pop_back();
      work.push_back(Step{Step::kPush, 0, top});
      if (top.count >= e.min) {
        // The repeat may end here.
        if (has_next) {
          work.push_back(Step{Step::kPop, 0, {}});
          work.push_back(Step{Step::kExpand, d, {}});
          work.push_back(Step{Step::kPush, 0, Frame{top.seq, top.pos + 1, 0}});
        } else {
          work.push_back(Step{Step::kExpand, d, {}});
        }
      }
      if (top.count < e.max) {
        // One more repetition; after it the repeat is met again with count g,
        // unless this was the last one allowed.
        std::uint32_t g = top.count + 1;
        if (e.max == kUnbounded) g = std::min(g, e.min);
        bool pushed;
        if (g < e.max) {
          stack.push_back(Frame{top.seq, top.pos, g});
          pushed = true;
        } else {
          pushed = push_next(stack, top.seq, top.pos + 1);
        }
        if (pushed) work.push_back(Step{Step::kPop, 0, {}});
        queue_alternatives(e.index, d);
      }
    }
  }
}

StackSet Grammar::start() const {
  Stack stack;
  StackSet out;
  Seen seen;
  for (std::uint32_t alt : rules[root]) enter(stack, alt, out, seen);
  finish(out);
  return out;
}

StackSet Grammar::advance(const StackSet& stacks, std::uint32_t cp) const {
  StackSet out;
  Seen seen;
  for (const Stack& s : stacks) {
    if (s.empty() || !top_class(s.back()).contains(cp)) continue;
    Stack copy = s;
    Frame top = copy.back();
    copy.pop_back();
    push_next(copy, top.seq, top.pos + 1);
    expand(copy, out, seen);
  }
  finish(out);
  return out;
}

void Grammar::finish(StackSet& stacks) const {
  std::sort(stacks.begin(), stacks.end());
  stacks.erase(std::unique(stacks.begin(), stacks.end()), stacks.end());
  prune(stacks);
}

void Grammar::prune(StackSet& stacks) const {
  if (stacks.size() < 2) return;
  // A frame at a bounded repeat whose count may already end.
  auto may_end = [&](const Frame& f) {
    const Elem& e = seqs[f.seq][f.pos];
    return e.kind == kRepeat && e.max != kUnbounded && f.count >= e.min;
  };
  bool any = false;
  for (const Stack& s : stacks)
    for (const Frame& f : s)
      if (f.count != 0 && may_end(f)) any = true;
  if (!any) return;

  // Stacks equal but for such counts form one group; within it a stack is
  // dominated by one whose counts are all at most its own (fewer repetitions
  // done leaves at least the same futures open).
  std::vector<std::pair<Stack, std::size_t>> keyed;
  keyed.reserve(stacks.size());
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    Stack key = stacks[i];
    for (Frame& f : key)
      if (may_end(f)) f.count = kUnbounded;
    keyed.emplace_back(std::move(key), i);
  }
  std::sort(keyed.begin(), keyed.end());

  std::vector<char> dropped(stacks.size(), 0);
  auto dominates = [&](std::size_t a, std::size_t b) {  // a's counts all <= b's
    const Stack& x = stacks[a];
    const Stack& y = stacks[b];
    for (std::size_t k = 0; k < x.size(); ++k)
      if (x[k].count > y[k].count) return false;
    return true;
  };
  for (std::size_t begin = 0; begin < keyed.size();) {
    std::size_t end = begin + 1;
    while (end < keyed.size() && keyed[end].first == keyed[begin].first) ++end;
    for (std::size_t i = begin; i < end; ++i) {
      std::size_t member = keyed[i].second;
      for (std::size_t j = begin; j < end; ++j) {
        std::size_t other = keyed[j].second;
        if (j != i && !dropped[other] && dominates(other, member)) {
          dropped[member] = 1;
          break;
        }
      }
    }
    begin = end;
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    if (dropped[i]) continue;
    if (w != i) stacks[w] = std::move(stacks[i]);  // a self-move would empty it
    ++w;
  }
  stacks.resize(w);
}

// --- UTF-8 helpers ----------------------------------------------------------------

bool utf8_lead(std::uint8_t b, Partial& out) {
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    out = Partial{static_cast<std::uint32_t>(b & 0x1F), 1, lo, hi};
  } else if (b >= 0xE0 && b <= 0xEF) {
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    out = Partial{static_cast<std::uint32_t>(b & 0x0F), 2, lo, hi};
  } else if (b >= 0xF0 && b <= 0xF4) {
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    out = Partial{static_cast<std::uint32_t>(b & 0x07), 3, lo, hi};
  } else {
    return false;
  }
  return true;
}

void utf8_span(std::uint32_t cp, std::uint8_t need, std::uint8_t lo, std::uint8_t hi,
               std::uint32_t& low, std::uint32_t& high) {
  const unsigned s = 6u * (need - 1u);
  low = ((cp << 6) | (lo & 0x3Fu)) << s;
  high = (((cp << 6) | (hi & 0x3Fu)) << s) | ((1u << s) - 1u);
}

// --- Matcher ------------------------------------------------------------------------

Matcher::Matcher(std::shared_ptr<const Grammar> g) : grammar(std::move(g)) {
  assert(grammar);
  stacks = grammar->start();
}

bool Matcher::run(std::string_view text, StackSet& out, bool& changed, Partial& out_partial) const {
  changed = false;
  if (!grammar) return false;
  Partial p = partial;
  for (char ch : text) {
    const std::uint8_t b = static_cast<std::uint8_t>(ch);
    const StackSet& current = changed ? out : stacks;
    bool finished = false;  // a whole code point is in p.cp
    if (p.need > 0) {
      if (b < p.lo || b > p.hi) return false;
      p.cp = (p.cp << 6) | (b & 0x3Fu);
      if (p.need == 1) {
        finished = true;
      } else {
        --p.need;
        p.lo = 0x80;
        p.hi = 0xBF;
      }
    } else if (b < 0x80) {
      p.cp = b;
      finished = true;
    } else if (!utf8_lead(b, p)) {
      return false;
    }
    if (finished) {
      StackSet next = grammar->advance(current, p.cp);
      if (next.empty()) return false;
      out = std::move(next);
      changed = true;
      p = Partial{};
    } else {
      std::uint32_t low, high;
      utf8_span(p.cp, p.need, p.lo, p.hi, low, high);
      if (!grammar->may_take(current, low, high)) return false;
    }
  }
  out_partial = p;
  return true;
}

bool Matcher::accept(std::string_view text) {
  StackSet out;
  bool changed;
  Partial p;
  if (!run(text, out, changed, p)) return false;
  if (changed) stacks = std::move(out);
  partial = p;
  return true;
}

bool Matcher::accepts(std::string_view text) const {
  StackSet out;
  bool changed;
  Partial p;
  return run(text, out, changed, p);
}

bool Matcher::complete() const {
  if (partial.need > 0 || stacks.empty()) return false;
  // Canonical order puts the empty stack first.
  return stacks.front().empty();
}

bool Matcher::can_continue() const {
  if (partial.need > 0) return true;
  if (stacks.empty()) return false;
  return !stacks.back().empty();
}

}  // namespace kelvo::gbnf
