// qwen35.cpp: Qwen35 sizing, configuration checks, construction and the pass
// switches.
#include "engine/models/qwen35.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using u64 = std::uint64_t;

// Layer i is full attention when i + 1 is a multiple of the interval, so the count is the floor of
// L / I: 32 layers at interval 4 give 8 (indices 3, 7 .. 31). An interval of 0 or below returns 0
// before the division, which makes all layers count as DeltaNet.
u64 attention_layers(const Qwen35Config& c) {
  const int L = c.num_hidden_layers, I = c.full_attention_interval;
  return I > 0 && L > 0 ? static_cast<u64>(L / I) : 0;
}

[[noreturn]] void refuse(const char* message) { throw std::runtime_error(message); }

constexpr const char* kNotQwen = "This model's config.json is not a Qwen3.5-family configuration.";

}  // namespace

// --- Sizing ------------------------------------------------------------------

u64 Qwen35::kv_bytes_per_token(const Qwen35Config& c) {
  u64 x = 0;
  if (c.hc_count >= 1) {
    const u64 d = static_cast<u64>(c.indexer_head_dim);
    // Sizing is static and may see a configuration that check_config has not passed, so a ratio
    // below 1 is raised to 1 to keep the division defined. With d = 128 and r = 4 the extra is 256
    // + 64 = 320 bytes per attention layer and token.
    const u64 r = static_cast<u64>(c.indexer_compress_ratio < 1 ? 1 : c.indexer_compress_ratio);
    x = 2 * d + 2 * d / r;
  }
  // For 8 attention layers with 2 key/value heads of 256 and no indexer, this is 8 x 2,048 =
  // 16,384 bytes per token.
  return attention_layers(c) *
         (4 * static_cast<u64>(c.num_key_value_heads) * static_cast<u64>(c.head_dim) + x);
}

u64 Qwen35::ple_bytes_per_seq(const Qwen35Config& c) {
  if (c.hc_count < 1 || c.ple_layer < 0) return 0;
  const u64 k = static_cast<u64>(c.ple_conv_kernel_size), n = static_cast<u64>(c.ngram_size);
  // The closing - 4 leaves n - 1 recent tokens of 4 bytes beside the convolution rows. With k = 4,
  // n = 3, 4 streams and hidden size 1,024 that is 147,456 + 8 = 147,464 bytes.
  return 4 * ((k - 1) * n * static_cast<u64>(c.hc_count) * static_cast<u64>(c.hidden_size) + n) - 4;
}

u64 Qwen35::recurrent_bytes_per_seq(const Qwen35Config& c) {
  const u64 linear = static_cast<u64>(c.num_hidden_layers) - attention_layers(c);
  const u64 hk = static_cast<u64>(c.linear_num_key_heads), hv = static_cast<u64>(c.linear_num_value_heads);
  const u64 dk = static_cast<u64>(c.linear_key_head_dim), dv = static_cast<u64>(c.linear_value_head_dim);
  // The first term is one Dk x Dv float matrix per value head; the 12 is three earlier convolution
  // rows of 4-byte floats per channel, which relies on the width of 4 that check_config demands.
  // With Hk = 16, Hv = 32 and Dk = Dv = 128 a layer takes 2,097,152 + 98,304 bytes.
  return linear * (4 * hv * dk * dv + 12 * (2 * hk * dk + hv * dv)) + ple_bytes_per_seq(c);
}

// --- Configuration checks ------------------------------------------------------

void Qwen35::check_config(const Qwen35Config& c) {
  const int L = c.num_hidden_layers, I = c.full_attention_interval;
  if (c.hidden_size < 1 || L < 1 || c.vocab_size < 1) refuse(kNotQwen);
  // Testing against 0 rather than >= 1 sends a negative stream count into this block, where the
  // range check refuses it.
  if (c.hc_count != 0) {
    // The order of the terms matters: the ratio is known to be at least 2 before it is used as a
    // divisor.
    bool ok = c.hc_count >= 2 && c.hc_count <= 8 && c.hc_lowrank >= 1 && c.hc_lowrank % 64 == 0 &&
              c.num_experts >= 1 && c.indexer_head_dim == 128 && c.indexer_n_heads >= 1 &&
              c.indexer_n_heads <= 8 && c.indexer_compress_ratio >= 2 &&
              c.indexer_budget % c.indexer_compress_ratio == 0 && c.hidden_size % 256 == 0 &&
              // Sparse attention needs room for one block at least: a smaller
              // budget would select nothing and size the selection from a
              // negative count.
              c.indexer_budget >= c.indexer_compress_ratio;
    if (ok && c.ple_layer >= 0) {
      // Same rule as attention_layers: at interval 4, an n-gram layer at index 3 is refused and
      // one at index 2 is accepted.
      const bool attention_layer = I > 0 && (c.ple_layer + 1) % I == 0;
      // The product limit is tighter than the two ranges alone: kernel 5 with n-gram size 8 gives
      // 32 and passes, kernel 6 with size 7 gives 35 and fails.
      ok = c.ple_layer < L && !attention_layer && c.ple_embed_dim % 64 == 0 &&
           c.ple_conv_kernel_size >= 2 && c.ple_conv_kernel_size <= 8 && c.ngram_size >= 2 &&
           c.ngram_size <= 8 && (c.ple_conv_kernel_size - 1) * c.ngram_size <= 32 &&
           c.ngram_vocab_size_base >= 2;
    }
    if (!ok) refuse("This Qwen4 configuration is not supported by this engine.");
  }
  if (c.group_size != 64) refuse("Only group-64 quantised weights are supported.");
  if (c.linear_key_head_dim != 128) refuse("Unsupported DeltaNet key size.");
  if (c.head_dim != 128 && c.head_dim != 256) refuse("Unsupported attention head size.");

  // Beyond the checks above: shapes the kernels would compute wrongly with,
  // or read and write outside their buffers for.
  for (int v : {c.intermediate_size, c.num_attention_heads, c.num_key_value_heads, c.linear_num_key_heads,
                c.linear_num_value_heads, c.linear_value_head_dim, I, c.num_experts,
                c.moe_intermediate_size, c.shared_expert_intermediate_size, c.ple_embed_dim}) {
    // Zero passes here because a model may lack the part concerned, such as experts. A negative
    // value would turn into a huge number in the unsigned size products.
    if (v < 0) refuse(kNotQwen);
  }
  if (c.linear_conv_kernel_dim != 4) refuse("Unsupported DeltaNet convolution width.");
  const u64 attention = attention_layers(c);
  // Head counts matter only if some layer uses them. The >= 1 tests come first so that the
  // remainder never divides by zero; 16 heads with 4 key/value heads pass, 16 with 6 do not.
  if (attention > 0 && (c.num_attention_heads < 1 || c.num_key_value_heads < 1 ||
                        c.num_attention_heads % c.num_key_value_heads != 0)) {
    refuse("Unsupported attention head grouping.");
  }
  // True when at least one layer is DeltaNet; at interval 1 every layer is attention and these
  // head counts go unchecked.
  if (attention < static_cast<u64>(L) &&
      (c.linear_num_key_heads < 1 || c.linear_num_value_heads < 1 ||
       c.linear_num_value_heads % c.linear_num_key_heads != 0)) {
    refuse("Unsupported DeltaNet head grouping.");
  }
  if (c.rotary_dim < 0 || c.rotary_dim % 2 != 0 || c.rotary_dim > c.head_dim) {
    refuse("Unsupported rotary width.");
  }
}

// --- Construction --------------------------------------------------------------

Qwen35::Qwen35(metal::MetalCtx& context, const std::string& folder, const json::Value& cfg,
               std::uint64_t expert_cache_bytes)
    : ctx(context), saved_counter(std::make_shared<std::uint64_t>(0)) {
  config = Qwen35Config::from_json(cfg);
  summary_.model_type = config.model_type;
  summary_.family = config.hc_count > 0 ? "qwen4" : "qwen3_5";
  summary_.hidden_size = config.hidden_size;
  summary_.layers = config.num_hidden_layers;
  summary_.vocab_size = config.vocab_size;
  summary_.eos_ids = config.eos_ids;
  check_config(config);

  tensors.open(folder);
  // A budget given for a model without experts is ignored, and its files are mapped as usual.
  streaming = expert_cache_bytes != 0 && config.num_experts >= 1;
  if (!streaming) {
    const u64 largest = ctx.device->max_buffer_length();
    for (const MappedFile& f : tensors.files()) {
      // An oversized file still pushes an empty view, so that file_bufs keeps the same indices as
      // tensors.files().
      file_bufs.push_back(f.mapped_bytes <= largest
                              ? ctx.wrap(const_cast<std::uint8_t*>(f.addr), f.mapped_bytes)
                              : metal::GBuf{});
    }
    wrap_text_runs();
  }
  // The embedding's name reveals how the checkpoint nests its text model. The prefix must be
  // settled before weights are bound, and the n-gram table names are built from it too.
  if (tensors.find("language_model.model.embed_tokens.weight") != nullptr) {
    prefix = "language_model.model.";
  } else if (tensors.find("model.language_model.embed_tokens.weight") != nullptr) {
    prefix = "model.language_model.";
  } else {
    prefix = "model.";
  }
  bind_weights();

  if (config.hc_count >= 1 && config.ple_layer >= 0) {
    ngram_hash = std::make_unique<NGramHash>(NGramHash::build(config.vocab_size, config.ngram_size,
                                                              config.heads_per_ngram,
                                                              config.ngram_vocab_size_base, config.seed, 0,
                                                              config.eos_id));
    const int tables = (ngram_hash->ngram_size - 1) * ngram_hash->heads_per_ngram;
    // The embedding width is shared equally among the tables: n-gram size 3 with 2 heads makes 4
    // tables, so a width of 512 leaves 128 each. Testing tables < 1 first protects the remainder.
    if (tables < 1 || config.ple_embed_dim % tables != 0) refuse("Unsupported n-gram embedding width.");
    ngram_tables = std::make_unique<NGramTables>();
    ngram_tables->open(tensors, prefix + "layers." + std::to_string(config.ple_layer) +
                                    ".ple.ple_embedding.ngram_embedding.",
                       *ngram_hash);
    if (static_cast<std::int64_t>(ngram_tables->tabs.size()) * ngram_tables->dims != config.ple_embed_dim) {
      refuse("The n-gram tables do not match ple_embed_dim.");
    }
  }
  if (config.num_experts >= 1) {
    expert_ids = ctx.alloc(static_cast<u64>(config.num_experts) * 4, "expert ids");
    auto* ids = expert_ids.ptr<std::int32_t>();
    for (int e = 0; e < config.num_experts; ++e) ids[e] = e;
  }
  if (streaming) {
    std::vector<std::string> paths;
    for (const MappedFile& f : tensors.files()) paths.push_back(f.path);
    const u64 per_expert = expert_parts.empty() ? 0 : ExpertCache::expert_bytes(expert_parts.front());
    const u64 all = static_cast<u64>(config.num_experts) * expert_parts.size();
    // The cache never gets more slots than there are experts: 64 experts in 40 layers cap it at
    // 2,560, while 8 GiB at 4 MiB per expert allows 2,048. The per-expert size is taken from the
    // first entry of expert_parts and stands for all layers.
    const u64 capacity = per_expert == 0 ? all : std::min(all, expert_cache_bytes / per_expert);
    expert_cache_ = std::make_unique<ExpertCache>(ctx, paths, expert_parts, config.num_experts,
                                                  static_cast<int>(std::min<u64>(capacity, INT32_MAX)), 16);
    for (Layer& layer : layers) {
      // The part buffers run gate, up, down, each as weight, scales, biases, so the up projection
      // takes parts 3, 4 and 5. Every layer gets the same nine buffers, since the slots are shared
      // across layers.
      QLinear* mats[3] = {&layer.expert_gate_proj, &layer.expert_up_proj, &layer.expert_down_proj};
      for (std::size_t i = 0; i < 3; ++i) {
        mats[i]->weight = expert_cache_->part_bufs[3 * i];
        mats[i]->scales = expert_cache_->part_bufs[3 * i + 1];
        mats[i]->biases = expert_cache_->part_bufs[3 * i + 2];
      }
    }
    weight_bytes_ += static_cast<u64>(expert_cache_->slots) * expert_cache_->bytes_per_expert;
  }
  // Vision weights: only over whole-file views (a file too long for one view
  // gives none) and with the picture rotary sections.
  const bool whole_files =
      std::all_of(file_bufs.begin(), file_bufs.end(), [](const metal::GBuf& b) { return b.buf != nullptr; });
  if (whole_files && config.mrope_h >= 1) {
    vision_ = Qwen35Vision::open(ctx, tensors, file_bufs, cfg, config.hidden_size);
  }
}

// An armed step waits on the device for a token: release it before the
// buffers it reads go.
Qwen35::~Qwen35() { cancel_armed(); }

void Qwen35::DrafterDeleter::operator()(Drafter* d) const { delete d; }

void Qwen35::warm_weights() { ctx.warm(warm_list); }

// --- Probe and switches -----------------------------------------------------------

void Qwen35::nax_detect() {
  // The accelerator kernels need the Metal 4 family, which the compute device
  // never reports (platform/gpu/device.h): both flags stay false.
  nax_probe[0] = ctx.device->supports_family(gpu::GpuFamily::Metal4) && ctx.has_kernel("qmm_nax_m64n64k64d");
  nax_probe[1] = nax_probe[0] && ctx.device->supports_family(gpu::GpuFamily::Apple10);
}

// Starting from a fresh Switches drops whatever an earlier override set. The accelerator switch
// reads the flags left by nax_detect, so the probe has to run first for them to count.
void Qwen35::read_switches() {
  sw = Switches{};
  sw.qwen35 = config.hc_count < 1;
  sw.nax = nax_probe[0] && nax_probe[1];
  unsigned rows = 0, cols = 0, depth = 0;
  // The tile size is read out of the kernel's name, giving 64 rows and 64 columns. The literal
  // repeats the default of nax_kernel, so the two must change together.
  if (std::sscanf("m64n64k64d", "m%un%uk%u", &rows, &cols, &depth) == 3) {
    sw.nax_tile_rows = rows;
    sw.nax_tile_cols = cols;
  }
  // Runs last so that a test's choice wins over the defaults and the probe result.
  if (switch_override) switch_override(sw);
}

}  // namespace kelvo
