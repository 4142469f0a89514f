// loading.cpp: device query, memory plan and the load entry.
#include "engine/metal/loading.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "engine/base/safetensors.h"
#include "engine/metal/fit.h"
#include "engine/metal/gpu_engine.h"
#include "engine/models/brenlow2.h"
#include "engine/models/qwen35.h"
#include "platform/device/machine.h"

namespace kelvo {

namespace metal {
// Stops this file from instantiating the two engine templates for the make_unique calls in
// load_metal_engine, so the link needs an explicit instantiation of each in some other translation
// unit. A third model type added to the load entry needs the same pair of declarations.
extern template class GpuEngineT<Qwen35>;
extern template class GpuEngineT<Brenlow2>;
}  // namespace metal

namespace {

using u64 = std::uint64_t;
namespace fs = std::filesystem;

// Compared through is_brenlow by both plan_memory and load_metal_engine, so the plan and the load
// cannot choose different model families for one config.
constexpr const char* kBrenlowType = "brenlow2_loop";

bool is_brenlow(const json::Value& config) { return config["model_type"].as_string() == kBrenlowType; }

// Turns a negative configuration value into 0 before the cast. Cast directly, -1 would become 2^64
// - 1 and win every std::max or wrap the products it enters.
u64 nonneg(std::int64_t v) { return v > 0 ? static_cast<u64>(v) : 0; }

// Rounds down, so 1,048,575 bytes prints as 0 MB. Used for note text only; no verdict depends on
// it.
u64 mb(u64 bytes) { return bytes >> 20; }

// Everything the Qwen-family estimate reads, taken once from the request, the
// folder and the device.
struct QwenInputs {
  u64 E = 0, D = 0, L = 0, N = 0;  // experts, other weights, one expert layer, n-gram tables
  u64 Wd = 0, sd = 0, dseq = 0;    // drafter weights, its state per token, sequences counted
  // State bytes per token, fixed state bytes per sequence, and the vocabulary size, which S
  // charges at 4 bytes an entry.
  u64 kv = 0, rec = 0, V = 0;
  u64 seqs = 0, ctx = 0, min_seqs = 0, min_ctx = 0;
  u64 scratch = 0;
  // Signed on purpose: on a small machine it is below zero, and estimate's comparisons rely on it
  // staying so.
  double base = 0;
  u64 working_set = 0;  // of the plan device; 0 always fits
  bool has_experts = false;
  // Above 0 asks for a cache of that many bytes, 0 lets estimate decide, below 0 keeps the experts
  // resident.
  std::int64_t cache_option = 0;

  // Bytes of one sequence holding x tokens. Drafter state is not part of it, so a sum that counts
  // the drafter must add that separately.
  u64 S(u64 x) const { return rec + 4 * V + x * kv; }
};

// Works only on its arguments, so plan_memory can run it twice, with and without the drafter.
// Without it both the drafter's weights and its state become 0, which frees bytes for the expert
// cache as well as for the budget.
MemoryPlan estimate(const QwenInputs& in, bool counting) {
  const u64 W = counting ? in.Wd : 0;
  const u64 ds = counting ? in.dseq : 0;
  MemoryPlan p;
  // Starts with all experts resident; the streaming branch below replaces this sum.
  p.weight_bytes = in.E + in.D + W;
  p.expert_total_bytes = in.E;
  p.kv_bytes_per_token = in.kv;
  p.recurrent_bytes_per_seq = in.rec;
  p.sequence_bytes = in.S(in.ctx);
  // State for one sequence at full context. The total multiplies by the number of sequences
  // counted, this field does not.
  p.drafter_state_bytes = counting ? in.sd * in.ctx : 0;

  if (in.has_experts) {
    bool stream = false;
    double cache = 0;
    const double E = static_cast<double>(in.E), L = static_cast<double>(in.L);
    if (in.cache_option > 0) {
      // An explicit size streams even when the experts would fit in memory. The lower bound is
      // applied last, so a request of 1 byte still yields one whole layer of experts.
      stream = true;
      cache = std::max(std::min(E, static_cast<double>(in.cache_option)), L);
    } else if (in.cache_option == 0 && in.L > 0) {
      // What the base leaves for experts and sequences once the other weights, the drafter's
      // weights and its state at the minimum context are taken out. It can be negative.
      const double B1 = in.base - static_cast<double>(in.D) - static_cast<double>(W) -
                        static_cast<double>(in.min_ctx * ds * in.sd);
      const double smallest = static_cast<double>(in.min_seqs * in.S(in.min_ctx));
      // Streaming starts only when all experts plus the smallest acceptable request do not fit
      // together.
      if (B1 < E + smallest) {
        // The cache's share is set aside first: a quarter of the experts or two layers, whichever
        // is larger. With E = 8, L = 1, B1 = 6, a smallest request of 1 and a full one of 10 (in
        // GB), keep is 2, room is 4 and the cache gets 2. Were the full request 3, room would stop
        // at 3 and the cache would grow to 3.
        const double keep = static_cast<double>(std::max(in.E / 4, 2 * in.L));
        double room = B1 - keep;
        room = std::min(room, static_cast<double>(in.seqs * in.S(in.ctx)));
        // Must follow the cap above: the minimum request wins even where it eats into the share
        // kept for the cache.
        room = std::max(room, smallest);
        const double candidate = B1 - room;
        // Less than one layer cannot serve as a cache, so the experts stay resident and the
        // verdict below judges that size. A negative B1 ends here too.
        if (candidate >= L) {
          stream = true;
          cache = std::max(std::min(E, candidate), L);
        }
      }
    }
    // A cache of no bytes streams nothing (as the engine's fit decides).
    if (stream && static_cast<u64>(cache) > 0) {
      p.streams_experts = true;
      p.expert_cache_bytes = static_cast<u64>(cache);
      // The cache takes the place of the full expert bytes, so total and budget below must be
      // computed after this line.
      p.weight_bytes = p.expert_cache_bytes + in.D + W;
    }
  }

  p.total_bytes = p.weight_bytes + in.seqs * in.S(in.ctx) + ds * in.ctx * in.sd + in.scratch;
  // Subtracted as doubles because weights larger than the base would wrap in unsigned arithmetic;
  // only the reported figure is raised to 0.
  const double budget = in.base - static_cast<double>(p.weight_bytes);
  p.budget_bytes = budget > 0 ? static_cast<u64>(budget) : 0;
  // The full request must stay strictly under 85% of the working set: on 16 GB the total has to be
  // below 13.6 GB.
  p.fits = in.working_set == 0 || 0.85 * static_cast<double>(in.working_set) > static_cast<double>(p.total_bytes);
  if (!p.fits && p.streams_experts) {
    // A streaming plan gets a second chance at the minimum request, measured against the budget
    // instead of the working set.
    p.fits = in.min_seqs * in.S(in.min_ctx) + ds * in.min_ctx * in.sd <= p.budget_bytes;
  }
  return p;
}

std::string qwen_note(const MemoryPlan& p, const QwenInputs& in, bool drafter_counted) {
  // State is the total less the weights, so it also includes pass scratch and any counted drafter
  // state.
  std::string note = "weights " + std::to_string(mb(p.weight_bytes)) + " MB, state " +
                     std::to_string(mb(p.total_bytes - p.weight_bytes)) + " MB for " +
                     std::to_string(in.seqs) + " sequences of " + std::to_string(in.ctx) + " tokens";
  if (p.streams_experts) {
    note += "; experts (" + std::to_string(mb(p.expert_total_bytes)) +
            " MB) read from disk through a cache of " + std::to_string(mb(p.expert_cache_bytes)) + " MB";
  }
  // Zero drafter weights mean none was found, and the note then says nothing about one.
  if (in.Wd != 0) {
    note += drafter_counted ? "; the drafter's weights (" + std::to_string(mb(in.Wd)) + " MB) counted"
                            : "; the drafter left out (no memory for its " + std::to_string(mb(in.Wd)) + " MB)";
  }
  if (in.N != 0) {
    note += "; n-gram tables (" + std::to_string(mb(in.N)) + " MB) read from disk as needed, not counted";
  }
  return note;
}

bool is_file(const std::string& path) {
  // The error_code overload makes a missing or unreadable path answer false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

DeviceInfo query_device() {
  const platform::Machine machine = platform::query_machine();
  DeviceInfo d;
  d.name = machine.cpu_name;
  d.memory_bytes = machine.memory_bytes;
  // The working set equals the physical memory, so the 85% test in estimate is measured against
  // all of it unless a cap lowers it.
  d.working_set_bytes = machine.memory_bytes;
  d.unified_memory = true;
  d.backend = "cpu";
  d.vendor = machine.cpu_vendor;
  return d;
}

DeviceInfo query_device(const LoadOptions&) { return query_device(); }

std::vector<DeviceInfo> list_devices() { return {query_device()}; }

std::string backend_no_fit(const DeviceInfo&) {
  return "This model does not fit in this Mac's memory. Choose a smaller model.";
}

json::Value read_json(const std::string& path) {
  // Messages carry the file name only, not the folder's path.
  const std::string name = fs::path(path).filename().string();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Missing " + name + " in the model folder.");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json::Value value;
  std::string error;
  if (!json::parse(text, value, &error)) throw std::runtime_error("Unreadable " + name + ": " + error);
  return value;
}

u64 pass_scratch_bytes(const Qwen35Config& c) {
  // Each term below scales with the rows of one pass, so changing kQwenPassRows changes every Qwen
  // plan that sets a reserve, and every Qwen total.
  const u64 R = metal::kQwenPassRows;
  const u64 H = nonneg(c.hidden_size);
  const u64 k = nonneg(c.num_experts_per_tok);
  const u64 Ie = nonneg(c.moe_intermediate_size);
  const u64 W = std::max({H, nonneg(c.intermediate_size),
                          2 * nonneg(c.num_attention_heads) * nonneg(c.head_dim),
                          nonneg(c.linear_num_value_heads) * nonneg(c.linear_value_head_dim) +
                              2 * nonneg(c.linear_num_key_heads) * nonneg(c.linear_key_head_dim)});
  // An experts-per-token of 0 still counts as one expert's width.
  const u64 M = std::max(std::max<u64>(k, 1) * Ie, nonneg(c.shared_expert_intermediate_size));
  // For W = 6144 and a smaller M this is 8 x 512 x 18,432 = 75,497,472 bytes.
  u64 scratch = 8 * R * (2 * W + std::max(W, M));
  if (c.num_experts > 0) scratch += R * k * (4 * (H + Ie) + 16);
  if (c.hc_count > 0) scratch += 20 * R * H * static_cast<u64>(c.hc_count);
  return scratch;
}

MemoryPlan plan_memory(const LoadOptions& options) {
  const json::Value config = read_json(options.model_dir + "/config.json");
  if (is_brenlow(config)) return metal::plan_memory_brenlow(options, config);
  // The qualifier matters: a bare plan_memory(options) would call this same function without end.
  // The Qwen plan reads config.json again for itself.
  return metal::plan_memory(options);
}

std::unique_ptr<Engine> load_metal_engine(const LoadOptions& options) {
  const json::Value config = read_json(options.model_dir + "/config.json");
  if (is_brenlow(config)) return std::make_unique<metal::GpuEngineT<Brenlow2>>(options);
  return std::make_unique<metal::GpuEngineT<Qwen35>>(options);
}

std::unique_ptr<Engine> load_engine(const LoadOptions& options) {
  const std::string& b = options.backend;
  // The name is settled before the folder is touched, so an unknown backend is reported even when
  // the model folder is empty.
  if (b.empty() || b == "auto" || b == "metal") return load_metal_engine(options);
  throw std::runtime_error("This build of the engine has no " + b + " backend.");
}

namespace metal {

std::string drafter_folder(const LoadOptions& options) {
  if (options.drafter == "none") return "";
  if (!options.drafter.empty()) return options.drafter;
  const std::string dflash = options.model_dir + "/dflash";
  std::error_code ec;
  // Existence alone is enough for dflash, while mtp below needs its weights file; an mtp folder
  // without it is passed over.
  if (fs::exists(dflash, ec)) return dflash;
  const std::string mtp = options.model_dir + "/mtp";
  if (is_file(mtp + "/mtp.safetensors")) return mtp;
  return dflash;
}

std::string drafter_folder(const LoadOptions& options, bool mtp_only) {
  std::string folder = drafter_folder(options);
  // Filters the choice already made rather than searching again: with both dflash and mtp beside
  // the model, dflash is chosen and then emptied, giving no drafter.
  if (mtp_only && !folder.empty() && !is_file(folder + "/mtp.safetensors")) folder.clear();
  return folder;
}

DeviceInfo plan_device(const DeviceInfo& device, const LoadOptions& options) {
  DeviceInfo d = device;
  if (options.memory_cap != 0) {
    // A working set of 0 falls back to the memory, so a cap turns a device that would always fit
    // into a limited one. If both are 0 the cap itself is the limit.
    const u64 avail = d.working_set_bytes != 0 ? d.working_set_bytes : d.memory_bytes;
    d.working_set_bytes = avail != 0 ? std::min(avail, options.memory_cap) : options.memory_cap;
  }
  return d;
}

double available_bytes(const DeviceInfo& d) {
  return static_cast<double>(d.working_set_bytes != 0 ? d.working_set_bytes : d.memory_bytes);
}

double plan_base(const DeviceInfo& d, const LoadOptions& options, u64 scratch) {
  const double avail = available_bytes(d);
  // Scratch is subtracted only when a reserve is given. Otherwise the base leaves out a quarter of
  // the memory and 500 MB: 16 GB gives 11.5 GB.
  if (options.reserve_bytes != 0) {
    return avail - static_cast<double>(options.reserve_bytes) - static_cast<double>(scratch);
  }
  return 0.75 * avail - 500000000.0;
}

MemoryPlan plan_memory(const LoadOptions& options) { return plan_memory(options, query_device()); }

MemoryPlan plan_memory(const LoadOptions& options, const DeviceInfo& device) {
  const json::Value config_json = read_json(options.model_dir + "/config.json");
  const Qwen35Config c = Qwen35Config::from_json(config_json);
  // Sizes of a configuration the model would refuse mean nothing (negative
  // widths would wrap in the products): the plan refuses it as loading does.
  Qwen35::check_config(c);
  SafeTensors st;
  st.open(options.model_dir);
  const WeightSplit split = Qwen35::weight_split(st);
  st.close();

  QwenInputs in;
  in.E = split.expert_bytes;
  in.D = split.resident_bytes;
  // One layer's worth of experts, the lower bound of any cache in estimate.
  in.L = split.bytes_per_expert * split.experts;
  in.N = split.ngram_bytes;
  metal::FitInputs clamp;  // the request's sizes, clamped as the fit clamps them
  metal::FitSizes sizes;
  // Fills both structures: the minimums are read from clamp, the wanted sizes from sizes.
  metal::fit_sizes(options, clamp, sizes);
  in.seqs = static_cast<u64>(sizes.seqs);
  in.ctx = static_cast<u64>(sizes.ctx);
  in.min_seqs = static_cast<u64>(clamp.min_seqs);
  in.min_ctx = static_cast<u64>(clamp.min_ctx);
  in.scratch = pass_scratch_bytes(c);
  // The cap is applied before both the base and the working set are read, so the budget and the
  // 85% test see the same device.
  const DeviceInfo d = plan_device(device, options);
  in.base = plan_base(d, options, in.scratch);
  in.working_set = d.working_set_bytes;

  // A positive hc_count marks the checkpoints that accept only a multi-token head as drafter.
  const std::string folder = drafter_folder(options, c.hc_count > 0);
  if (!folder.empty()) {
    const auto [weights, state] = Qwen35::drafter_cost(folder, c);
    in.Wd = weights;
    in.sd = state;
  }
  // Held to 0..2: a request for 5 counts 2 sequences, a negative one counts none.
  in.dseq = static_cast<u64>(std::min(std::max(options.draft_sequences, 0), 2));
  in.kv = Qwen35::kv_bytes_per_token(c);
  in.rec = Qwen35::recurrent_bytes_per_seq(c);
  in.V = nonneg(c.vocab_size);
  in.has_experts = c.num_experts >= 1;
  in.cache_option = options.expert_cache_bytes;

  bool counted = in.Wd != 0;
  MemoryPlan plan = estimate(in, counted);
  if (!plan.fits && counted) {
    MemoryPlan without = estimate(in, false);
    // The drafter is given up only if that makes the plan fit. If neither fits, the first plan
    // stands and its numbers include the drafter.
    if (without.fits) {
      plan = std::move(without);
      counted = false;
    }
  }
  plan.note = qwen_note(plan, in, counted);
  return plan;
}

u64 looped_overhead_bytes(const Brenlow2Config& c, std::int32_t seqs) {
  // The first part is 4 bytes per vocabulary entry for each slot and 32 more rows: 2 sequences
  // over 300 entries add 40,800 bytes.
  return 4 * (nonneg(seqs) + 32) * nonneg(c.unpadded_vocab_size) + 600000000;
}

MemoryPlan plan_memory_brenlow(const LoadOptions& options, const json::Value& config) {
  return plan_memory_brenlow(options, config, query_device());
}

MemoryPlan plan_memory_brenlow(const LoadOptions& options, const json::Value& config, const DeviceInfo& device) {
  const Brenlow2Config c = Brenlow2Config::from_json(config);
  // Runs before the weights are opened, so a refused configuration is reported even in a folder
  // with no weights.
  c.check();
  SafeTensors st;
  st.open(options.model_dir);
  u64 weights = 0;
  for (const auto& [name, t] : st.tensors()) {
    // Tensors outside this prefix, such as vision ones, add nothing to the plan.
    if (name.starts_with("model.llm.")) weights += t.nbytes;
  }
  st.close();

  metal::FitInputs clamp;
  metal::FitSizes sizes;
  metal::fit_sizes(options, clamp, sizes);
  const u64 seqs = static_cast<u64>(sizes.seqs), ctx = static_cast<u64>(sizes.ctx);
  const u64 min_seqs = static_cast<u64>(clamp.min_seqs), min_ctx = static_cast<u64>(clamp.min_ctx);
  const u64 kv = Brenlow2::kv_bytes_per_token(c);
  const u64 fixed = Brenlow2::fixed_bytes_per_seq(c, Brenlow2::pass_rows());
  const u64 per = ctx * kv + fixed;
  // Needed before the base, which subtracts it when a reserve is set.
  const u64 overhead = looped_overhead_bytes(c, sizes.seqs);
  const DeviceInfo d = plan_device(device, options);
  const double base = plan_base(d, options, overhead);

  MemoryPlan plan;
  plan.weight_bytes = weights;
  plan.kv_bytes_per_token = kv;
  plan.recurrent_bytes_per_seq = fixed;
  plan.sequence_bytes = per;
  plan.total_bytes = weights + seqs * per + overhead;
  plan.budget_bytes = static_cast<u64>(std::max(0.0, base - static_cast<double>(weights)));
  // Judged on the minimum request alone. total_bytes describes the full request and plays no part
  // in the verdict, unlike the Qwen plan.
  plan.fits = min_seqs * (min_ctx * kv + fixed) <= plan.budget_bytes;
  plan.note = "weights " + std::to_string(mb(weights)) + " MB, state " + std::to_string(mb(seqs * per)) +
              " MB for " + std::to_string(seqs) + " sequences of " + std::to_string(ctx) +
              " tokens (Brenlow 2: no drafter, no pictures)";
  return plan;
}

}  // namespace metal
}  // namespace kelvo
