// qwen35_moe.cpp: the mixture-of-experts feed-forward block of a layer.
//
//   router            hn -> C (expert logits per row)
//   forecast          streamed layers, short passes: the next layers' routers
//                     on hn -> "forecast logits"
//   shared gate       hn -> D (one logit per row)
//   shared expert     hn -> A, E (fused pair: A = SiLU(gate) x up at once)
//   moe_route         C -> idx, w, pairs grouped by expert, offsets, active
//   residency stop    streamed layers: the chosen experts are read into
//                     slots before the expert kernels run (below)
//   swiglu            A = SiLU(A) x E, when the pair was not fused
//   moe_gu            per pair SiLU(gate) x up through the expert's slot
//   shared down       A -> F
//   moe_down          per pair the expert's down projection
//   moe_combine       x += sum_j w_j out_j + sigmoid(D) F
//
// The slot map names, per expert, the slot whose weights the expert kernels
// read: "expert ids" (identity) when the experts are resident, else this
// layer's row of the expert cache's "expert slots".
#include <algorithm>
#include <cstdint>
#include <string>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using encode::at;
using encode::barrier;

}  // namespace

void Qwen35::encode_moe(gpu::ComputeEncoder* enc, const Layer& layer, int index, u32 rows) {
  const Qwen35Config& c = config;
  const u32 H = static_cast<u32>(c.hidden_size), Ex = static_cast<u32>(c.num_experts);
  const u32 k = static_cast<u32>(c.num_experts_per_tok), Im = static_cast<u32>(c.moe_intermediate_size);
  const int L = c.num_hidden_layers;
  const u64 P = static_cast<u64>(pass_rows);
  // 1. Only a layer of the stack streams; the multi-token-prediction layer
  // (index -1) keeps its experts resident.
  const bool streamed = expert_cache_ != nullptr && index >= 0 && index < L &&
                        &layers[static_cast<std::size_t>(index)] == &layer;

  // 2. Router.
  encode_linear(enc, layer.router, hn, H, C, Ex, rows, false, {});

  // 3. Forecast of the next layers' routing (their router on this input).
  int n = 0;
  if (streamed && rows <= static_cast<u32>(sw.forecast_rows)) {
    n = std::max(0, std::min(L - index - 1, sw.forecast_depth));
    if (n >= 1 && forecast_logits.buf == nullptr) {
      forecast_logits = ctx.alloc(u64{Ex} * P * 16, "forecast logits");
      forecast_idx = ctx.alloc(u64{k} * P * 16, "forecast idx");
      forecast_w = ctx.alloc(u64{k} * P * 16, "forecast w");
      forecast_pairs = ctx.alloc(u64{k} * P * 32, "forecast pairs");
      forecast_offsets = ctx.alloc((u64{Ex} + 1) * 16, "forecast offsets");
      forecast_active = ctx.alloc(u64{k} * P * 16 + 16, "forecast active");
    }
    // Qwen4 routes its guess of the later layer's MLP input (its mixer on
    // the current streams) when the mixer allows one.
    for (int i = 0; i < n; ++i) {
      const Layer& next = layers[static_cast<std::size_t>(index + 1 + i)];
      metal::GBuf input = hn;
      if (c.hc_count >= 1 && sw.hc_forecast) {
        const metal::GBuf guess = encode_hc_guess(enc, next.mlp_hc, rows, i);
        if (guess.buf) input = guess;
      }
      encode_linear(enc, next.router, input, H, at(forecast_logits, u64(i) * Ex * P * 4), Ex, rows, false, {});
    }
  }

  // 4-5. Shared-expert gate and the shared expert's gate and up products.
  encode_linear(enc, layer.shared_expert_gate, hn, H, D, 1, rows, false, {});
  const u32 Is = static_cast<u32>(layer.gate_proj.out_dim);
  const bool fused = encode_multi(enc, {&layer.gate_proj, &layer.up_proj}, hn, H, {A, E}, rows, true);
  if (!fused) {
    encode_linear(enc, layer.gate_proj, hn, H, A, Is, rows, false, {});
    encode_linear(enc, layer.up_proj, hn, H, E, Is, rows, false, {});
  }

  // 6. Routing (and the forecast layers' routing, same block).
  barrier(enc);
  const u32 route[7] = {rows, Ex, k, c.norm_topk_prob ? 1u : 0u, H, Im, c.hc_count >= 1 ? 1u : 0u};
  const auto& route_pipe = ctx.pipe("moe_route");
  auto encode_route = [&](const metal::GBuf& logits, const metal::GBuf& idx, const metal::GBuf& w,
                          const metal::GBuf& pairs, const metal::GBuf& offsets, const metal::GBuf& active) {
    enc->set_compute_pipeline_state(route_pipe);
    encode::bind(enc, logits, 0);
    encode::bind(enc, idx, 1);
    encode::bind(enc, w, 2);
    encode::bind(enc, pairs, 3);
    encode::bind(enc, offsets, 4);
    encode::constants(enc, route, 5);
    encode::bind(enc, active, 6);
    enc->dispatch_threadgroups({1, 1, 1}, {1024, 1, 1});
  };
  encode_route(C, moe_idx, moe_w, moe_pairs, moe_offsets, moe_active);
  for (int i = 0; i < n; ++i) {
    const u64 ui = static_cast<u64>(i);
    encode_route(at(forecast_logits, ui * Ex * P * 4), at(forecast_idx, ui * k * P * 4),
                 at(forecast_w, ui * k * P * 4), at(forecast_pairs, ui * k * P * 8),
                 at(forecast_offsets, ui * (u64{Ex} + 1) * 4), at(forecast_active, ui * (u64{k} * P * 4 + 4)));
  }

  // 7. The residency stop of a streamed layer.
  const u32 m = std::min(Ex, k * rows);
  metal::GBuf slot_map = expert_ids;
  if (streamed) {
    const int width = sw.forecast_width;
    const u64 stride = u64{k} * P;
    // On the gate's thread (or here): read the routing, list the forecast
    // guesses (by rank, then row; each expert once per forecast layer) and
    // make the chosen experts resident.
    auto residency = [this, index, n, rows, m, k, width, stride] {
      const u32* active = moe_active.ptr<u32>();
      guesses.clear();
      for (int i = 0; i < n; ++i) {
        const u32 h = std::max(1u, std::min(static_cast<u32>(width >> i), k));
        const u32* idx = forecast_idx.ptr<u32>() + static_cast<u64>(i) * stride;
        const std::size_t first = guesses.size();
        for (u32 j = 0; j < h; ++j) {
          for (u32 r = 0; r < rows; ++r) {
            const auto e = static_cast<std::int32_t>(idx[u64{r} * k + j]);
            const bool listed = std::any_of(guesses.begin() + static_cast<std::ptrdiff_t>(first), guesses.end(),
                                            [&](const ExpertCache::Guess& g) { return g.expert == e; });
            if (!listed) {
              guesses.push_back({index + i + 1, e, static_cast<std::uint8_t>(i + 1),
                                 static_cast<std::uint8_t>(std::min(j, 15u))});
            }
          }
        }
      }
      expert_cache_->ensure(index, active + 1, static_cast<int>(std::min(m, active[0])), guesses.data(),
                            static_cast<int>(guesses.size()));
    };
    enc->end_encoding();
    cur_enc = nullptr;
    std::shared_ptr<gpu::CommandBuffer> done = std::move(cur_cb);
    if (gate_engaged) {
      const u64 value = expert_gate->next_value;
      expert_gate->next_value = value + 2;
      done->encode_signal_event(expert_gate->shared_event, value + 1);
      expert_gate->watch(*done);
      done->commit();
      in_flight.push_back(done);
      expert_gate->post(value + 1, value + 2, residency);
      cur_cb = ctx.queue->command_buffer_with_unretained_references();
      cur_cb->encode_wait_for_event(expert_gate->shared_event, value + 2);
    } else {
      done->commit();
      in_flight.push_back(done);
      metal::wait_checked(*done);
      residency();
      cur_cb = ctx.queue->command_buffer_with_unretained_references();
    }
    cur_enc = cur_cb->compute_encoder(gpu::DispatchType::kConcurrent);
    enc = cur_enc;
    slot_map = at(expert_cache_->slot_table, static_cast<u64>(index) * Ex * 4);
  }

  // 8. The shared expert's activation when the pair was not fused.
  if (!fused) encode_swiglu(enc, rows * Is);
  barrier(enc);

  // The expert weights: the stacked views of resident experts, else the
  // cache's part buffers (codes, scales, biases of gate, up and down).
  std::array<metal::GBuf, 9> w;
  u32 bits[3] = {4, 4, 4};
  if (streamed) {
    w = expert_cache_->part_bufs;
  } else {
    const QLinear* mats[3] = {&layer.expert_gate_proj, &layer.expert_up_proj, &layer.expert_down_proj};
    for (int i = 0; i < 3; ++i) {
      w[static_cast<std::size_t>(3 * i)] = mats[i]->weight;
      w[static_cast<std::size_t>(3 * i + 1)] = mats[i]->scales;
      w[static_cast<std::size_t>(3 * i + 2)] = mats[i]->biases;
      bits[i] = mats[i]->bits;
    }
  }

  // 9. Experts' gate and up.
  enc->set_compute_pipeline_state(ctx.pipe("moe_gu"));
  for (u32 i = 0; i < 6; ++i) encode::bind(enc, w[i], i);
  encode::bind(enc, hn, 6);
  encode::bind(enc, moe_act, 7);
  encode::bind(enc, moe_pairs, 8);
  encode::bind(enc, moe_offsets, 9);
  encode::constants(enc, route, 10);
  encode::bind(enc, moe_active, 11);
  encode::bind(enc, slot_map, 12);
  encode::constants(enc, {bits[0], bits[1]}, 13);
  enc->dispatch_threadgroups({encode::up(Im, 8), m, 1}, {64, 1, 1});

  // 10. Shared down projection.
  encode_linear(enc, layer.down_proj, A, Is, F, H, rows, false, {});
  barrier(enc);

  // 11. Experts' down.
  enc->set_compute_pipeline_state(ctx.pipe("moe_down"));
  for (u32 i = 0; i < 3; ++i) encode::bind(enc, w[6 + i], i);
  encode::bind(enc, moe_act, 3);
  encode::bind(enc, moe_out, 4);
  encode::bind(enc, moe_pairs, 5);
  encode::bind(enc, moe_offsets, 6);
  encode::constants(enc, route, 7);
  encode::bind(enc, moe_active, 8);
  encode::bind(enc, slot_map, 9);
  encode::constants(enc, {bits[2]}, 10);
  enc->dispatch_threadgroups({encode::up(H, 8), m, 1}, {64, 1, 1});
  barrier(enc);

  // 12. Combine into the residual.
  enc->set_compute_pipeline_state(ctx.pipe("moe_combine"));
  encode::bind(enc, x, 0);
  encode::bind(enc, F, 1);
  encode::bind(enc, D, 2);
  encode::bind(enc, moe_out, 3);
  encode::bind(enc, moe_w, 4);
  encode::constants(enc, route, 5);
  enc->dispatch_threads({H, rows, 1}, {256, 1, 1});
  barrier(enc);
}

}  // namespace kelvo
