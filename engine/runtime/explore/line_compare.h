// line_compare.h: the order and excerpt rules of the lettered comparison of
// lines (Deliberator::compare, line_compare.cpp), exposed so that callers and
// tests can reproduce what a comparison shows.
//
//   std::vector<std::size_t> second;
//   auto first = compare_orders(delib.rng, lines.size(), &second);
//   auto b = compare_excerpt_budget(32768, 2000, 3, /*final_pass=*/true);  // 900
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo::runtime {

// The first display order of n lines (indices into the line list): 0..n-1
// shuffled by Fisher-Yates from the last position down to 1, position i
// swapping with xorshift(state) mod (i + 1); `state` advances n - 1 steps.
// `second`, when not null, receives the second order: the first reversed, or
// for odd n position k taking position (n/2 + 1 + k) mod n of the first, so
// that no line keeps its letter.
std::vector<std::size_t> compare_orders(std::uint64_t& state, std::size_t n,
                                        std::vector<std::size_t>* second);

// Tokens of each line's excerpt: (context_max - (70 n + prompt_tokens + 300))
// / n, truncated toward zero, held to [48, 900] for the final ranking and to
// [32, 120] otherwise. REQUIRES: n > 0.
std::int32_t compare_excerpt_budget(std::int32_t context_max, std::int32_t prompt_tokens,
                                    std::int32_t n, bool final_pass);

}  // namespace kelvo::runtime
