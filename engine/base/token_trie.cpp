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
#include "engine/base/token_trie.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace kelvo::gbnf {
namespace {

constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
constexpr std::uint32_t kDead = 0xFFFFFFFE;
constexpr std::uint32_t kIntervalMode = 0x80000000;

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
  explicit Dfa(const Grammar& g) : grammar_(g) {}

  std::uint32_t set(StackSet stacks) {
    auto [it, fresh] =
        set_index_.try_emplace(std::move(stacks), static_cast<std::uint32_t>(sets_.size()));
    if (fresh) sets_.push_back(&it->first);
    return it->second;
  }

  std::uint32_t node(std::uint32_t set_id, const Partial& p) {
    NodeKey key{set_id, p.cp, p.need, p.lo, p.hi};
    auto [it, fresh] = node_index_.try_emplace(key, static_cast<std::uint32_t>(nodes_.size()));
    if (fresh) {
      nodes_.push_back(key);
      transitions_.resize(transitions_.size() + 256, kUnknown);
    }
    return it->second;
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
      result = complete(k.set, grammar_.interval_of(b));
    } else {
      Partial p;
      result = utf8_lead(b, p) ? range(k.set, p) : kDead;
    }
    transitions_[slot] = result;
    return result;
  }

  std::uint32_t complete(std::uint32_t set_id, std::uint32_t interval) {
    const std::uint64_t key = (std::uint64_t{set_id} << 32) | interval;
    auto it = completions_.find(key);
    if (it != completions_.end()) return it->second;
    StackSet next = grammar_.advance(*sets_[set_id], grammar_.bounds[interval]);
    std::uint32_t result = next.empty() ? kDead : node(set(std::move(next)), Partial{});
    completions_.emplace(key, result);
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

  const Grammar& grammar_;
  std::vector<const StackSet*> sets_;  // keys of set_index_ (node-based map: stable)
  std::unordered_map<StackSet, std::uint32_t, StackSetHash> set_index_;
  std::vector<NodeKey> nodes_;
  std::unordered_map<NodeKey, std::uint32_t, NodeKeyHash> node_index_;
  std::vector<std::uint32_t> transitions_;  // node * 256 + byte
  std::unordered_map<std::uint64_t, std::uint32_t> completions_;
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
    }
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
