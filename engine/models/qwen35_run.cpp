// qwen35_run.cpp: running whole passes. One pass is embedding, the layers in
// order and the head, recorded into one concurrent compute encoder; a pass of
// 64 rows or more is cut into command buffers of about the command-buffer
// budget of estimated GPU time, so the GPU starts early. Every pass waits for
// all of its GPU work before it returns or throws: nothing of a failed pass is
// left running, and a partly executed pass is never retried.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// KELVO_TIMING, read once per process at the first pass.
bool timing_on() {
  static const bool on = std::getenv("KELVO_TIMING") != nullptr;
  return on;
}

double gpu_ms(const gpu::CommandBuffer& cb) { return (cb.gpu_end_time() - cb.gpu_start_time()) * 1000.0; }

}  // namespace

void Qwen35::encode_mlp(gpu::ComputeEncoder* enc, int index, u32 rows) {
  encode_mlp_L(enc, layers[static_cast<std::size_t>(index)], rows);
}

double Qwen35::row_layer_ms() const {
  if (row_layer_time > 0) return row_layer_time;
  return static_cast<double>(weight_bytes_) * 3.6 / std::max(config.num_hidden_layers, 1) / 3e12 * 1000.0;
}

void Qwen35::capture_taps(gpu::ComputeEncoder* enc, int l, u32 n) {
  const auto at = std::find(tap_layers.begin(), tap_layers.end(), l);
  if (at == tap_layers.end() || n == 0) return;
  const u32 H = static_cast<u32>(config.hidden_size);
  const std::uint64_t t = static_cast<std::uint64_t>(at - tap_layers.begin());
  enc->set_compute_pipeline_state(ctx.pipe("gather_rows"));
  encode::bind(enc, x, 0);
  encode::bind(enc, {taps_buf.buf, taps_buf.off + std::uint64_t{H} * static_cast<std::uint64_t>(tap_stride) * t * 4}, 1);
  encode::bind(enc, out_rows, 2);
  encode::constants(enc, {H}, 3);
  enc->dispatch_threads({H, n, 1}, {256, 1, 1});
}

double Qwen35::run(const metal::PassPlanT<metal::GBuf>& plan) {
  // 1-2.
  cancel_armed();
  chain_mark_slot = chain_mark_pos = -1;
  setup_pass(plan);
  for (const auto& seg : plan.segments) refuse_lost(seg.slot);
  // The n-gram history moves on before anything is encoded; a pass that
  // fails before it commits anything puts it back with the rollbacks.
  const std::vector<std::int32_t> history = recent_tokens, verify_row = ple_verify_row,
                                  verify_tokens = ple_verify_tokens;
  const std::int32_t verify_slot = ple_verify_slot;
  ple_gather(plan);
  const u32 rows = pass_row_count;
  const u32 segments = static_cast<u32>(plan.segments.size());
  const int L = config.num_hidden_layers;

  // 3-9.
  const Clock::time_point start = Clock::now();
  std::vector<std::shared_ptr<gpu::CommandBuffer>> committed;
  std::vector<Rollback> taken;  // the queued rollbacks this pass's first buffer carries
  // Once a buffer is committed, some of the pass may have run: its slots and
  // those of the rollbacks it carried are lost.
  auto lose_pass = [&] {
    for (const auto& seg : plan.segments) lost[static_cast<std::size_t>(seg.slot)] = 1;
    lose_slots(taken);
  };
  // Whatever fails: end the open encoder and wait for every committed
  // buffer; with none committed the rollbacks go back into their queue.
  // The gate is drained too, so that no job of the pass runs on; its error
  // gives way to the one passed on.
  auto settle = [&] {
    if (cur_enc) cur_enc->end_encoding();
    cur_enc = nullptr;
    cur_cb.reset();
    for (auto& cb : in_flight) committed.push_back(cb);
    in_flight.clear();
    for (auto& cb : committed) cb->wait_until_completed();
    if (gate_engaged) {
      gate_engaged = false;
      try {
        expert_gate->drain();
      } catch (const std::exception&) {
      }
    }
    last_no_output = false;
    if (committed.empty()) {
      rollbacks.insert(rollbacks.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
      recent_tokens = history;
      ple_verify_row = verify_row;
      ple_verify_tokens = verify_tokens;
      ple_verify_slot = verify_slot;
    } else {
      lose_pass();
    }
  };
  try {
    cur_cb = ctx.queue->command_buffer_with_unretained_references();
    // 4.
    taken = encode_rollback(*cur_cb);
    cur_enc = cur_cb->compute_encoder(gpu::DispatchType::kConcurrent);
    pass_snapshot = plan.snapshot;
    // 6. The queued drafter ingests read the last pass's features, which this
    // pass's capture overwrites.
    if (!pending_ingests.empty()) {
      encode_pending(*cur_cb, cur_enc);
      cur_enc->memory_barrier(gpu::BarrierScope::kBuffers);
    }
    encode_embed(cur_enc, plan);
    table_owner = {};
    table_owner2.reset();
    pass_tape = plan.tape;

    // 10-12.
    const bool splitting = rows >= 64 && sw.cb_budget_ms > 0;
    const double u = splitting ? row_layer_ms() * rows : 0.0;
    last_no_output = sw.tail_trim && plan.out_rows.empty() && !plan.capture && !plan.tape && plan.parents.empty() &&
                     tap_layers.empty();
    in_flight.clear();
    // 11. Small passes over streamed experts let the GPU wait at the gate.
    const bool engage = expert_cache_ != nullptr && sw.expert_gate_rows != 0 &&
                        rows <= static_cast<u32>(sw.expert_gate_rows) && !splitting;
    if (engage && expert_gate == nullptr) expert_gate = std::make_unique<ExpertGate>(ctx.device);
    gate_engaged = engage;

    // 13.
    double s = 0;
    for (int l = 0; l < L; ++l) {
      encode_layer(cur_enc, l, rows, segments);
      if (plan.capture) capture_features(cur_enc, l, rows, 0);
      if (!plan.out_rows.empty() && !tap_layers.empty()) capture_taps(cur_enc, l, static_cast<u32>(plan.out_rows.size()));
      s += u;
      if (splitting && l != L - 1 && s + u > sw.cb_budget_ms) {
        cur_enc->end_encoding();
        cur_enc = nullptr;
        cur_cb->commit();
        committed.push_back(std::move(cur_cb));
        cur_cb = ctx.queue->command_buffer_with_unretained_references();
        cur_enc = cur_cb->compute_encoder(gpu::DispatchType::kConcurrent);
        s = 0;
      }
    }

    // 14-16.
    last_no_output = false;
    for (auto& cb : in_flight) committed.push_back(cb);
    in_flight.clear();
    // 15. The Qwen4 prediction head starts from the whole set of streams
    // after the last layer, its last sublayer folded in.
    if (plan.capture && config.hc_count >= 1 && drafter && drafter->is_mtp) {
      if (inject_pending) encode_inject(cur_enc, inject_rows);
      inject_pending = false;
      const u32 W = static_cast<u32>(config.hc_count) * static_cast<u32>(config.hidden_size);
      cur_enc->set_compute_pipeline_state(ctx.pipe("feat_copy"));
      encode::bind(cur_enc, streams, 0);
      encode::bind(cur_enc, draft_features, 1);
      encode::constants(cur_enc, {W, 0u, W}, 2);
      cur_enc->dispatch_threads({W, rows, 1}, {256, 1, 1});
    }
    encode_head(cur_enc, static_cast<u32>(plan.out_rows.size()));
    cur_enc->end_encoding();
    cur_enc = nullptr;
  } catch (...) {
    settle();
    throw;
  }
  const std::shared_ptr<gpu::CommandBuffer> last = std::move(cur_cb);
  cur_cb.reset();
  const Clock::time_point commit_time = Clock::now();
  last->commit();

  // 17-19.
  last->wait_until_completed();
  double D = gpu_ms(*last);
  for (auto& cb : committed) cb->wait_until_completed();
  try {
    const bool gated = gate_engaged;
    gate_engaged = false;
    if (gated) expert_gate->drain();
    for (auto& cb : committed) {
      metal::check_gpu(*cb);
      D += gpu_ms(*cb);
    }
    metal::check_gpu(*last);
  } catch (...) {
    lose_pass();
    throw;
  }

  // 20-21.
  if (D > 0 && rows >= 64 && sw.cb_budget_ms > 0) {
    const double g = D / (static_cast<double>(rows) * std::max(L, 1));
    row_layer_time = row_layer_time > 0 ? (g + row_layer_time) * 0.5 : g;
  }
  after_pass(plan);

  // 22.
  if (timing_on()) {
    std::fprintf(stderr, "pass rows=%u encode %.2f ms, commit->done %.2f ms, gpu %.2f ms in %zu command buffers\n",
                 rows, std::chrono::duration<double, std::milli>(commit_time - start).count(),
                 seconds_since(commit_time) * 1000.0, D, committed.size() + 1);
  }
  // 24-25.
  if (plan.snapshot >= 0 && plan.tape && plan.parents.empty() && !plan.segments.empty()) {
    chain_mark_slot = plan.snapshot;
    chain_mark_pos = plan.segments.front().start;
  }
  return seconds_since(start);
}

// Wave mode: with streamed experts, several plans go through the layers a
// wave at a time (as many layers as the cache holds experts for, less one),
// each plan's residual parked in the "pass stash" between waves, so that
// each wave's experts are read from disk once for all plans. Every command
// buffer is waited for before the next plan is encoded.
double Qwen35::run_passes(const std::vector<metal::PassPlanT<metal::GBuf>>& plans) {
  cancel_armed();
  chain_mark_slot = chain_mark_pos = -1;
  bool wave = expert_cache_ != nullptr && plans.size() >= 2 && tap_layers.empty() && pending_ingests.empty();
  for (const auto& p : plans) {
    wave = wave && !p.capture && !p.tape && p.parents.empty() && p.images.empty() && p.snapshot < 0;
  }
  if (!wave) {
    double total = 0;
    for (const auto& plan : plans) total += run(plan);
    return total;
  }
  const Clock::time_point start = Clock::now();
  const Qwen35Config& c = config;
  const int L = c.num_hidden_layers;
  const std::uint64_t W = static_cast<std::uint64_t>(c.hidden_size) * static_cast<std::uint64_t>(std::max(c.hc_count, 1));
  const metal::GBuf& residual = c.hc_count >= 1 ? streams : x;
  const std::uint64_t block = W * static_cast<std::uint64_t>(pass_rows) * 4;
  if (stash.buf == nullptr || stash.buf->length() - stash.off < plans.size() * block) {
    stash = ctx.alloc(plans.size() * block, "pass stash");
  }
  const int w = std::max(expert_cache_->slots / std::max(c.num_experts, 1), 2) - 1;
  for (int o = 0; o < L; o += w) {
    const int e = std::min(o + w, L);
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const auto& plan = plans[i];
      setup_pass(plan);
      if (c.ple_layer >= o && c.ple_layer < e) ple_gather(plan);
      const u32 rows = pass_row_count;
      const metal::GBuf parked{stash.buf, stash.off + i * block};
      in_flight.clear();
      try {
        cur_cb = ctx.queue->command_buffer_with_unretained_references();
        pass_snapshot = -1;
        cur_enc = cur_cb->compute_encoder(gpu::DispatchType::kConcurrent);
        if (o > 0) {
          tape_copy(cur_enc, parked, residual, static_cast<u32>(rows * W));
          cur_enc->memory_barrier(gpu::BarrierScope::kBuffers);
        } else {
          encode_embed(cur_enc, plan);
        }
        table_owner = {};
        table_owner2.reset();
        pass_tape = false;
        last_no_output = sw.tail_trim && plan.out_rows.empty();
        for (int l = o; l < e; ++l) encode_layer(cur_enc, l, rows, static_cast<u32>(plan.segments.size()));
        last_no_output = false;
        if (e == L) {
          encode_head(cur_enc, static_cast<u32>(plan.out_rows.size()));
        } else {
          cur_enc->memory_barrier(gpu::BarrierScope::kBuffers);
          tape_copy(cur_enc, residual, parked, static_cast<u32>(rows * W));
        }
        cur_enc->end_encoding();
        cur_enc = nullptr;
        const std::shared_ptr<gpu::CommandBuffer> cb = std::move(cur_cb);
        cb->commit();
        metal::wait_checked(*cb);
        for (auto& earlier : in_flight) metal::check_gpu(*earlier);
        in_flight.clear();
      } catch (...) {
        if (cur_enc) cur_enc->end_encoding();
        cur_enc = nullptr;
        cur_cb.reset();
        for (auto& cb : in_flight) cb->wait_until_completed();
        in_flight.clear();
        last_no_output = false;
        throw;
      }
      if (e == L) after_pass(plan);
    }
  }
  return seconds_since(start);
}

}  // namespace kelvo
