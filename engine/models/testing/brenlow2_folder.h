// brenlow2_folder.h: Brenlow 2 ("brenlow2_loop") model folders for tests and
// benchmarks. Test support only: no program links it.
//
//   fixtures::Brenlow2Spec spec;           // 3 layers, core 1..2, hidden 2304
//   json::Value config = fixtures::brenlow2_config(spec);
//   fixtures::write_brenlow2_sparse_folder(dir, spec);   // headers only
//
// tokenizer.json: the tiny tokenizer (model_folder.h; its ids lie inside a
// vocabulary of 281 or more).
// config.json: top-level "model_type" "brenlow2_loop" and "eos_token_id",
// the model's settings under "text_config", the loop settings under its
// "loop_config". Every layer listed in `local_layers` is local.
//
// Tensors: every weight of the model's format table (brenlow2_formats.h),
// named "model.llm." + own name, in its order (model-wide first, then layer
// by layer), KVANT matrices with `bits`-bit codes, controllers in the core
// layers; plus "vision_tower.patch_embed.proj.weight" BF16 between layer 0
// and the others, which splits the text tensors into two runs. The data
// section starts 16-byte aligned and every text tensor stays 16-byte aligned
// ("model.llm.padding.<i>" U8 tensors fill the gaps) except, with
// `unaligned`, "layers.0.mlp.gate.bias", whose data sits at 8 modulo 16.
//
// Values (seeded by tensor name): norms in [0.8, 1.2), queries in [-1, 1),
// convolution taps in [-0.5, 0.5), clip scales in [0.5, 1.5), other float
// matrices within +-0.03, router biases within +-0.1; KVANT matrices drawn
// over about +-1 / sqrt(K) (fixtures::add_drawn_quantized); NVFP4 codes
// random bytes, block scales e4m3 in [0.25, 4), amax in [1, 4), outer
// denominators in [2600, 2800).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/models/testing/tensor_writer.h"
#include "engine/protocol/json/json.h"

namespace kelvo::fixtures {

struct Brenlow2Spec {
  int hidden = 2304;  // the only width the model accepts
  int layers = 3;
  int vocab = 320;
  int unpadded_vocab = 0;  // 0: no "unpadded_vocab_size" key
  int kv_heads = 1;
  int head_dim = 128;
  int d_rel = 16;
  int window = 8;
  int experts = 4;
  int experts_per_token = 2;
  int ffn = 128;
  int core_start = 1;
  int core_end = 2;
  int passes = 1;
  std::vector<int> local_layers = {0, 1};
  std::vector<std::int32_t> eos_ids = {2};
  int bits = 4;  // code width of the KVANT matrices
  bool vision = true;
  bool unaligned = true;   // one text tensor at 8 modulo 16
  std::uint64_t seed = 1;  // of every tensor's values
};

// A small looped model: 14 layers, core 6..12 (core_end 13) run twice, so
// 21 visits with the second core pass at visits 13 .. 19; layers 5 and 11
// global, the others local; the other fields as Brenlow2Spec has them.
Brenlow2Spec brenlow2_looped();

// The shapes of the Brenlow-2-Mini checkpoint: 24 layers, core 6..17, 2
// passes, its widths and vocabulary.
Brenlow2Spec brenlow2_mini();
// The same widths with `layers` layers when 3 <= layers < 24 (core 1 ..
// layers - 2, run twice when that reaches past layer 12), else the full shape.
Brenlow2Spec brenlow2_mini(int layers);

// The config.json the writer writes for `spec`.
json::Value brenlow2_config(const Brenlow2Spec& spec);

// A change to the tensor list before the file is laid out (a test's fault).
using Brenlow2Edit = std::function<void(std::vector<TensorPlan>& plans)>;

// The tensors of `spec` in file order, padding included, after `edit`.
std::vector<TensorPlan> brenlow2_tensors(const Brenlow2Spec& spec, const Brenlow2Edit& edit = {});

// The plan named `name` (the full checkpoint name), or null.
TensorPlan* find_plan(std::vector<TensorPlan>& plans, const std::string& name);

// Writes config.json and "model.safetensors" with its data section a hole.
void write_brenlow2_sparse_folder(const std::string& dir, const Brenlow2Spec& spec,
                                  const Brenlow2Edit& edit = {});

// Writes config.json and "model.safetensors" with every tensor's values.
void write_brenlow2_folder(const std::string& dir, const Brenlow2Spec& spec, const Brenlow2Edit& edit = {});

}  // namespace kelvo::fixtures
