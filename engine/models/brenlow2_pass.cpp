// brenlow2_pass.cpp: a Brenlow 2 pass: its host side (the plan checks, the
// row tables, the attention tiles and the output tables: setup_pass), the
// product primitives the visits and the head share, and `run`, which encodes
// the embedding, every visit in `visits` order (with the message states and
// the slice-1 restart before each repeated core pass) and the head into one
// command buffer.
//
// Every index of a plan becomes an address in a cache, a table or an output
// row, so the whole plan is checked before anything is written (the
// messages are listed at setup_pass in brenlow2.h).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/models/brenlow2.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

[[noreturn]] void bad_plan(const std::string& what) { throw std::runtime_error("bad pass plan: " + what); }

}  // namespace

void Brenlow2::setup_pass(const Plan& plan) {
  const u64 rows = plan.tokens.size();
  // 1-2
  if (rows == 0 || rows > static_cast<u64>(n_rows)) throw std::runtime_error("bad pass size");
  if (!plan.parents.empty() || plan.capture || plan.tape || !plan.images.empty() || plan.snapshot >= 0) {
    throw std::runtime_error("Brenlow 2: this pass kind is not supported yet");
  }
  if (plan.snapshot != -1) bad_plan("snapshot below -1");
  if (plan.slots.size() != rows || plan.positions.size() != rows) {
    bad_plan("slots and positions must have one entry per row");
  }
  const i64 embed_rows = tensors.get("model.llm.embed.weight").shape[0];
  for (u64 r = 0; r < rows; ++r) {
    if (plan.tokens[r] < 0 || plan.tokens[r] >= embed_rows) bad_plan("token outside the embedding");
    if (plan.slots[r] < 0 || plan.slots[r] >= n_slots) bad_plan("slot outside the model's slots");
    if (plan.positions[r] < 0 || plan.positions[r] >= n_context) bad_plan("position outside the slot's context");
  }
  // Segments cover the rows in order, each of one slot whose positions run
  // up from its start; one segment per slot (the convolution-state kernel
  // writes each segment's slot state in parallel).
  {
    u64 next = 0;
    std::vector<bool> seen(static_cast<u64>(n_slots), false);
    for (const Plan::Seg& s : plan.segments) {
      if (s.first < 0 || s.count < 1 || static_cast<u64>(s.first) != next ||
          static_cast<u64>(s.first) + static_cast<u64>(s.count) > rows) {
        bad_plan("segments must cover the rows in order");
      }
      if (s.slot < 0 || s.slot >= n_slots) bad_plan("segment slot outside the model's slots");
      if (seen[static_cast<u64>(s.slot)]) bad_plan("a slot in two segments");
      seen[static_cast<u64>(s.slot)] = true;
      for (u64 i = 0; i < static_cast<u64>(s.count); ++i) {
        const u64 q = static_cast<u64>(s.first) + i;
        if (plan.slots[q] != s.slot) bad_plan("a row's slot differs from its segment's");
        if (static_cast<i64>(plan.positions[q]) != static_cast<i64>(s.start) + static_cast<i64>(i)) {
          bad_plan("positions must run up from their segment's start");
        }
      }
      next = static_cast<u64>(s.first) + static_cast<u64>(s.count);
    }
    if (next != rows) bad_plan("segments must cover the rows in order");
  }
  if (plan.out_rows.size() != plan.out_slots.size()) bad_plan("output rows and destinations differ in length");
  if (plan.out_rows.size() > rows) bad_plan("more output rows than rows");
  for (u64 i = 0; i < plan.out_rows.size(); ++i) {
    if (plan.out_rows[i] < 0 || static_cast<u64>(plan.out_rows[i]) >= rows) bad_plan("output row outside the pass");
    if (plan.out_slots[i] < 0 || plan.out_slots[i] >= n_slots + 32) {
      bad_plan("output destination outside the output tables");
    }
  }

  // 3: the row tables, the segments and each slot's new length.
  std::memcpy(pass_tokens.ptr(), plan.tokens.data(), rows * 4);
  std::memcpy(pass_slots.ptr(), plan.slots.data(), rows * 4);
  std::memcpy(pass_positions.ptr(), plan.positions.data(), rows * 4);
  std::memcpy(pass_segments.ptr(), plan.segments.data(), plan.segments.size() * sizeof(Plan::Seg));
  auto* in_segment = row_in_segment.ptr<std::int32_t>();
  for (const Plan::Seg& s : plan.segments) {
    for (std::int32_t i = 0; i < s.count; ++i) in_segment[s.first + i] = i;
    slot_len[static_cast<u64>(s.slot)] = s.start + s.count;
  }
  // 4: from 32 rows, 16-row attention tiles segment by segment: first row,
  // rows, slot, position of the first row.
  tile_count = 0;
  if (rows >= 32) {
    auto* tiles = attention_tiles.ptr<std::int32_t>();
    for (const Plan::Seg& s : plan.segments) {
      for (std::int32_t done = 0; done < s.count; done += 16) {
        std::int32_t* t = tiles + 4 * tile_count++;
        t[0] = s.first + done;
        t[1] = std::min(16, s.count - done);
        t[2] = s.slot;
        t[3] = s.start + done;
      }
    }
  }
  // 5
  if (!plan.out_rows.empty()) {
    std::memcpy(out_rows.ptr(), plan.out_rows.data(), plan.out_rows.size() * 4);
    std::memcpy(out_dests.ptr(), plan.out_slots.data(), plan.out_slots.size() * 4);
  }
  pass_row_count = static_cast<std::uint32_t>(rows);
  pass_segment_count = static_cast<std::uint32_t>(plan.segments.size());
  pass_output_count = static_cast<std::uint32_t>(plan.out_rows.size());
}

void Brenlow2::linear(gpu::ComputeEncoder* enc, const QLinear& W, const metal::GBuf& input, std::uint32_t in_stride,
                      const metal::GBuf& output, std::uint32_t out_stride, std::uint32_t rows,
                      const metal::GBuf& map) {
  if (rows == 0) return;  // no kernel has a zero-row name
  const std::uint32_t K = static_cast<std::uint32_t>(W.in_dim), N = static_cast<std::uint32_t>(W.out_dim);
  const bool vector = rows <= 8 && K % (W.bits == 8 ? 256u : 512u) == 0;
  const std::string bits = std::to_string(W.bits);
  enc->set_compute_pipeline_state(ctx.pipe(vector ? "qmv" + bits + "_r" + std::to_string(rows) : "qmm" + bits));
  encode::bind_at(enc, {W.weight, W.scales, W.biases, input, output});
  encode::constants(enc, {K, N, rows, in_stride, out_stride, 0u, map.buf ? 1u : 0u}, 5);
  encode::bind(enc, map.buf ? map : output, 6);
  if (vector) {
    enc->dispatch_threadgroups({encode::up(N, 8), 1, 1}, {64, 1, 1});
  } else {
    enc->dispatch_threadgroups({encode::up(N, 32), encode::up(rows, 32), 1}, {128, 1, 1});
  }
}

void Brenlow2::dense(gpu::ComputeEncoder* enc, const metal::GBuf& weight, std::uint32_t outputs,
                     std::uint32_t inputs, const metal::GBuf& input, std::uint32_t in_stride,
                     const metal::GBuf& output, std::uint32_t out_stride, std::uint32_t rows, bool accumulate) {
  enc->set_compute_pipeline_state(ctx.pipe("br_dense"));
  encode::bind_at(enc, {weight, input, output});
  encode::constants(enc, {outputs, inputs, rows, in_stride, out_stride, accumulate ? 1u : 0u}, 3);
  enc->dispatch_threadgroups({encode::up(outputs, 8), encode::up(rows, 8), 1}, {256, 1, 1});
}

void Brenlow2::stage(gpu::ComputeEncoder*, const char*) {}

double Brenlow2::run(const Plan& plan) {
  const auto start = std::chrono::steady_clock::now();
  setup_pass(plan);  // every refusal comes before anything is encoded
  using u32 = std::uint32_t;
  const u32 N = pass_row_count, H = static_cast<u32>(config.hidden_size);
  const u64 slice = u64{static_cast<u32>(n_rows)} * H * 4;  // bytes of one block slice
  auto cb = ctx.queue->command_buffer_with_unretained_references();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  try {
    stage(enc, "embed");
    enc->set_compute_pipeline_state(ctx.pipe("br_embed"));
    encode::bind_at(enc, {embed, embed_norm, pass_tokens, x, blocks});
    encode::constants(enc, {H, encode::f32_bits(config.rms_norm_eps)}, 5);
    enc->dispatch_threadgroups({N, 1, 1}, {256, 1, 1});
    enc->memory_barrier(gpu::BarrierScope::kBuffers);
    const metal::GBuf slice1{blocks.buf, blocks.off + slice}, slice2{blocks.buf, blocks.off + 2 * slice};
    for (u32 i = 0; i < config.visits.size(); ++i) {
      // A repeated core pass starts from block slice 1, and its controllers
      // read the previous core pass through the two message states.
      if (config.visits[i] == config.core_start && i != static_cast<u32>(config.core_start)) {
        stage(enc, "message states");
        enc->set_compute_pipeline_state(ctx.pipe("br_msg_states"));
        encode::bind_at(enc, {slice2, x, message_states});
        encode::constants(enc, {H, H, H, encode::f32_bits(config.rms_norm_eps), 0u, 0u, 0u}, 3);
        enc->dispatch_threadgroups({N, 2, 1}, {256, 1, 1});
        enc->memory_barrier(gpu::BarrierScope::kBuffers);
        enc->set_compute_pipeline_state(ctx.pipe("br_copy"));
        encode::bind(enc, slice1, 0);
        encode::bind(enc, x, 1);
        encode::constants(enc, {N * H}, 2);
        enc->dispatch_threads({N * H, 1, 1}, {256, 1, 1});
        enc->memory_barrier(gpu::BarrierScope::kBuffers);
      }
      encode_visit(enc, i, N, pass_segment_count);
    }
    encode_head(enc, pass_output_count);
  } catch (...) {
    enc->end_encoding();
    throw;
  }
  enc->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);
  cb.reset();
  if (keep_hidden_on) {
    const float* rows = hlog.ptr<const float>();
    for (u64 j = 0; j < plan.out_slots.size(); ++j) {
      std::memcpy(host_hidden.data() + u64{H} * static_cast<u64>(plan.out_slots[j]), rows + u64{H} * j, u64{H} * 4);
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kelvo
