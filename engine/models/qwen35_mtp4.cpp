// qwen35_mtp4.cpp: the multi-token-prediction head's layer pass in the Qwen4
// form. Its hidden input is a whole set of hyper-connection streams per row
// (W = hc_count x hidden_size floats), so the head's input projection works
// per stream and its layer runs on streams like the model's own layers:
//
//   embed4 tokens -> "mtp embedding"       | rms_wide hidden -> "stream norm"
//   norm "mtp embedding" -> "hn"; fc_embedding "hn" -> "x"
//   per stream s: fc_hidden "stream norm"[s] -> "streams"[s]  (row stride W)
//   hc_add_all: every stream += "x"
//   the layer (index -1) on the streams; its caches are the head's
//   without ingest: the final mixer collapses the streams into "hlog", and
//   the head product writes the logits
//
// An ingest pass needs only the layer's cache writes: the layer runs as a
// no-output layer and no logits are written.
#include <stdexcept>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using encode::at;
using encode::barrier;
using encode::bind;
using encode::constants;
using encode::f32_bits;

}  // namespace

void Qwen35::encode_mtp4(gpu::ComputeEncoder* enc, u32 rows, const metal::GBuf& tokens, const metal::GBuf& hidden,
                         const metal::GBuf& slots, const metal::GBuf& positions, bool ingest,
                         const metal::GBuf& logits) {
  // 1. Every row lands in the pass buffers ("x", "streams", "hlog", ...),
  // which hold pass_rows rows.
  if (rows == 0 || pass_rows < 0 || rows > static_cast<u32>(pass_rows)) throw std::logic_error("encode_mtp4: rows");
  if (!drafter || !drafter->is_mtp || !drafter->qwen4_form) throw std::logic_error("encode_mtp4: no Qwen4 head");
  const Drafter& d = *drafter;
  const u32 H = static_cast<u32>(config.hidden_size), hc = static_cast<u32>(config.hc_count);
  const u32 W = H * hc;

  // 2. A sublayer output still waiting in "x" belongs to the streams it was
  // made from; "x" is overwritten below.
  if (inject_pending) encode_inject(enc, inject_rows);
  inject_pending = false;
  table_owner = {};
  table_owner2.reset();

  // 3. Different buffers: no barrier between the two.
  encode::embed4(ctx, enc, embed_weight, embed_scales, embed_biases, tokens, d.mtp_embedding, H, rows);
  enc->set_compute_pipeline_state(ctx.pipe("rms_wide"));
  bind(enc, hidden, 0);
  bind(enc, d.pre_fc_norm_hidden, 1);
  bind(enc, stream_norm, 2);
  constants(enc, {W}, 3);
  constants(enc, {f32_bits(config.rms_norm_eps)}, 4);
  enc->dispatch_threadgroups({rows, 1, 1}, {1024, 1, 1});
  barrier(enc);

  // 4.
  norm(enc, d.mtp_embedding, d.pre_fc_norm_embedding, hn, H, rows, {}, false);
  barrier(enc);
  encode_linear(enc, d.fc_embedding, hn, H, x, H, rows, false, {});
  barrier(enc);

  // 5. One hidden projection shared by the streams, each stream a column
  // block of its W-wide row.
  for (u32 s = 0; s < hc; ++s) {
    encode_linear(enc, d.fc_hidden, at(stream_norm, u64{s} * H * 4), W, at(streams, u64{s} * H * 4), W, rows, false,
                  {});
    barrier(enc);
  }
  forget_tables(stream_norm);

  // 6.
  enc->set_compute_pipeline_state(ctx.pipe("hc_add_all"));
  bind(enc, streams, 0);
  bind(enc, x, 1);
  constants(enc, {H, hc}, 2);
  enc->dispatch_threads({H, rows, 1}, {256, 1, 1});
  barrier(enc);

  // 7.
  mtp_no_output = ingest;
  encode_layer_L(enc, d.mtp_layer, -1, rows, 0, d.mtp_k, d.mtp_v, slots, positions);
  mtp_no_output = false;

  // 8. An ingest keeps only the cache writes: whatever the layer left for
  // the streams is dropped.
  if (ingest) {
    inject_pending = false;
  } else {
    barrier(enc);
    if (inject_pending) encode_inject(enc, inject_rows);
    inject_pending = false;
    encode_hc(enc, d.hc_mixer, streams, rows, hlog, {}, false, false);
    encode_linear(enc, d.head, hlog, H, logits, static_cast<u32>(d.vocab), rows, false, {});
    barrier(enc);
  }
  // 9.
  table_owner = {};
}

}  // namespace kelvo
