// token_trie.cpp: the preorder token trie and the lazy byte automaton.
//
// The automaton (`Dfa`, one per walk) has nodes that are interned pairs of a
// stack set and a pending UTF-8 character (`NodeKey`). Its transitions are
// computed on first use and cached per (node, byte); completions of a code
// point are cached per (set, code-point interval), since every code point of
// one interval behaves alike for every class. A pending character whose every
// completion falls into one interval switches to interval mode: the top bit of
// `cp` is set and its low 31 bits hold the interval index, so all byte paths
// of such a character share one automaton path.
//
// Transition of node (set, cp, need, lo, hi) on byte b:
//   need > 0, b outside lo..hi           dead
//   need > 0, interval mode              need 1: complete(set, interval);
//                                        else (set, cp, need-1, 80, BF)
//   need > 0, bits mode                  cp' = cp<<6 | b&3F; need 1:
//                                        complete(set, interval_of(cp'));
//                                        else range test (cp', need-1, 80, BF)
//   need 0, b < 80                       complete(set, interval_of(b))
//   need 0, lead byte                    range test (payload, need, lo, hi)
//   need 0, other byte                   dead
// Range test: dead unless some stack's top class meets the code points the
// character can still become; those in one interval give interval mode.
//
// Text subtrees: inside a string of a grammar, nearly the whole vocabulary is
// allowed, and walking it node by node would cost a step per node. A node of
// the automaton *loops on text* when it has no pending character, every byte
// of `kTextAscii` leads back to it, and so does every code point from 0x80 up
// (each interval from the one holding 0x80 on completes back to it). From such
// a node every string made of those bytes and of well-formed UTF-8 sequences
// (the last one possibly cut short: its range test passes, since every code
// point it can become is taken) is accepted. The trie marks a node `plain`
// when every string of its subtree, from its own byte on, is of that form; a
// plain trie node entered from a looping automaton node has its whole subtree
// allowed, and the walk emits the subtree's tokens without stepping.
#include "engine/base/token_trie.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace kelvo::gbnf {
namespace {

constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
constexpr std::uint32_t kDead = 0xFFFFFFFE;
constexpr std::uint32_t kIntervalMode = 0x80000000;

// The ASCII bytes of text: 0x20..0x7F but the double quote and the backslash
// (the bytes a quoted string of nearly every grammar treats specially), most
// frequent first so that a node that does not loop is found out early.
constexpr std::string_view kTextAscii =
    " etaoinsrhldcumfpgwybvkxjqzETAOINSRHLDCUMFPGWYBVKXJQZ0123456789"
    ".,:;!?'-_()[]{}<>/|@#$%^&*+=~`\x7F";

bool is_text_ascii(std::uint8_t b) { return b >= 0x20 && b <= 0x7F && b != '"' && b != '\\'; }

// Per position j of `t`: whether t[j..] is text (see the header comment).
// q[t.size()] is true; a continuation byte never starts text.
void plain_text(std::string_view t, std::vector<std::uint8_t>& q) {
  q.assign(t.size() + 1, 0);
  q[t.size()] = 1;
  for (std::size_t j = t.size(); j-- > 0;) {
    const std::uint8_t c = static_cast<std::uint8_t>(t[j]);
    if (c < 0x80) {
      q[j] = is_text_ascii(c) && q[j + 1];
      continue;
    }
    Partial p;
    if (!utf8_lead(c, p)) continue;
    std::size_t k = j + 1;
    bool ok = true;
    for (std::uint8_t lo = p.lo, hi = p.hi, left = p.need; left > 0 && k < t.size(); --left, ++k) {
      const std::uint8_t b = static_cast<std::uint8_t>(t[k]);
      if (b < lo || b > hi) {
        ok = false;
        break;
      }
      lo = 0x80;
      hi = 0xBF;
    }
    q[j] = ok && q[k];
  }
}

struct NodeKey {
  std::uint32_t set = 0;
  std::uint32_t cp = 0;
  std::uint8_t need = 0;
  std::uint8_t lo = 0;
  std::uint8_t hi = 0;
  friend bool operator==(const NodeKey&, const NodeKey&) = default;
};

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

struct NodeKeyHash {
  std::size_t operator()(const NodeKey& k) const {
    std::uint64_t h = mix(k.set, k.cp);
    h = mix(h, (std::uint64_t{k.need} << 16) | (std::uint64_t{k.lo} << 8) | k.hi);
    return static_cast<std::size_t>(h);
  }
};

struct StackSetHash {
  std::size_t operator()(const StackSet& set) const {
    std::uint64_t h = set.size();
    for (const Stack& s : set) {
      h = mix(h, s.size());
      for (const Frame& f : s)
        h = mix(h, (std::uint64_t{f.seq} << 32) ^ (std::uint64_t{f.pos} << 16) ^ f.count);
    }
    return static_cast<std::size_t>(h);
  }
};

class Dfa {
 public:
  explicit Dfa(const Grammar& g)
      : grammar_(g), intervals_(static_cast<std::uint32_t>(g.bounds.size())) {
    // `bounds` is sorted and starts at 0: one pass instead of 128 searches.
    std::uint32_t k = 0;
    for (std::uint32_t b = 0; b < 0x80; ++b) {
      while (k + 1 < intervals_ && g.bounds[k + 1] <= b) ++k;
      ascii_interval_[b] = k;
    }
  }

  std::uint32_t set(StackSet stacks) {
    auto [it, fresh] =
        set_index_.try_emplace(std::move(stacks), static_cast<std::uint32_t>(sets_.size()));
    if (fresh) {
      sets_.push_back(&it->first);
      completions_.resize(completions_.size() + intervals_, kUnknown);
      by_stacks_.emplace_back();
    }
    return it->second;
  }

  std::uint32_t node(std::uint32_t set_id, const Partial& p) {
    NodeKey key{set_id, p.cp, p.need, p.lo, p.hi};
    auto [it, fresh] = node_index_.try_emplace(key, static_cast<std::uint32_t>(nodes_.size()));
    if (fresh) {
      nodes_.push_back(key);
      transitions_.resize(transitions_.size() + 256, kUnknown);
      loops_.push_back(kLoopUnknown);
    }
    return it->second;
  }

  // Whether node n loops on text (see the header comment); decided once.
  bool loops_on_text(std::uint32_t n) {
    if (loops_[n] == kLoopUnknown) loops_[n] = decide_loop(n) ? kLoopYes : kLoopNo;
    return loops_[n] == kLoopYes;
  }

  std::uint32_t step(std::uint32_t n, std::uint8_t b) {
    const std::size_t slot = std::size_t{n} * 256 + b;
    if (transitions_[slot] != kUnknown) return transitions_[slot];
    const NodeKey k = nodes_[n];  // a copy: node() may grow the table
    std::uint32_t result;
    if (k.need > 0) {
      if (b < k.lo || b > k.hi) {
        result = kDead;
      } else if (k.cp & kIntervalMode) {
        result =
            k.need == 1
                ? complete(k.set, k.cp & ~kIntervalMode)
                : node(k.set, Partial{k.cp, static_cast<std::uint8_t>(k.need - 1), 0x80, 0xBF});
      } else {
        const std::uint32_t cp = (k.cp << 6) | (b & 0x3Fu);
        result = k.need == 1
                     ? complete(k.set, grammar_.interval_of(cp))
                     : range(k.set, Partial{cp, static_cast<std::uint8_t>(k.need - 1), 0x80, 0xBF});
      }
    } else if (b < 0x80) {
      result = complete(k.set, ascii_interval_[b]);
    } else {
      Partial p;
      result = utf8_lead(b, p) ? range(k.set, p) : kDead;
    }
    transitions_[slot] = result;
    return result;
  }

  std::uint32_t complete(std::uint32_t set_id, std::uint32_t interval) {
    const std::size_t slot = std::size_t{set_id} * intervals_ + interval;
    if (completions_[slot] != kUnknown) return completions_[slot];
    const std::uint32_t result = advance(set_id, grammar_.bounds[interval]);
    completions_[std::size_t{set_id} * intervals_ + interval] = result;  // advance may grow it
    return result;
  }

 private:
  // The range test of a pending character (cp in bits mode).
  std::uint32_t range(std::uint32_t set_id, Partial p) {
    std::uint32_t low, high;
    utf8_span(p.cp, p.need, p.lo, p.hi, low, high);
    if (!grammar_.may_take(*sets_[set_id], low, high)) return kDead;
    const std::uint32_t k = grammar_.interval_of(low);
    if (k == grammar_.interval_of(high)) p.cp = k | kIntervalMode;
    return node(set_id, p);
  }

  // The node after code point cp from set s. `Grammar::advance` takes the
  // stacks whose top class holds cp, steps each past it and expands; so its
  // result depends only on which stacks hold cp, and intervals that pick the
  // same stacks share one advance (inside a string, every ordinary character
  // picks the same one). Sets of more than 64 stacks advance per interval.
  std::uint32_t advance(std::uint32_t set_id, std::uint32_t cp) {
    const StackSet& stacks = *sets_[set_id];
    std::uint64_t taken = 0;
    if (stacks.size() <= 64) {
      for (std::size_t i = 0; i < stacks.size(); ++i)
        if (!stacks[i].empty() && grammar_.top_class(stacks[i].back()).contains(cp))
          taken |= std::uint64_t{1} << i;
      if (taken == 0) return kDead;  // every stack refuses cp: nothing to expand
      for (const auto& [picked, node_id] : by_stacks_[set_id])
        if (picked == taken) return node_id;
    }
    StackSet next = grammar_.advance(stacks, cp);
    const std::uint32_t result = next.empty() ? kDead : node(set(std::move(next)), Partial{});
    if (taken != 0) by_stacks_[set_id].emplace_back(taken, result);
    return result;
  }

  bool decide_loop(std::uint32_t n) {
    if (nodes_[n].need != 0) return false;
    for (char c : kTextAscii)
      if (step(n, static_cast<std::uint8_t>(c)) != n) return false;
    const std::uint32_t set_id = nodes_[n].set;
    const auto intervals = static_cast<std::uint32_t>(grammar_.bounds.size());
    for (std::uint32_t k = grammar_.interval_of(0x80); k < intervals; ++k)
      if (complete(set_id, k) != n) return false;
    return true;
  }

  static constexpr std::uint8_t kLoopUnknown = 0, kLoopYes = 1, kLoopNo = 2;

  const Grammar& grammar_;
  std::vector<const StackSet*> sets_;  // keys of set_index_ (node-based map: stable)
  std::unordered_map<StackSet, std::uint32_t, StackSetHash> set_index_;
  std::vector<NodeKey> nodes_;
  std::unordered_map<NodeKey, std::uint32_t, NodeKeyHash> node_index_;
  std::vector<std::uint32_t> transitions_;  // node * 256 + byte
  const std::uint32_t intervals_;          // of the grammar
  std::uint32_t ascii_interval_[0x80];     // interval_of per ASCII byte
  std::vector<std::uint32_t> completions_;  // set * intervals_ + interval
  // Per set: (stacks taking the code point, bit i for stack i) -> node.
  std::vector<std::vector<std::pair<std::uint64_t, std::uint32_t>>> by_stacks_;
  std::vector<std::uint8_t> loops_;  // per node: kLoop*
};

}  // namespace

TokenTrie::TokenTrie(const std::vector<std::string>& strings) {
  std::vector<std::int32_t> ids;
  for (std::size_t id = 0; id < strings.size(); ++id)
    if (!strings[id].empty()) ids.push_back(static_cast<std::int32_t>(id));
  // std::string_view compares bytes as unsigned (char_traits<char>), a prefix first.
  std::stable_sort(ids.begin(), ids.end(), [&](std::int32_t a, std::int32_t b) {
    return std::string_view(strings[a]) < std::string_view(strings[b]);
  });

  std::vector<std::uint32_t> open;
  std::string_view prev;
  std::vector<std::uint8_t> text;
  for (std::int32_t id : ids) {
    std::string_view t = strings[id];
    std::size_t k = 0;
    while (k < t.size() && k < prev.size() && t[k] == prev[k]) ++k;
    while (open.size() > k) {
      skip[open.back()] = static_cast<std::uint32_t>(bytes.size());
      open.pop_back();
    }
    for (std::size_t j = k; j < t.size(); ++j) {
      open.push_back(static_cast<std::uint32_t>(bytes.size()));
      bytes.push_back(static_cast<std::uint8_t>(t[j]));
      depth.push_back(static_cast<std::uint32_t>(j + 1));
      skip.push_back(0);
      first.push_back(static_cast<std::uint32_t>(tokens.size()));
      plain.push_back(1);
    }
    // `open` is now t's path: the node at depth j + 1 is open[j].
    plain_text(t, text);
    for (std::size_t j = 0; j < t.size(); ++j) plain[open[j]] &= text[j];
    tokens.push_back(id);
    max_len = std::max<std::uint64_t>(max_len, t.size());
    prev = t;
  }
  for (std::uint32_t n : open) skip[n] = static_cast<std::uint32_t>(bytes.size());
  first.push_back(static_cast<std::uint32_t>(tokens.size()));
}

template <typename Emit>
void TokenTrie::walk(const Matcher& matcher, Emit&& emit) const {
  if (!matcher.grammar) return;
  Dfa dfa(*matcher.grammar);
  std::vector<std::uint32_t> state(max_len + 1);
  state[0] = dfa.node(dfa.set(matcher.stacks), matcher.partial);
  const std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
  for (std::uint32_t i = 0; i < n;) {
    const std::uint32_t d = depth[i];
    if (plain[i] && dfa.loops_on_text(state[d - 1])) {
      for (std::uint32_t t = first[i], end = first[skip[i]]; t < end; ++t) emit(tokens[t]);
      i = skip[i];
      continue;
    }
    const std::uint32_t next = dfa.step(state[d - 1], bytes[i]);
    if (next == kDead) {
      i = skip[i];
      continue;
    }
    state[d] = next;
    for (std::uint32_t t = first[i]; t < first[i + 1]; ++t) emit(tokens[t]);
    ++i;
  }
}

void TokenTrie::allowed(const Matcher& matcher, std::vector<std::int32_t>& out) const {
  walk(matcher, [&](std::int32_t id) { out.push_back(id); });
}

void TokenTrie::allowed_mask(const Matcher& matcher, std::uint32_t* mask, std::size_t words) const {
  std::fill(mask, mask + words, 0u);
  walk(matcher, [&](std::int32_t id) {
    const std::size_t word = static_cast<std::uint32_t>(id) / 32;
    if (word < words) mask[word] |= 1u << (static_cast<std::uint32_t>(id) % 32);
  });
}

}  // namespace kelvo::gbnf
