// moe.h: the mixture-of-experts kernels (argument tables fixed by
// Qwen35::encode_moe, engine/models/qwen35.h).
//
// Route block (bound as bytes wherever "route" stands): seven u32
//   {rows, experts, topk, norm_topk (0 or 1), hidden, moe_inter, Qwen4 flag}.
// The Qwen4 flag changes nothing in these kernels: a Qwen4 layer routes like
// a Qwen3.5 one (its configuration forces norm_topk), and its mixer has
// cleared x before the block, so the combine leaves the block's output alone
// in x for the next inject.
//
// moe_route: 0 float logits [rows][experts]   1 u32 idx [rows][topk]
//   2 float w [rows][topk]   3 pairs [rows x topk] of {u32 row, u32 choice}
//   4 u32 offsets [experts + 1]   5 route   6 u32 active [1 + min(experts, rows x topk)]
//   Per row p = softmax(logits) (max subtracted, exponentials summed in
//   expert order); choice j = 0 .. topk - 1 is the j-th largest p, equal
//   values by lower expert id, NaN never chosen before a number; w = p, or
//   p / (sum of the row's chosen p, in choice order) with norm_topk. Pairs
//   are grouped by expert in ascending id, within an expert by row then
//   choice; offsets[e] is where expert e's pairs start (offsets[experts] =
//   rows x topk); active = the count of experts with pairs, then their ids
//   ascending. One threadgroup; the work is not split across parts.
//
// Expert weights: the stacked group-64 matrices (quant_product.h layout) of
// every slot one after another; slot s of a matrix of N outputs and K
// inputs at bits b starts N x K x b / 8 bytes of codes and N x K / 64 bf16
// scales (and biases) times s into the bound views. The slot map (u32 per
// expert) names the slot that holds each expert. A pair's row of "moe act"
// and of "moe out" is row x topk + choice.
//
// moe_gu: 0-2 gate codes, scales, biases   3-5 up codes, scales, biases
//   6 float hn [rows][hidden]   7 float act [rows x topk][moe_inter]   8 pairs
//   9 offsets   10 route   11 active   12 u32 slot map [experts]
//   13 u32 {gate bits, up bits} (4 or 8)
//   act of each pair of the first min(count, threadgroups along y) active
//   experts = SiLU(g) x u, g and u the products of the pair's hn row with
//   the expert's gate and up matrices (K = hidden, N = moe_inter).
// moe_down: 0-2 down codes, scales, biases   3 act   4 float out
//   [rows x topk][hidden]   5 pairs   6 offsets   7 route   8 active
//   9 slot map   10 u32 {down bits}
//   out of each pair = the product of its act row with the expert's down
//   matrix (K = moe_inter, N = hidden).
// The expert products reduce their input rows to the 8-bit row form and use
// the plain products' routine (routines.h), so each value has the bits of a
// plain product of that row and matrix, whatever the part count, the other
// rows or the experts' slots.
//
// moe_combine: 0 float x [rows][hidden]   1 float F (shared expert output)
//   2 float D (shared-gate logit per row)   3 out   4 w   5 route
//   x[r][n] += (sum over j < topk of w[r][j] x out[r x topk + j][n], in
//   order) + sigmoid(D[r]) x F[r][n].
#pragma once

#include <cstdint>

namespace kelvo::kernels {

// The grouping step of a routing (moe_route, br_route): idx holds `pairs`
// chosen experts (row x topk + choice) and offsets[e + 1] expert e's pair
// count (offsets[0] = 0). Turns offsets into each expert's start, writes
// active (the count of experts with pairs, then their ids ascending) and the
// pair table {row, choice} grouped by expert, within an expert by row then
// choice.
void group_pairs(const std::uint32_t* idx, std::uint64_t pairs, std::uint64_t topk, std::uint64_t experts,
                 std::uint32_t* offsets, std::uint32_t* pair_table, std::uint32_t* active);

}  // namespace kelvo::kernels
