// token_trie.h: which tokens of a vocabulary a grammar allows next.
//
// `TokenTrie` holds a vocabulary's byte strings as a trie in preorder. Listing
// the allowed tokens walks it once while driving a lazily built byte
// automaton (token_trie.cpp) from the matcher's state; a refused byte cuts the
// node's whole subtree. The result is exactly the tokens whose bytes
// `Matcher::accepts` would take:
//
//   gbnf::TokenTrie trie(pieces);         // pieces[id] = the token's bytes
//   std::vector<std::int32_t> ids;
//   trie.allowed(matcher, ids);           // appended in trie order
//
// Layout (node i, the root being implicit):
//   bytes[i]   the byte on the edge into i
//   depth[i]   length of the string i stands for (1 for a root child)
//   skip[i]    first node after i's subtree
//   first[i]   position in `tokens` of the first token ending at or after i;
//              first[nodes] = the token count
//   plain[i]   1 when every string of i's subtree, from i's byte on, is text
//              (`plain_text` in token_trie.cpp)
// The tokens ending exactly at i are tokens[first[i] .. first[i + 1]).
// Trie order: byte strings ascending (unsigned bytes, a prefix first), equal
// strings by id ascending. Empty strings are left out: never allowed.
//
// Threads: immutable after construction; any number of walks may run at once
// (each has its own automaton; the matcher is only read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/gbnf_matcher.h"

namespace kelvo::gbnf {

class TokenTrie {
 public:
  TokenTrie() = default;
  // `strings[id]` is the byte string of token `id`.
  explicit TokenTrie(const std::vector<std::string>& strings);

  // Appends the ids of the allowed tokens in trie order (the output is not
  // cleared). Nothing when the matcher has no grammar. May throw as
  // `Matcher::accept` does (kMsgExpandDepth); `out` then holds a prefix.
  void allowed(const Matcher& matcher, std::vector<std::int32_t>& out) const;
  // Clears `words` words of `mask`, then sets bit id % 32 of word id / 32 for
  // every allowed token whose word lies within them.
  void allowed_mask(const Matcher& matcher, std::uint32_t* mask, std::size_t words) const;

  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> depth;
  std::vector<std::uint32_t> skip;
  std::vector<std::uint32_t> first;
  std::vector<std::int32_t> tokens;
  std::uint64_t max_len = 0;
  std::vector<std::uint8_t> plain;

 private:
  template <typename Emit>
  void walk(const Matcher& matcher, Emit&& emit) const;
};

}  // namespace kelvo::gbnf
