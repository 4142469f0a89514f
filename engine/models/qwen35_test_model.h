// qwen35_test_model.h: a Qwen35 written by the fixture writer into a
// temporary folder and constructed on a device of its own, for the tests of
// the buffers, products and passes; and the dispatch trace of an encoding.
#pragma once

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/models/qwen35_testing.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/protocol/json/json.h"

namespace kelvo::testing {

struct TestModel {
  fixtures::TempDir dir;
  std::unique_ptr<metal::MetalCtx> ctx;
  std::unique_ptr<TestQwen35> q;
};

// Writes `spec` and constructs it with `threads` kernel threads on a device
// whose largest buffer is `largest` bytes (0: memory), with the expert
// budget (0: experts resident); construction errors propagate.
inline std::unique_ptr<TestModel> load_test_model(const fixtures::ModelSpec& spec, unsigned threads = 2,
                                                  std::uint64_t largest = 0, std::uint64_t expert_budget = 0) {
  auto m = std::make_unique<TestModel>();
  fixtures::write_model_folder(m->dir.path(), spec);
  gpu::DeviceOptions options;
  options.pool_threads = threads;
  options.max_buffer_length = largest;
  m->ctx = std::make_unique<metal::MetalCtx>(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
  std::ifstream in(m->dir.file("config.json"));
  std::stringstream text;
  text << in.rdbuf();
  json::Value config;
  if (!json::parse(text.str(), config)) throw std::runtime_error("unreadable config.json");
  m->q = std::make_unique<TestQwen35>(*m->ctx, m->dir.path(), config, expert_budget);
  return m;
}

// A two-layer model (DeltaNet then attention, hidden 512, codes drawn);
// Qwen4: 2 streams and 2 experts, no n-gram layer.
inline fixtures::ModelSpec two_layer_spec(bool qwen4) {
  fixtures::ModelSpec spec;
  spec.layers = 2;
  spec.full_attention_interval = 2;
  spec.draw_codes = true;
  if (qwen4) {
    spec.qwen4.hc_count = 2;
    spec.qwen4.ple_layer = -1;
    spec.experts = 2;
  }
  return spec;
}

// two_layer_spec's model with 2 slots, 16 tokens and 64 pass rows.
inline std::unique_ptr<TestModel> load_two_layer(bool qwen4, unsigned threads = 2) {
  auto m = load_test_model(two_layer_spec(qwen4), threads);
  m->q->allocate(2, 16, 64);
  return m;
}

// A matrix of N outputs and K inputs; random codes when `fill` (drawn from
// the shape and `seed`).
inline QLinear matrix(metal::MetalCtx& ctx, int N, int K, int bits, int experts = 0, bool fill = false,
                      std::uint32_t seed = 0) {
  QLinear w;
  w.in_dim = K;
  w.out_dim = N;
  w.bits = static_cast<std::uint32_t>(bits);
  w.experts = experts;
  const std::uint64_t n = static_cast<std::uint64_t>(N) * (experts ? experts : 1);
  std::mt19937 rng(static_cast<std::uint32_t>(N * 7 + K + bits) + seed * 7919);
  if (bits == 16) {
    w.generic = true;
    w.weight = ctx.alloc(n * K * 2);
    return w;
  }
  w.weight = ctx.alloc(n * K * bits / 8);
  w.scales = ctx.alloc(n * K / 64 * 2);
  w.biases = ctx.alloc(n * K / 64 * 2);
  if (fill) {
    auto* words = w.weight.ptr<std::uint32_t>();
    for (std::uint64_t i = 0; i < n * K * bits / 32; ++i) words[i] = rng();
    std::uniform_real_distribution<float> s(0.004f, 0.02f), b(-0.12f, 0.02f);
    for (std::uint64_t i = 0; i < n * K / 64; ++i) {
      w.scales.ptr<std::uint16_t>()[i] = fixtures::bf16_from_float(s(rng));
      w.biases.ptr<std::uint16_t>()[i] = fixtures::bf16_from_float(b(rng));
    }
  }
  return w;
}

struct SegSpec {
  int slot, count, start;
};

// A plan of consecutive segments; positions run up from each start, tokens
// are (row x 37 + 5) mod 320, no outputs.
inline metal::PassPlanT<metal::GBuf> plan_of(const std::vector<SegSpec>& segs) {
  metal::PassPlanT<metal::GBuf> p;
  for (const SegSpec& s : segs) {
    p.segments.push_back({s.slot, static_cast<int>(p.tokens.size()), s.count, s.start});
    for (int i = 0; i < s.count; ++i) {
      p.tokens.push_back(static_cast<int>((p.tokens.size() * 37 + 5) % 320));
      p.slots.push_back(s.slot);
      p.positions.push_back(s.start + i);
    }
  }
  return p;
}

// What `encode` records into one concurrent encoder (nothing runs).
template <typename Encode>
std::vector<gpu::TracedDispatch> trace(TestModel& m, Encode encode) {
  m.ctx->device->trace_dispatches(true);
  auto cb = m.ctx->queue->command_buffer_with_unretained_references();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  encode(enc);
  enc->end_encoding();
  m.ctx->device->trace_dispatches(false);
  return m.ctx->device->dispatch_trace();
}

inline std::vector<std::string> names(const std::vector<gpu::TracedDispatch>& t) {
  std::vector<std::string> n;
  for (const auto& d : t) n.push_back(d.kernel);
  return n;
}

// The u32 words of the constant block at `index` (empty when none).
inline std::vector<std::uint32_t> words(const gpu::TracedDispatch& d, std::uint32_t index) {
  const std::vector<std::uint8_t>* b = d.constant(index);
  std::vector<std::uint32_t> w(b ? b->size() / 4 : 0);
  if (b && !w.empty()) std::memcpy(w.data(), b->data(), w.size() * 4);
  return w;
}

// Runs `encode` in one command buffer on the device and waits for it.
template <typename Encode>
void run_encoded(TestModel& m, Encode encode) {
  auto cb = m.ctx->queue->command_buffer_with_unretained_references();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  encode(enc);
  enc->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);
}

}  // namespace kelvo::testing
