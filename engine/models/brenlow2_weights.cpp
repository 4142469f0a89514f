// brenlow2_weights.cpp: Brenlow2 text runs, tensor views, KVANT matrices and
// the weight binding.
//
// Every view is checked against what the kernels read before a kernel can
// read it: dtype and element count from the format table
// (brenlow2_formats.h), the widths of each KVANT matrix, so a checkpoint of
// other shapes is refused ("Unexpected Brenlow weight shape: " + name)
// instead of being read past its end.
#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "engine/models/brenlow2.h"
#include "engine/models/brenlow2_formats.h"
#include "engine/models/weight_views.h"

namespace kelvo {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;
using weight_views::elements;

// Turns the text model's tensors into the buffers and matrices that the layers hold.
// wrap_text_runs() wraps stretches of the model files as shared views, and tensor() then finds a
// tensor's place inside one of them, so the runs must exist before bind_weights() starts.
// bind_weights() goes through the model-wide weights and then layer by layer, refilling a table of
// expected formats for each. Plain tensors pass through checked() and quantised ones through
// qlinear8(), and both end in tensor(), which also keeps the byte count. A mismatch throws, which
// leaves the binding incomplete.
constexpr const char* kPrefix = "model.llm.";

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

[[noreturn]] void bad_shape(const std::string& name) { fail("Unexpected Brenlow weight shape: " + name); }

i64 dim(const TensorRef& t, std::size_t i, i64 absent) { return t.shape.size() > i ? t.shape[i] : absent; }

}  // namespace

// --- Views ----------------------------------------------------------------------

void Brenlow2::wrap_text_runs() {
  const u64 P = weight_views::page_size();
  const auto& files = tensors.files();
  runs.assign(files.size(), {});
  // run_ends[f][i] is the end of runs[f][i]. The two lists grow together, and tensor() relies on
  // the shared index.
  run_ends.assign(files.size(), {});
  // (start, end, text) of every tensor, per file.
  std::vector<std::vector<std::tuple<u64, u64, bool>>> lists(files.size());
  for (const auto& [name, t] : tensors.tensors()) {
    // Tensors without the prefix are listed too, because one lying between two text tensors must
    // end the run.
    lists[static_cast<std::size_t>(t.file)].emplace_back(t.offset, t.offset + t.nbytes, name.rfind(kPrefix, 0) == 0);
  }
  for (std::size_t f = 0; f < files.size(); ++f) {
    auto& list = lists[f];
    std::sort(list.begin(), list.end());
    std::size_t i = 0;
    while (i < list.size()) {
      if (!std::get<2>(list[i])) {
        ++i;
        continue;
      }
      // The wrapped range starts and ends on page boundaries. With 16384-byte pages, text tensors
      // covering 20000 to 50000 give a run from 16384 to 65536, or to the end of the file if that
      // comes first.
      const u64 start = weight_views::round_down(std::get<0>(list[i]), P);
      u64 end = std::get<1>(list[i]);
      // Neighbouring text tensors join one run, gaps included, until a tensor of another kind
      // follows in offset order. The maximum keeps the end right even if an earlier tensor reaches
      // further than a later one.
      for (++i; i < list.size() && std::get<2>(list[i]); ++i) end = std::max(end, std::get<1>(list[i]));
      end = std::min(weight_views::round_up(end, P), files[f].size);
      runs[f].emplace_back(start, ctx.wrap(const_cast<std::uint8_t*>(files[f].addr) + start, end - start));
      run_ends[f].push_back(end);
    }
  }
}

// Takes the name without the prefix and returns either a view into a run or a private copy. Each
// call adds the tensor to bound_ and to weight_bytes_, so binding one name twice counts it twice.
metal::GBuf Brenlow2::tensor(const std::string& name) {
  const TensorRef& t = tensors.get(kPrefix + name);
  bound_.push_back(&t);
  weight_bytes_ += t.nbytes;
  // A tensor whose file offset is not a multiple of 16 gets its own allocation, where it starts at
  // offset 0. An offset of 4104 leaves 8 and is copied, while 4112 is used in place.
  if (t.offset % 16 != 0) {
    metal::GBuf copy = ctx.alloc(t.nbytes);
    std::memcpy(copy.ptr(), tensors.data(t), t.nbytes);
    return copy;
  }
  const auto f = static_cast<std::size_t>(t.file);
  for (std::size_t i = 0; i < runs[f].size(); ++i) {
    const auto& [start, view] = runs[f][i];
    // The whole tensor must lie inside the run. The returned offset counts from the run's
    // page-aligned start, not from the start of the file.
    if (start <= t.offset && t.offset + t.nbytes <= run_ends[f][i]) {
      // Many tensors share one run, so its buffer is listed only the first time.
      if (std::find(run_buffers.begin(), run_buffers.end(), view.buf) == run_buffers.end()) {
        run_buffers.push_back(view.buf);
      }
      return {view.buf, t.offset - start};
    }
  }
  fail("Brenlow weight outside the text runs: " + name);
}

// Works out the input width and the bit width from the shapes alone. Scales of [2304, 36] give K =
// 64 x 36 = 2304; codes 288 words wide then give 288 x 32 / 2304 = 4 bits, and 576 words give 8.
QLinear Brenlow2::qlinear8(const std::string& name) {
  const TensorRef* w = tensors.find(kPrefix + name);
  if (w == nullptr) fail("Missing Brenlow weight " + name);
  const TensorRef* s = tensors.find(kPrefix + name + ".kvant_scales");
  if (s == nullptr) fail("Brenlow weight " + name + " is not quantised (this engine reads KVANT packs).");
  const TensorRef& b = tensors.get(kPrefix + name + ".kvant_biases");
  const i64 N = dim(*w, 0, 1), K = 64 * dim(*s, 1, 1);
  // Codes U32 [N, K x bits / 32], scales and biases BF16 [N, K / 64]: the
  // quantised products read exactly these (a K of 0 would divide by zero).
  const i64 bits = K > 0 ? dim(*w, 1, 1) * 32 / K : 0;
  // The division that gives bits truncates, so the product is compared again: 289 words would also
  // yield 4, but 9248 is not 4 x 2304. Each rank test stands before the shape index that depends
  // on it.
  const bool ok = (bits == 4 || bits == 8) && w->dtype == "U32" && w->shape.size() == 2 &&
                  w->shape[1] * 32 == bits * K && s->dtype == "BF16" && s->shape.size() == 2 && s->shape[0] == N &&
                  b.dtype == "BF16" && b.shape == s->shape && N >= 1 && N <= INT32_MAX && K >= 64 &&
                  K <= INT32_MAX;
  if (!ok) fail("Unsupported quantisation of " + name);
  QLinear q;
  q.weight = tensor(name);
  q.scales = tensor(name + ".kvant_scales");
  q.biases = tensor(name + ".kvant_biases");
  q.in_dim = static_cast<std::int32_t>(K);
  q.out_dim = static_cast<std::int32_t>(N);
  q.bits = static_cast<std::uint32_t>(bits);
  return q;
}

// A negative count means the product of the shape in the format table; a caller passes its own
// count where the checkpoint decides the number of rows. Only the type and the element count are
// compared, so another shape with the same total passes.
metal::GBuf Brenlow2::checked(const Brenlow2Format& f, std::int64_t count) {
  const TensorRef& t = tensors.get(kPrefix + f.name);
  if (count < 0) {
    count = 1;
    for (const i64 d : f.shape) count *= d;
  }
  if (t.dtype != f.dtype || elements(t) != count) bad_shape(f.name);
  return tensor(f.name);
}

// --- Binding ---------------------------------------------------------------------

void Brenlow2::bind_weights() {
  const Brenlow2Config& c = config;
  const i64 H = c.hidden_size;
  std::unordered_map<std::string, Brenlow2Format> table;
  auto fill_table = [&](std::vector<Brenlow2Format> formats) {
    // The table describes one group of weights at a time, so a name from the previous layer is no
    // longer found and at() throws for it.
    table.clear();
    for (Brenlow2Format& f : formats) table.emplace(f.name, std::move(f));
  };
  auto bind = [&](const std::string& name) { return checked(table.at(name)); };
  auto matrix = [&](const std::string& name) {
    const Brenlow2Format& f = table.at(name);
    QLinear q = qlinear8(name);
    // The table lists a matrix as [outputs, inputs]. qlinear8() only proves that the pack agrees
    // with itself; this ties it to the configuration.
    if (q.out_dim != f.shape[0] || q.in_dim != f.shape[1]) bad_shape(name);
    return q;
  };

  // 1-2: the embedding, norms, output query and unembedding.
  fill_table(brenlow2_model_formats(c));
  const TensorRef& e = tensors.get(std::string(kPrefix) + "embed.weight");
  if (e.dtype != "BF16") {
    fail("This Brenlow pack quantises the embedding; this engine reads the bf16 embedding (Optimized packs).");
  }
  if (e.shape.size() != 2 || e.shape[0] < 1 || e.shape[1] != H) bad_shape("embed.weight");
  embed = tensor("embed.weight");
  embed_norm = bind("embed_norm.weight");
  final_norm = bind("norm.weight");
  output_query = bind("attn_res.output_query");
  unembed = qlinear8("unembed.weight");
  // Rows of a padded vocabulary beyond unpadded_vocab_size are never computed.
  if (unembed.in_dim != H || unembed.out_dim < c.unpadded_vocab_size) bad_shape("unembed.weight");
  unembed.out_dim = c.unpadded_vocab_size;

  // 3: the cross-pass queries, copied in the controllers' order: per core
  // position j, Q row 2j, KV rows 2j and 2j + 1, Q row 2j + 1.
  const i64 C = i64{c.core_end} - c.core_start;
  const TensorRef& cq = tensors.get(std::string(kPrefix) + "middle_cycle_cross_pass_queries");
  const TensorRef& ckv = tensors.get(std::string(kPrefix) + "middle_cycle_cross_pass_kv_queries");
  for (const TensorRef* t : {&cq, &ckv}) {
    if (t->dtype != "F32" || t->shape.empty() || t->shape[0] != 2 * C) fail("Unexpected Brenlow cross-pass queries.");
  }
  for (const TensorRef* t : {&cq, &ckv}) {
    if (elements(*t) != 2 * C * H) bad_shape(t->name.substr(std::strlen(kPrefix)));
  }
  // Four rows of H floats per core layer, thus H x 16 bytes each: 36864 bytes for H = 2304.
  message_queries = ctx.alloc(static_cast<u64>(H * C) * 16, "message queries");
  {
    const auto* qrows = reinterpret_cast<const std::uint8_t*>(tensors.data(cq));
    const auto* kvrows = reinterpret_cast<const std::uint8_t*>(tensors.data(ckv));
    auto* out = message_queries.ptr<std::uint8_t>();
    const u64 row = static_cast<u64>(H) * 4;
    for (i64 j = 0; j < C; ++j) {
      const std::uint8_t* src[4] = {qrows + 2 * j * row, kvrows + 2 * j * row, kvrows + (2 * j + 1) * row,
                                    qrows + (2 * j + 1) * row};
      for (const std::uint8_t* s : src) {
        std::memcpy(out, s, row);
        out += row;
      }
    }
  }
  // These rows are copied without tensor(), so their bytes are added here.
  weight_bytes_ += message_queries.buf->length();

  // 4: the layers.
  layers.assign(static_cast<std::size_t>(c.num_hidden_layers), Layer{});
  for (int n = 0; n < c.num_hidden_layers; ++n) {
    Layer& L = layers[static_cast<std::size_t>(n)];
    const std::string lp = "layers." + std::to_string(n) + ".";
    L.local = c.is_local(n);
    L.block_start = n % c.n_layers_per_attn_res_block == 0;
    // One tensor stands for the whole set of controllers. It must be present exactly on the core
    // layers, and the flag then selects the format table for the layer.
    L.has_controllers = tensors.find(kPrefix + lp + "controllers.attn.down_weight") != nullptr;
    if (L.has_controllers != (c.core_start <= n && n < c.core_end)) fail("Brenlow controllers outside the core.");
    fill_table(brenlow2_layer_formats(c, n, L.has_controllers));

    if (L.local) {
      L.q_norm = bind(lp + "attn_norm.weight");
    } else {
      L.q_norm = bind(lp + "q_input_norm.weight");
      L.k_norm = bind(lp + "k_input_norm.weight");
      L.v_norm = bind(lp + "v_input_norm.weight");
    }
    L.mlp_norm = bind(lp + "mlp_norm.weight");
    L.wq_du = matrix(lp + "wq_du.weight");
    L.wk_dv = matrix(lp + "wk_dv.weight");
    L.wv_dv = matrix(lp + "wv_dv.weight");
    L.wr_du = matrix(lp + "wr_du.weight");
    L.gate_attn = matrix(lp + "gate_attn.weight");
    L.wo_ud = matrix(lp + "wo_ud.weight");
    L.attn_sink_proj = bind(lp + "attn_sink_proj.weight");
    L.q_l2_clip = bind(lp + "q_l2_clip.scale");
    L.rel_l2_clip = bind(lp + "rel_l2_clip.scale");
    L.rel_logits_proj = bind(lp + "rel_logits_proj.proj");
    if (L.local) {
      L.k_sconv = bind(lp + "k_sconv.weight");
      L.v_sconv = bind(lp + "v_sconv.weight");
    } else {
      // A global layer binds both static taps and projections for its key and value convolutions;
      // a local layer has only the static ones.
      L.k_sconv = bind(lp + "k_sconv.static_w");
      L.v_sconv = bind(lp + "v_sconv.static_w");
      L.k_sconv_proj = bind(lp + "k_sconv.weight_proj");
      L.v_sconv_proj = bind(lp + "v_sconv.weight_proj");
    }
    L.attn_sconv = bind(lp + "attn_sconv.weight");
    L.mlp_sconv = bind(lp + "mlp_sconv.weight");
    // Layer 0 has no attention depth queries, so the list is shifted by one: layer 1 takes
    // attn_queries.0.
    if (n > 0) {
      const std::string name = "attn_res.attn_queries." + std::to_string(n - 1);
      const TensorRef& t = tensors.get(kPrefix + name);
      // Clamping before the narrowing cast keeps a huge row count from wrapping to a valid one:
      // 4294967297 would become 1, but is held at 4 and refused below. A tensor that is not
      // two-dimensional counts as one query.
      L.n_attn_queries = t.shape.size() == 2 ? static_cast<std::int32_t>(std::clamp<i64>(t.shape[0], 0, 4)) : 1;
      if (L.n_attn_queries != (L.local ? 1 : 3)) fail("Unexpected Brenlow depth queries.");
      L.attn_queries = checked(table.at(name), L.n_attn_queries * H);
    }
    L.mlp_queries = bind("attn_res.mlp_queries." + std::to_string(n));
    L.router_w = bind(lp + "mlp.gate.weight");
    L.router_b = bind(lp + "mlp.gate.bias");
    const std::string ex = lp + "mlp.experts.";
    // Tested before the binds so that a pack with other experts gets this message instead of a
    // shape error.
    if (tensors.get(kPrefix + ex + "w13_weight").dtype != "U8") fail("This Brenlow pack's experts are not NVFP4.");
    L.w13 = bind(ex + "w13_weight");
    L.w13_scale = bind(ex + "w13_weight_scale");
    L.w13_amax = bind(ex + "w13_weight_amax");
    L.w13_outer = bind(ex + "w13_weight_outer_scale_denominator");
    L.w2 = bind(ex + "w2_weight");
    L.w2_scale = bind(ex + "w2_weight_scale");
    L.w2_amax = bind(ex + "w2_weight_amax");
    L.w2_outer = bind(ex + "w2_weight_outer_scale_denominator");
    if (L.has_controllers) {
      // The index order matches the four message query rows of a core layer: attention, key,
      // value, then FFN. Changing one order without the other would pair controllers with the
      // wrong queries.
      const char* names[] = {"attn", "k", "v", "mlp"};
      for (int i = 0; i < 4; ++i) {
        const std::string cp = lp + "controllers." + names[i] + ".";
        L.ctrl_down[static_cast<std::size_t>(i)] = bind(cp + "down_weight");
        L.ctrl_forget[static_cast<std::size_t>(i)] = bind(cp + "forget_weight");
        L.ctrl_gain[static_cast<std::size_t>(i)] = bind(cp + "gain_weight");
      }
    }
  }
}

}  // namespace kelvo
