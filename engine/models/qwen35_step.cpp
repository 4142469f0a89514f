// qwen35_step.cpp: the pre-armed decode step. Right after a step of a lone
// decoding sequence, the next one-row pass is encoded and committed before
// its token is known; its first kernel, "decode_gate", holds the device
// until the host publishes the token in the gate word:
//
//   gate word (u32, first of "decode gate") = token (bits 0-19) | epoch << 20
//
// Each arming takes the next epoch (1 .. 4095, then 1 again), so a word
// meant for one armed pass never releases another. The host changes the
// word only by compare-exchange from the last word it stored; the kernel,
// when it gives up waiting, compare-exchanges from the word it waited on to
// a word no host ever stores (token bits all ones), so the host's next
// compare-exchange fails and the step is recomputed with an ordinary pass.
//
// An armed pass names its slot as snapshot slot: the DeltaNet kernels leave
// the slot's state before the pass in the snapshot buffers, and a cancelled
// or failed step puts it back from there. The pass's keys and values sit
// past the slot's length and its outputs in a scratch row, so nothing else
// needs undoing. Two sets of one-row tables and scratch rows 31 and 30
// alternate, so arming the next step never rewrites what a waiting pass
// still reads. Every other operation cancels an armed step first: no other
// work ever queues behind a waiting gate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "engine/metal/profiler.h"
#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;
using Clock = std::chrono::steady_clock;
using Plan = metal::PassPlanT<metal::GBuf>;

constexpr u32 kTokenBits = 0xFFFFF;
constexpr std::int64_t kLargestVocabulary = 0xFFFFE;  // every token and the give-up word fit in 20 bits
constexpr int kCoolDown = 64;

std::atomic_ref<u32> gate_word(const metal::GBuf& gate) { return std::atomic_ref<u32>(*gate.ptr<u32>()); }

}  // namespace

void Qwen35::swap_pass_io(PassIo& io) {
  std::swap(pass_tokens, io.token);
  std::swap(pass_slots, io.slot);
  std::swap(pass_positions, io.position);
  std::swap(pass_segments, io.segment);
  std::swap(out_rows, io.out_row);
  std::swap(out_dests, io.out_dest);
}

bool Qwen35::gate_eligible(const Plan& plan) const {
  if (!sw.decode_gate || plan.tokens.size() != 1 || plan.segments.size() != 1 || plan.out_rows.size() != 1 ||
      plan.slots.size() != 1 || plan.positions.size() != 1 || plan.out_slots.size() != 1) {
    return false;
  }
  const int slot = plan.slots[0];
  return plan.out_slots[0] == slot && !plan.capture && !plan.tape && plan.parents.empty() && plan.images.empty() &&
         plan.snapshot < 0 && !expert_cache_ && !hidden_on && tap_layers.empty() && rollbacks.empty() && pending_ingests.empty() &&
         slot >= 0 && slot < slot_count && rope_deltas[static_cast<std::size_t>(slot)] == 0 &&
         config.vocab_size <= kLargestVocabulary && plan.tokens[0] >= 0 && plan.tokens[0] < config.vocab_size &&
         !metal::profiling() && config.hc_count <= 0;
}

bool Qwen35::open_gate(u32 epoch, u32 token) {
  u32 expected = last_gate_word;
  const u32 word = (token & kTokenBits) | (epoch << 20);
  const bool ok = gate_word(decode_gate).compare_exchange_strong(expected, word, std::memory_order_seq_cst);
  last_gate_word = ok ? word : expected;
  return ok;
}

void Qwen35::blit_snapshot(int slot) {
  auto cb = ctx.queue->command_buffer();
  gpu::BlitEncoder* blit = cb->blit_encoder();
  encode_snapshot_blit(blit, slot, slot == ple_verify_slot);
  blit->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);
  const std::size_t n = recent_tokens.size() / static_cast<std::size_t>(slot_count);
  if (n > 0 && slot == ple_verify_slot && ple_verify_row.size() == n) {
    std::copy(ple_verify_row.begin(), ple_verify_row.end(), recent_tokens.begin() + static_cast<std::ptrdiff_t>(n) * slot);
  }
}

void Qwen35::restore_snapshot(int slot) {
  if (slot < 0 || slot >= slot_count) throw std::logic_error("restore_snapshot: slot outside the allocated slots");
  flush();
  blit_snapshot(slot);
}

void Qwen35::cancel_armed() noexcept {
  if (!armed.cb) return;
  const Armed a = std::move(armed);
  armed = Armed{};
  plain_steps = 0;
  open_gate(a.epoch, 0);  // or the kernel gave up already: it runs on either way
  a.cb->wait_until_completed();
  try {
    metal::check_gpu(*a.cb);
    blit_snapshot(a.slot);
  } catch (...) {
    // The pass nobody asked for failed, or its state could not be put back:
    // the slot's state is unknown.
    lost[static_cast<std::size_t>(a.slot)] = 1;
  }
}

void Qwen35::arm_step(int slot, int pos) {
  if (slot < 0 || slot >= slot_count || pos < 0 || pos >= token_capacity) return;
  // 1.
  if (!decode_gate.buf) {
    decode_gate = ctx.alloc(16, "decode gate");
    gate_word(decode_gate).store(0);
    last_gate_word = 0;
    for (PassIo& io : pass_io) {
      io = {ctx.alloc(4), ctx.alloc(4), ctx.alloc(4), ctx.alloc(16), ctx.alloc(4), ctx.alloc(4)};
    }
  }
  // 2.
  const int b = io_index;
  io_index = 1 - b;
  const int dest = scratch_row(31 - b);
  gate_epoch = gate_epoch % 4095 + 1;
  // 3.
  Plan plan;
  plan.tokens = {0};
  plan.slots = {slot};
  plan.positions = {pos};
  plan.segments = {{slot, 0, 1, pos}};
  plan.out_rows = {0};
  plan.out_slots = {dest};
  plan.snapshot = slot;
  // 4-10. Whatever fails, the model's own row tables come back.
  chain_mark_slot = chain_mark_pos = -1;
  swap_pass_io(pass_io[b]);
  std::shared_ptr<gpu::CommandBuffer> cb;
  gpu::ComputeEncoder* enc = nullptr;
  try {
    setup_pass(plan);
    cb = ctx.queue->command_buffer_with_unretained_references();
    enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    enc->set_compute_pipeline_state(ctx.pipe("decode_gate"));
    encode::bind(enc, decode_gate, 0);
    encode::bind(enc, pass_tokens, 1);
    encode::constants(enc, {gate_epoch, gate_limit_us}, 2);
    enc->dispatch_threads({1, 1, 1}, {1, 1, 1});
    enc->memory_barrier(gpu::BarrierScope::kBuffers);
    table_owner = {};
    table_owner2.reset();
    pass_tape = false;
    encode_embed(enc, plan);
    for (int l = 0; l < config.num_hidden_layers; ++l) encode_layer(enc, l, 1, 1);
    encode_head(enc, 1);
    enc->end_encoding();
    enc = nullptr;
  } catch (...) {
    if (enc) enc->end_encoding();
    pass_snapshot = -1;
    swap_pass_io(pass_io[b]);
    throw;
  }
  cb->commit();
  pass_snapshot = -1;
  armed = {std::move(cb), slot, pos, dest, gate_epoch};
  swap_pass_io(pass_io[b]);
}

double Qwen35::run_step(const Plan& plan, bool may_arm) {
  // 1-2.
  const Clock::time_point start = Clock::now();
  read_switches();
  if (!gate_eligible(plan)) {
    plain_steps = 0;
    return run(plan);
  }
  // 3.
  const int s = plan.slots[0], p = plan.positions[0];
  // 4.
  if (armed.cb && armed.slot == s && armed.pos == p) {
    const Armed a = std::move(armed);
    armed = Armed{};
    if (open_gate(a.epoch, static_cast<u32>(plan.tokens[0]))) {
      if (may_arm) arm_step(s, p + 1);  // queued behind the released pass
      try {
        metal::wait_checked(*a.cb);
      } catch (...) {
        cancel_armed();  // the next step was armed on a state that failed
        lost[static_cast<std::size_t>(s)] = 1;
        throw;
      }
      copy_logit_row(a.dest, s);
    } else {
      // The kernel gave up: its pass ran on no token. Undo it, recompute.
      a.cb->wait_until_completed();
      if (a.cb->status() == gpu::Status::kError) {
        lost[static_cast<std::size_t>(s)] = 1;
        metal::check_gpu(*a.cb);
      }
      blit_snapshot(s);
      plain_steps = 0;
      cool_down = kCoolDown;
      run(plan);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  // 5.
  const double r = run(plan);
  if (cool_down < 1) {
    const int before = plain_steps++;
    if (may_arm && before > 0) arm_step(s, p + 1);
  } else {
    --cool_down;
  }
  return r;
}

}  // namespace kelvo
