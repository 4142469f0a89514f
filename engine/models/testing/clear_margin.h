// clear_margin.h: generated Qwen3.5 folders rewritten so that the next token
// depends only on the last one, with a clear margin, and block drafters that
// propose what such a target draws.
//
//   write_model_folder(dir, spec);          // draw_codes true, tied false
//   clear_margin_target(dir, /*alternating=*/false);
//   DrafterSpec d;
//   zero_drafter_outputs(d);
//   write_drafter_folder(dir + "/dflash", d);
//
// Every layer's output projection is zero, so the head reads the token's own
// embedding. Over the 8 groups of 64 columns, u = (1,1,1,1,0,0,0,0) and
// v = (0,0,0,0,1,1,1,1); embeddings u + small noise, except in the
// alternating form tokens 7 (u + v) and 9 (u - v). Head rows: small noise,
// except token 40 = 3u (agreeing: every token is followed by 40) or
// 7 = 2u - 2v and 9 = 2u + 2v (alternating: 7 is followed by 9 and 9 by 7).
// A drafter whose layer outputs are zero proposes, at every mask row, the
// head's choice for the mask token's embedding: 40 in the agreeing form,
// one of 7 and 9 in the alternating one.
#pragma once

#include <functional>
#include <string>

#include "engine/models/testing/drafter_folder.h"

namespace kelvo::fixtures {

// Rewrites the 4-bit matrix `name` of the folder in place: scales 0, so
// row r, group g of 64 columns holds the value value(r, g) (its bias).
// Stacked experts' rows are numbered expert by expert.
void set_group_matrix(const std::string& folder, const std::string& name,
                      const std::function<float(int row, int group)>& value);

// Every element of the BF16 tensor `name` set to `value`, in place.
void set_bf16_tensor(const std::string& folder, const std::string& name, float value);

// The rewrite above, of a folder of hidden size 512 written with drawn codes
// and an untied head ("lm_head").
void clear_margin_target(const std::string& folder, bool alternating);

// The same for a Qwen4 folder (prefix "model.", no n-gram layer): the
// experts' down projections are among the zeroed ones, and the final
// mixer's up matrix is zero too, so that the streams keep the token's
// embedding and the head reads it normed.
void clear_margin_target4(const std::string& folder, bool alternating);

// Zero output and down projections in every layer of `d` (exact values).
void zero_drafter_outputs(DrafterSpec& d);

}  // namespace kelvo::fixtures
