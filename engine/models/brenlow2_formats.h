// brenlow2_formats.h: the stored format of every Brenlow 2 weight, in one
// table read by the weight binding (which refuses any other shape), by the
// test-folder writer and by the Brenlow 2 kernels.
//
// Names are own names: the checkpoint stores each under "model.llm." + name;
// per-layer tensors are "layers.N." + name (N the layer index). Shapes are
// outermost first, row-major. H hidden, A heads, Kh kv heads, D head_dim,
// KV = Kh x D, R d_rel, X rel_extent, E experts, I intermediate, G
// gate_rank, C core layers (core_end - core_start).
//
// Formats that only this model's kernels read:
//   norms                 F32 [H]: y = x / sqrt(mean(x^2) + eps) * w
//   short convolutions    F32 [channels, 4], causal: y[t] = sum_j w[c][j] x[t - 3 + j]
//                         (tap 3 the row itself, tap 0 three rows back); the
//                         dynamic taps of a global layer, "k_sconv.weight_proj"
//                         and "v_sconv.weight_proj" F32 [4 Kh, H], give four
//                         taps per head and row in the same order
//   relative positions    "rel_logits_proj.proj" F32 [R, X]: one row's profile
//                         over X distances is its R-wide relative query times it
//   clips                 "q_l2_clip.scale", "rel_l2_clip.scale" F32 [A]: per head
//   sink                  "attn_sink_proj.weight" F32 [A, H]: one logit per head
//   controllers           "controllers.<c>.down_weight" F32 [G, 2H] (the input
//                         slice and its message, concatenated), "forget_weight"
//                         and "gain_weight" F32 [H, G]; c = attn, k, v, mlp
//   router                "mlp.gate.weight" F32 [E, H], "mlp.gate.bias" F32 [E]
//   NVFP4 experts         "<m>" U8 [E, rows, ceil(cols / 2)]: e2m1 codes, column
//                         2i in the low nibble of byte i; "<m>_scale" F8_E4M3
//                         [E, rows, ceil(cols / 16)]: one block scale per 16
//                         columns; "<m>_amax" and "<m>_outer_scale_denominator"
//                         F32 [E]. Element (e, r, c) =
//                         e2m1(code) x e4m3(scale[e][r][c / 16]) x amax[e] / outer[e].
//                         w13: rows 2I (gate rows 0..I-1, then up rows), cols H;
//                         w2: rows H, cols I
//   KVANT matrices        codes "U32" [N, K x bits / 32], ".kvant_scales" and
//                         ".kvant_biases" BF16 [N, K / 64] (group-64 affine, as
//                         the quantised products read them)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/models/brenlow2.h"

namespace kelvo {

struct Brenlow2Format {
  enum class Kind {
    kTensor,  // one tensor of exactly `dtype` and `shape`
    kKvant,   // a KVANT matrix: shape = {N, K}; dtype names the codes ("U32")
  };
  std::string name;  // own name: after "model.llm.", with "layers.N." for a layer's
  Kind kind = Kind::kTensor;
  std::string dtype;
  std::vector<std::int64_t> shape;
};

// The model-wide weights, in file order: embedding (BF16 [vocab, H]; the
// binding takes any row count), embed_norm, final norm, output query,
// unembedding (KVANT [vocab, H]; at least unpadded_vocab_size rows bind),
// the two cross-pass query tensors (F32 [2C, H]).
std::vector<Brenlow2Format> brenlow2_model_formats(const Brenlow2Config& c);

// Layer `layer`'s weights in binding order: its norms, the six KVANT
// matrices, sink, clips and relative projection, short convolutions, the
// attention depth queries (layers after the first: "attn_res.attn_queries."
// + (N - 1), F32 [1 or 3, H], a model-wide name), "attn_res.mlp_queries." + N
// (F32 [H]), router, the eight expert tensors, and with `controllers` the
// twelve controller tensors. Local/global per the configuration. The
// binding checks dtype and element count against these.
std::vector<Brenlow2Format> brenlow2_layer_formats(const Brenlow2Config& c, int layer, bool controllers);

}  // namespace kelvo
