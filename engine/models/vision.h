// vision.h: the vision tower of a Qwen3.5-family checkpoint: its checks at
// load, its weights bound as GPU buffers when first needed, and the encoding
// of an RGB picture into rows for the text model.
//
//   auto vision = Qwen35Vision::open(ctx, tensors, file_bufs, config_json, hidden_size);
//   if (vision) {                       // none: the checkpoint has no usable tower
//     Qwen35Vision::Encoded e = vision->encode(picture);   // binds on first use
//     vision->release();                // the weights go; the next encode binds again
//   }
//
// The tower: a patch embedding (a linear map of each patch's pixels over its
// temporal frames), a learned square grid of position embeddings sampled
// bilinearly, `depth` pre-norm transformer blocks (layer norms with biases,
// attention with a two-dimensional rotary embedding of the patch positions,
// a GELU MLP), and a merger: a layer norm, then each 2 x 2 window of patches
// side by side through two linear maps into rows of the text model's width.
//
// Tensor names (prefix + name, all "BF16"; i = block, H hidden, I intermediate,
// O out_hidden_size, f = temporal x channels x patch x patch):
//   patch_embed.proj.weight [H, f] or five dimensions (see bind); .bias [H]
//   pos_embed.weight [positions, H]
//   blocks.i.norm1.{weight,bias}, norm2.{weight,bias} [H]
//   blocks.i.attn.qkv.weight [3H, H], .bias [3H]; attn.proj.weight [H, H], .bias [H]
//   blocks.i.mlp.linear_fc1.weight [I, H], .bias [I]; linear_fc2.weight [H, I], .bias [H]
//   merger.norm.{weight,bias} [H]; merger.linear_fc1.weight [4H, 4H], .bias [4H];
//   merger.linear_fc2.weight [O, 4H], .bias [O]
// open checks every one of them (dtype and element count, and the listed
// shape of each weight matrix), so a tower that would make a kernel read past
// a tensor is no vision at load rather than a failure at the first picture.
//
// Errors (std::runtime_error): bind "Unsupported vision patch embedding
// layout." / "Unsupported vision patch embedding size."; tensor "Unsupported
// vision weight type (" + dtype + ") in " + name; scratch "Out of GPU memory
// for the picture (" + MiB + " MB)."; encode "encode: the picture must be
// resized to multiples of 32 pixels first." and the "GPU error: " of its
// command buffer. A failed bind leaves `bound` clear.
//
// Lifetime: ctx, tensors and file_bufs belong to the model and outlive this
// object; every view it holds is released before the files unmap.
// Threads: the engine's main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/model_config.h"
#include "engine/base/picture.h"
#include "engine/base/safetensors.h"
#include "engine/metal/metal_ctx.h"

namespace kelvo {

namespace json {
class Value;
}

class Qwen35Vision {
 public:
  struct Block {
    metal::GBuf norm1_weight, norm1_bias, norm2_weight, norm2_bias;
    metal::GBuf qkv_weight, qkv_bias, proj_weight, proj_bias;
    metal::GBuf fc1_weight, fc1_bias, fc2_weight, fc2_bias;
  };

  // One encoded picture: `rows` feature rows of out_width() floats, in merge
  // windows row by row over a grid_h x grid_w grid of windows.
  struct Encoded {
    metal::GBuf features;
    std::int32_t rows = 0;
    std::int32_t grid_h = 0;
    std::int32_t grid_w = 0;
    double seconds = 0;
  };

  // One attention chunk: heads h0 .. h0 + heads - 1, query rows r0 .. r0 + rows - 1.
  struct Chunk {
    std::uint32_t h0 = 0, heads = 0, r0 = 0, rows = 0;
  };

  // Null when the configuration or the weights are not the one supported
  // layout (see the checks in vision.cpp); never throws for a bad tower.
  static std::unique_ptr<Qwen35Vision> open(metal::MetalCtx& ctx, SafeTensors& tensors,
                                            const std::vector<metal::GBuf>& file_bufs,
                                            const json::Value& config, std::int32_t text_hidden);

  ~Qwen35Vision();
  Qwen35Vision(const Qwen35Vision&) = delete;
  Qwen35Vision& operator=(const Qwen35Vision&) = delete;

  // prefix + name as a view of its file (no copy when its data offset is a
  // multiple of 4 and the model has file buffers), else a copy counted in
  // copied_bytes; its size is added to weight_bytes either way.
  metal::GBuf tensor(const std::string& name, const char* dtype);
  // A new zero-filled shared buffer of max(bytes, 16) bytes.
  metal::GBuf scratch(std::uint64_t bytes);
  // Binds every weight once; nothing when bound.
  void bind();
  // Drops every bound view and copy; clears bound and both counters.
  void release();
  // Encodes a picture whose sides are multiples of patch x merge size.
  Encoded encode(const RgbImage& picture);

  // The host preprocessing of encode for a checked picture, into arrays of
  // N patches: the patch values (N x f, in the patch weight's input order),
  // their (row, column) in the patch grid, and the four position-grid
  // neighbours and bilinear weights of each. Patches in merge-window order.
  static void prepare(const RgbImage& picture, const VisionConfig& config, bool channels_first, float* patches,
                      std::uint32_t* positions, std::int32_t* indices, float* weights);
  // The attention chunks for N patches and `heads` heads within `limit`
  // bytes of scores.
  static std::vector<Chunk> chunks(std::uint64_t N, std::uint32_t heads, std::uint64_t limit);

  // What the engine reads.
  std::int32_t patch_size() const { return config.patch_size; }
  std::int32_t merge_size() const { return config.spatial_merge_size; }
  std::int32_t out_width() const { return config.out_hidden_size; }
  std::int32_t start_token() const { return config.vision_start_token_id; }
  std::int32_t pad_token() const { return config.image_token_id; }
  std::int32_t end_token() const { return config.vision_end_token_id; }

  // Members, in order.
  metal::MetalCtx& ctx;
  SafeTensors& tensors;
  const std::vector<metal::GBuf>& file_bufs;
  VisionConfig config;
  std::string prefix;
  bool bound = false;
  bool patch_channels_first = true;
  std::uint64_t weight_bytes = 0;  // all bound weights
  std::uint64_t copied_bytes = 0;  // those copied into buffers of their own
  std::vector<Block> blocks;
  metal::GBuf patch_weight, patch_bias, pos_embed;
  metal::GBuf merger_norm_weight, merger_norm_bias;
  metal::GBuf merger_fc1_weight, merger_fc1_bias, merger_fc2_weight, merger_fc2_bias;

  // Tests only: the bytes one score buffer may take (256 MiB).
  std::uint64_t score_limit = 268435456;

 private:
  Qwen35Vision(metal::MetalCtx& ctx, SafeTensors& tensors, const std::vector<metal::GBuf>& file_bufs,
               const VisionConfig& config, std::string prefix);
};

}  // namespace kelvo
