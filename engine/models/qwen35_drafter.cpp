// qwen35_drafter.cpp: loading a block drafter ("DFlashDraftModel" folders)
// onto a Qwen35 model, with its BF16 matrices converted to group-64 4-bit
// matrices.
//
// Buffers (S drafting slots, T tokens per slot from allocate, P pass rows,
// F target layer ids, H hidden):
//   drafter: per layer "draft k", "draft v" S x T x kv_heads x 128 x 2 bytes
//   (slot after slot, position after position); "draft logits" vocab x 256;
//   tokens, mask rows, row ids 256 each; stats 1,024; cands 65,536.
//   model: "draft rows" 2,048 (ingest records 0 .. 1,023, proposal records
//   1,024 .. 2,047); "draft features" F x H x P x 4; "row tables"/"row sums"
//   regrown when too short for rows of F x H.
// The drafter's passes share the model's "x", "hn" and "A" .. "E" rows, so a
// drafter whose widths do not fit them is refused here.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "engine/models/mtp_quantize.h"
#include "engine/models/qwen35.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using u64 = std::uint64_t;

constexpr const char* kBadShape = "Unsupported drafter shape";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::int32_t int32_of(const json::Value& v, std::int64_t fallback) {
  const std::int64_t n = v.as_int(fallback);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

QLinear Qwen35::convert_bf16(const SafeTensors& st, const std::string& name, u64& counted) {
  const TensorRef& t = st.get(name);
  if (t.dtype != "BF16") throw std::runtime_error("Drafter tensor is not bf16: " + name);
  if (t.shape.size() != 2 || t.shape[0] <= 0 || t.shape[1] <= 0 || t.shape[1] % 512 != 0 ||
      t.shape[0] > std::numeric_limits<std::int32_t>::max() || t.shape[1] > std::numeric_limits<std::int32_t>::max()) {
    throw std::runtime_error("Unsupported drafter matrix " + name);
  }
  const u64 rows = static_cast<u64>(t.shape[0]), cols = static_cast<u64>(t.shape[1]);
  // The prediction head's conversion (mtp_quantize.h), 4-bit.
  QLinear q = alloc_quantized(ctx, static_cast<int>(rows), static_cast<int>(cols), 4, 0, nullptr, counted);
  std::vector<std::uint16_t> copy;
  quantize_part(q, 0, q.out_dim, {bf16_elements(st, t, copy), cols, 0, 0});
  return q;
}

bool Qwen35::load_drafter(const std::string& folder, int sequences, u64 budget) {
  if (exists(folder + "/mtp.safetensors")) return load_mtp(folder, sequences, budget);
  if (!is_file(folder + "/config.json") || !is_file(folder + "/model.safetensors")) return false;
  if (pass_rows < 1) throw std::logic_error("load_drafter before allocate");
  std::ifstream in(folder + "/config.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  json::Value cfg;
  if (!in || !json::parse(text.str(), cfg, nullptr)) throw std::runtime_error("Unreadable drafter config");
  if (cfg["architectures"][0].as_string() != "DFlashDraftModel") return false;
  // Capture passes are refused on Qwen4 targets, so a block drafter there
  // could never be fed.
  if (config.hc_count >= 1) return false;
  if (int32_of(cfg["hidden_size"], 0) != config.hidden_size) {
    throw std::runtime_error("This drafter was made for another model size.");
  }

  std::unique_ptr<Drafter, DrafterDeleter> d(new Drafter);
  d->n_layers = int32_of(cfg["num_hidden_layers"], 0);
  d->n_heads = int32_of(cfg["num_attention_heads"], 0);
  d->n_kv_heads = int32_of(cfg["num_key_value_heads"], 0);
  d->head_dim = int32_of(cfg["head_dim"], 0);
  d->intermediate = int32_of(cfg["intermediate_size"], 0);
  d->sliding_window = int32_of(cfg["sliding_window"], 0);
  d->eps = static_cast<float>(cfg["rms_norm_eps"].as_number(1e-6));
  const json::Value& rope = cfg["rope_parameters"]["rope_theta"];
  d->rope_theta = static_cast<float>(rope.is_number() ? rope.as_number(1e7) : cfg["rope_theta"].as_number(1e7));
  const json::Value& dflash = cfg["dflash_config"];
  d->mask_token = int32_of(dflash["mask_token_id"], 0);
  for (const json::Value& id : dflash["target_layer_ids"].items()) d->target_layers.push_back(int32_of(id, 0));

  // Every index and width below becomes an address in the drafting kernels.
  const auto per_row = [&](const metal::GBuf& b) { return b.buf ? b.buf->length() / (4 * u64(pass_rows)) : 0; };
  const u64 qw = u64(std::max(d->n_heads, 0)) * 128, kvw = u64(std::max(d->n_kv_heads, 0)) * 128;
  const u64 iw = u64(std::max(d->intermediate, 0));
  bool ok = d->head_dim == 128 && !d->target_layers.empty() && d->n_layers >= 1 && d->n_heads >= 1 &&
            d->n_kv_heads >= 1 && d->n_heads % d->n_kv_heads == 0 && d->intermediate >= 1 &&
            d->mask_token >= 0 && d->mask_token < config.vocab_size;
  for (std::int32_t l : d->target_layers) ok = ok && l >= 0 && l < config.num_hidden_layers;
  ok = ok && qw <= per_row(A) && qw <= per_row(B) && qw <= per_row(E) && kvw <= per_row(C) &&
       kvw <= per_row(D) && iw <= per_row(A) && iw <= per_row(E);
  if (!ok) throw std::runtime_error(kBadShape);
  const json::Value& types = cfg["layer_types"];
  for (int i = 0; i < d->n_layers; ++i) {
    d->sliding.push_back(types[static_cast<std::size_t>(i)].as_string() == "sliding_attention");
  }
  d->vocab = std::min(config.vocab_size, 98304);

  const u64 ctx_tokens = u64(token_capacity);
  d->slots = std::max(sequences, 1);
  if (budget != 0) {
    const u64 per_slot = ctx_tokens * u64(d->n_layers) * u64(d->n_kv_heads) * 512;
    if (per_slot != 0) d->slots = per_slot > budget ? 1 : static_cast<int>(std::min<u64>(budget / per_slot, u64(d->slots)));
  }

  SafeTensors st;
  st.open(folder);
  const std::int64_t H = config.hidden_size, T = static_cast<std::int64_t>(d->target_layers.size());
  auto shaped = [&](const std::string& name, std::vector<std::int64_t> shape) {
    const TensorRef& t = st.get(name);
    if (t.dtype != "BF16") throw std::runtime_error("Drafter tensor is not bf16: " + name);
    if (t.shape != shape) throw std::runtime_error(kBadShape);
  };
  auto copy = [&](const std::string& name, std::int64_t width) {
    shaped(name, {width});
    const TensorRef& t = st.get(name);
    metal::GBuf b = ctx.alloc(t.nbytes);
    std::memcpy(b.ptr(), st.data(t), t.nbytes);
    return b;
  };
  u64 weights = 0;
  auto convert = [&](const std::string& name, std::int64_t rows, std::int64_t cols) {
    QLinear q = convert_bf16(st, name, weights);
    if (q.out_dim != rows || q.in_dim != cols) throw std::runtime_error(kBadShape);
    return q;
  };
  const std::int64_t Q = d->n_heads * 128, KV = d->n_kv_heads * 128, I = d->intermediate;
  d->fc = convert("fc.weight", H, T * H);
  d->hidden_norm = copy("hidden_norm.weight", H);
  d->norm = copy("norm.weight", H);
  for (int i = 0; i < d->n_layers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    Drafter::DLayer l;
    l.input_layernorm = copy(p + "input_layernorm.weight", H);
    l.post_attention_layernorm = copy(p + "post_attention_layernorm.weight", H);
    l.q_norm = copy(p + "self_attn.q_norm.weight", 128);
    l.k_norm = copy(p + "self_attn.k_norm.weight", 128);
    l.q_proj = convert(p + "self_attn.q_proj.weight", Q, H);
    l.k_proj = convert(p + "self_attn.k_proj.weight", KV, H);
    l.v_proj = convert(p + "self_attn.v_proj.weight", KV, H);
    l.o_proj = convert(p + "self_attn.o_proj.weight", H, Q);
    l.gate_proj = convert(p + "mlp.gate_proj.weight", I, H);
    l.up_proj = convert(p + "mlp.up_proj.weight", I, H);
    l.down_proj = convert(p + "mlp.down_proj.weight", H, I);
    d->layers.push_back(std::move(l));
  }
  d->head = head;
  d->head.out_dim = d->vocab;

  const u64 S = u64(d->slots), cache = S * ctx_tokens * u64(d->n_kv_heads) * 128 * 2;
  for (int i = 0; i < d->n_layers; ++i) {
    d->k_cache.push_back(ctx.alloc(cache, "draft k"));
    d->v_cache.push_back(ctx.alloc(cache, "draft v"));
    d->state_bytes += 2 * cache;
  }
  d->logits = ctx.alloc(u64(d->vocab) * 256, "draft logits");
  d->tokens = ctx.alloc(256);
  d->mask_rows = ctx.alloc(256);
  d->row_ids = ctx.alloc(256);
  for (int r = 0; r < 64; ++r) d->row_ids.ptr<std::int32_t>()[r] = r;
  d->stats = ctx.alloc(1024);
  d->cands = ctx.alloc(65536);
  d->weight_bytes = weights;

  // The model's buffers are made before any is replaced, so a failure leaves
  // the installed drafter with the buffers it was loaded with.
  const u64 W = u64(T) * u64(H), G = u64(row_cap) / 8;
  metal::GBuf rows_buf = ctx.alloc(2048, "draft rows");
  metal::GBuf features = ctx.alloc(W * u64(pass_rows) * 4, "draft features");
  metal::GBuf tables, sums;
  if (!row_tables.buf || row_tables.buf->length() < W * G * 16) {
    tables = ctx.alloc(W * G * 16, "row tables");
    sums = ctx.alloc(G * (W / 64) * 32, "row sums");
  }
  draft_rows = rows_buf;
  draft_features = features;
  if (tables.buf) {
    row_tables = tables;
    row_sums = sums;
    table_owner = {};  // the regrown tables hold no activation's rows yet
  }
  if (drafter) {
    weight_bytes_ -= drafter->weight_bytes;
    state_bytes_ -= drafter->state_bytes;
  }
  weight_bytes_ += d->weight_bytes;
  state_bytes_ += d->state_bytes;
  drafter = std::move(d);
  return true;
}

int Qwen35::draft_vocab() const { return drafter ? drafter->vocab : 0; }

}  // namespace kelvo
