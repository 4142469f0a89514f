// gpu_engine_impl.h: the definitions of GpuEngineT<M>, included by the one
// source file per family that instantiates it (and by the tests' family).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "engine/base/safetensors.h"
#include "engine/metal/fit.h"
#include "engine/metal/gpu_engine.h"
#include "engine/metal/loading.h"
#include "engine/models/qlinear.h"

namespace kelvo::metal {

namespace engine_detail {

// Measured on the steady clock, so a change of the system time during a measurement can't distort
// it.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The least recently retained entry (the first of equal stamps), among those
// holding a drafter slot when `drafter` is set, `except` left out; npos when
// none.
inline std::size_t least_recent(const std::vector<Retained>& retained, bool drafter,
                                std::size_t except = static_cast<std::size_t>(-1)) {
  // The largest size_t value stands for both "nothing found" and "nothing excluded", since no
  // entry can have it as its index.
  std::size_t best = static_cast<std::size_t>(-1);
  for (std::size_t i = 0; i < retained.size(); ++i) {
    if (i == except || (drafter && retained[i].seq.draft_slot < 0)) continue;
    // The strict comparison keeps the first of equal stamps: stamps 5, 3, 3 give index 1.
    if (best == static_cast<std::size_t>(-1) || retained[i].stamp < retained[best].stamp) best = i;
  }
  return best;
}

// A plain function, as prefault takes a function pointer with a user pointer; the user pointer
// must be the LoadProgress of the running load.
inline void prefault_progress(float fraction, void* user) { static_cast<LoadProgress*>(user)->weights(fraction); }

}  // namespace engine_detail

// --- Construction -------------------------------------------------------------

template <typename M>
GpuEngineT<M>::GpuEngineT(const LoadOptions& options) {
  // 1. Members as declared; the generator at its standard default seed.
  rng.seed(5489u);
  seqs.max_load_factor(1.0f);
  images.max_load_factor(1.0f);
  // A starting value. The looped build replaces it with its family's pass size, and the Qwen build
  // does so only where the model has a pass_rows(c).
  feed_rows_ = static_cast<std::uint32_t>(kQwenPassRows);
  LoadProgress progress(options.progress);
  progress.report(0.0f);                                        // 2
  device_ = query_device(options);                              // 3
  ctx = std::make_unique<MetalCtx>(options.kernels);            // 4
  const json::Value config_json = read_json(options.model_dir + "/config.json");  // 5
  plan_device_ = plan_device(device_, options);                 // 6 (lowered by the memory cap)
  // The two builds are member templates so that an explicit instantiation of the class doesn't
  // compile both: a family needs only the members that its own branch uses. The static_assert in
  // each catches a call with the wrong kind of family.
  if constexpr (kLoopedFamily<M>) {                             // 7
    build_looped(options, config_json, progress);
  } else {
    build_qwen(options, config_json, progress);
  }
  model_dir = options.model_dir;                                // 8
  rng.seed(0x5EED1234u);                                        // 10
  // Taken from the planned device, so a memory cap in the options lowers the checkpoint budget as
  // well.
  checkpoint_budget = checkpoint_budget_for(plan_device_);      // 11
  progress.report(1.0f);                                        // 12
}

// Loads a Qwen family model. The fit runs in two rounds: before loading, from the configuration
// and the files, to size the expert cache the model is built with; after it, from the model's real
// weight bytes, to settle sequences and context. Slots are allocated only then, and the drafter
// gets what is left.
template <typename M>
template <typename F>
void GpuEngineT<M>::build_qwen(const LoadOptions& options, const json::Value& config_json,
                               LoadProgress& progress) {
  static_assert(!kLoopedFamily<F>);
  using u64 = std::uint64_t;
  const typename M::Config c = M::Config::from_json(config_json);
  FitInputs in;
  FitSizes sizes;
  fit_sizes(options, in, sizes);
  in.base = plan_base(plan_device_, options, pass_scratch_bytes(c));
  in.kv = M::kv_bytes_per_token(c);
  in.rec = M::recurrent_bytes_per_seq(c);
  in.V = c.vocab_size > 0 ? static_cast<u64>(c.vocab_size) : 0;
  // Clamped to 0 to 2 drafter sequences: an option of 5 counts as 2, and -1 as 0.
  in.dseq = static_cast<u64>(std::min(std::max(options.draft_sequences, 0), 2));
  in.has_experts = c.num_experts >= 1;
  in.expert_cache_option = options.expert_cache_bytes;

  // 2. The drafter counts from here on unless a step drops it; a folder that
  // holds no drafter costs nothing and is no drafter.
  const std::string folder = drafter_folder(options, c.hc_count > 0);
  if (!folder.empty()) {
    const auto [weights, state] = M::drafter_cost(folder, c);
    in.Wd = weights;
    in.sd = state;
  }
  sizes.drafter_counted = in.Wd != 0;

  // 3. The streamed-expert cache.
  u64 cache = 0;
  // A negative option skips the cache, which leaves its size at 0 for the model. Otherwise the
  // weight split must be read here, ahead of the model, because the model's constructor already
  // needs the cache size.
  if (in.has_experts && options.expert_cache_bytes >= 0) {
    SafeTensors st;
    st.open(options.model_dir);
    const WeightSplit split = M::weight_split(st);
    st.close();
    in.E = split.expert_bytes;
    in.D = split.resident_bytes;
    in.L = split.bytes_per_expert * split.experts;
    cache = fit_expert_cache(in, sizes);
    if (!sizes.drafter_line.empty()) {
      std::fprintf(stderr, "%s\n", sizes.drafter_line.c_str());
      // Cleared once printed, since fit_sequences below may leave a line of its own and the same
      // one would otherwise appear twice.
      sizes.drafter_line.clear();
    }
  }

  // 4, 5. The model and the tokenizer.
  model_ = std::make_unique<M>(*ctx, options.model_dir, config_json, cache);
  tokenizer_ = Tokenizer::load(options.model_dir + "/tokenizer.json");
  if (c.hc_count > 0) tokenizer_->qwen4_chat = true;
  progress.report(0.05f);

  // 6. Page the weights in.
  model_->weights().prefault(model_->bound(), &engine_detail::prefault_progress, &progress);
  model_->warm_weights();
  drafter_dir = folder;  // 7

  // 8 - 10. The fit with the model's resident bytes, the drafter decision
  // and the check (throws the does-not-fit error).
  const FitResult r = fit_sequences(in, model_->weight_bytes(), sizes);
  if (!sizes.drafter_line.empty()) std::fprintf(stderr, "%s\n", sizes.drafter_line.c_str());

  // 11. The slots, once, at the final size.
  if constexpr (requires { M::pass_rows(c); }) feed_rows_ = static_cast<std::uint32_t>(M::pass_rows(c));
  // This has to follow fit_sequences, which settles the final sequence count and context in sizes.
  model_->allocate(sizes.seqs, sizes.ctx, static_cast<int>(feed_rows_));
  if (options.hidden_states) model_->keep_hidden(true);
  if (!options.taps.empty()) model_->set_taps(std::vector<int>(options.taps.begin(), options.taps.end()));
  // Pushed from the highest down because slots are taken from the back: with three sequences the
  // stack is 2, 1, 0 and the first create gets slot 0.
  for (std::int32_t s = sizes.seqs - 1; s >= 0; --s) free_slots.push_back(s);

  // 12. The drafter, which never fails a load.
  bool drafting = false;
  if (sizes.drafter_counted && !folder.empty()) {
    // What the room leaves after all sequences at their final context. It may be negative, and
    // converting a negative double to an unsigned integer is undefined, so anything up to 1
    // becomes a budget of 1. With room 1000 and three sequences of 300 the drafter gets 100; with
    // three of 340 it gets 1.
    const double left = r.room - static_cast<double>(sizes.seqs) * in.S(sizes.ctx);
    const u64 budget = left > 1.0 ? static_cast<u64>(left) : 1;
    try {
      if (model_->load_drafter(folder, options.draft_sequences, budget)) {
        const int d = model_->draft_slots();
        for (int s = d - 1; s >= 0; --s) free_draft_slots.push_back(s);
        drafting = true;
      }
    } catch (const std::exception& e) {
      // A drafter error costs only the speculation: it is printed, the free drafter slots are
      // emptied so no sequence is given one, and the load goes on.
      std::fprintf(stderr, "[engine] drafter not used: %s\n", e.what());
      free_draft_slots.clear();
    }
  }
  // No drafter is running: no folder names one (the prefix store keys on it).
  if (!drafting) drafter_dir.clear();

  // 9. The summary.
  info.arch = "qwen3_5";
  info.vocab_size = c.vocab_size;
  info.hidden_size = c.hidden_size;
  info.layers = c.num_hidden_layers;
  fill_info(options, c.model_type, c.eos_ids, sizes);
}

// The part of the summary both builds share. It runs at the end of each build, as it needs the
// tokenizer, the final sizes and the model's byte counts after allocation.
template <typename M>
void GpuEngineT<M>::fill_info(const LoadOptions& options, const std::string& model_type,
                              const std::vector<std::int32_t>& eos_ids, const FitSizes& sizes) {
  info.id = options.model_id;
  info.display_name = !options.model_id.empty() ? options.model_id : model_type;
  info.context_max = sizes.ctx;
  info.max_sequences = sizes.seqs;
  info.weight_bytes = static_cast<std::int64_t>(model_->weight_bytes());
  info.state_bytes = static_cast<std::int64_t>(model_->state_bytes());
  info.end_tokens = eos_ids;
  // A negative id means the tokenizer lacks that token. The list is sorted first because unique
  // only removes neighbours: end ids {7} with im_end 9 and end_of_text 7 become {7, 9}.
  for (std::int32_t id : {tokenizer_->im_end, tokenizer_->end_of_text}) {
    if (id >= 0) info.end_tokens.push_back(id);
  }
  std::sort(info.end_tokens.begin(), info.end_tokens.end());
  info.end_tokens.erase(std::unique(info.end_tokens.begin(), info.end_tokens.end()), info.end_tokens.end());
}

// Loads a looped family model in one round: the configuration is checked, the model built and its
// weights paged in, then the fit settles sequences and context before the slots are allocated.
// With no drafter or streamed experts to weigh, nothing has to be fitted ahead of the model.
template <typename M>
template <typename F>
void GpuEngineT<M>::build_looped(const LoadOptions& options, const json::Value& config_json,
                                 LoadProgress& progress) {
  static_assert(kLoopedFamily<F>);
  // 1. No drafter, no pictures, no streamed experts.
  const typename M::Config c = M::Config::from_json(config_json);
  c.check();
  FitInputs in;
  FitSizes sizes;
  fit_sizes(options, in, sizes);
  // One sequence at context x costs x x kv + fixed: the fit of the Qwen
  // family with the fixed part as its recurrent state and no logits term.
  in.base = plan_base(plan_device_, options, looped_overhead_bytes(c, sizes.seqs));
  in.kv = M::kv_bytes_per_token(c);
  in.rec = M::fixed_bytes_per_seq(c, M::pass_rows());
  in.V = 0;

  // 2 - 4. The model (its own loading reported as the weights' share), the
  // tokenizer, the weights paged in.
  model_ = std::make_unique<M>(*ctx, options.model_dir, config_json, 0,
                               [&progress](float f) { progress.weights(f); });
  tokenizer_ = Tokenizer::load(options.model_dir + "/tokenizer.json");
  model_->weights().prefault(model_->bound(), &engine_detail::prefault_progress, &progress);
  model_->warm_weights();

  // 5, 6. Context halved before sequences drop; the does-not-fit error.
  fit_sequences(in, model_->weight_bytes(), sizes);

  // 7. The slots, once, at the final size.
  feed_rows_ = static_cast<std::uint32_t>(M::pass_rows());
  model_->allocate(sizes.seqs, sizes.ctx, static_cast<int>(feed_rows_));
  if (options.hidden_states) model_->keep_hidden(true);
  if (!options.taps.empty()) model_->set_taps(std::vector<int>(options.taps.begin(), options.taps.end()));
  for (std::int32_t s = sizes.seqs - 1; s >= 0; --s) free_slots.push_back(s);
  // With no drafter the folder name stays empty, as in the Qwen build when no drafter is running.
  drafter_dir.clear();

  // 9. The summary.
  const TextModel::Summary& summary = model_->summary();
  info.arch = summary.family;
  info.vocab_size = summary.vocab_size;
  info.hidden_size = summary.hidden_size;
  info.layers = summary.layers;
  fill_info(options, summary.model_type, summary.eos_ids, sizes);
}

template <typename M>
GpuEngineT<M>::~GpuEngineT() = default;

// --- Sequences -----------------------------------------------------------------

template <typename M>
Seq* GpuEngineT<M>::find(std::int32_t seq) {
  auto it = seqs.find(seq);
  return it == seqs.end() ? nullptr : &it->second;
}

template <typename M>
const Seq* GpuEngineT<M>::find(std::int32_t seq) const {
  auto it = seqs.find(seq);
  return it == seqs.end() ? nullptr : &it->second;
}

// Makes one slot available if it can: it does nothing while a slot is free, and otherwise drops
// the least recent retained sequence. Live sequences are never evicted, so callers must still
// check for an empty stack.
template <typename M>
void GpuEngineT<M>::evict_for_slot() {
  if (!free_slots.empty() || retained_.empty()) return;
  drop_retained(engine_detail::least_recent(retained_, false));
  ++counters.retained_evicted;
}

template <typename M>
std::int32_t GpuEngineT<M>::create() {
  evict_for_slot();
  if (free_slots.empty()) return -1;
  // The slot leaves the free stack only once the model has reset it, so a
  // model error leaves every slot where it was.
  const std::int32_t slot = free_slots.back();
  model_->reset_slot(slot);
  free_slots.pop_back();
  const std::int32_t id = next_id++;
  Seq s;
  s.slot = slot;
  // A sequence without a drafter slot still works; wants_draft records that it went without
  // although the model has a drafter.
  s.draft_slot = take_draft_slot();
  if (s.draft_slot < 0) s.wants_draft = model_->has_drafter();
  // Each sequence gets its own generator, seeded from the engine's, so its draws don't depend on
  // how its steps interleave with those of others. The seeds themselves follow the order of create
  // and fork calls.
  s.rng.seed(rng());
  seqs.emplace(id, std::move(s));
  return id;
}

template <typename M>
std::int32_t GpuEngineT<M>::take_draft_slot(std::size_t except) {
  // A retained entry may give up its drafter slot and stay retained without it.
  if (free_draft_slots.empty()) {
    const std::size_t i = engine_detail::least_recent(retained_, true, except);
    // The sequence keeps its main slot and its place among the retained; only speculation is given
    // up. The entry at except is passed over, so a caller can protect the one it is working on.
    if (i != static_cast<std::size_t>(-1)) {
      free_draft_slots.push_back(retained_[i].seq.draft_slot);
      retained_[i].seq.draft_slot = -1;
    }
  }
  if (free_draft_slots.empty()) return -1;
  const std::int32_t slot = free_draft_slots.back();
  free_draft_slots.pop_back();
  return slot;
}

template <typename M>
std::int32_t GpuEngineT<M>::fork(std::int32_t seq) {
  // A failed sequence can't be forked, and the test comes before the eviction so that a refused
  // call costs no retained entry.
  if (find(seq) == nullptr || find(seq)->failed) return -1;
  evict_for_slot();
  if (free_slots.empty()) return -1;
  const std::int32_t slot = free_slots.back();
  const Seq& src = *find(seq);  // eviction touches only retained entries
  // As in create, the slot leaves the stack only after the model call has succeeded, so an error
  // in the copy loses no slot.
  model_->copy_slot(src.slot, slot, src.length);
  free_slots.pop_back();
  const std::int32_t id = next_id++;
  // The copy takes the text state, but no checkpoints and no drafter slot: it can't be cut back to
  // a length before the fork until it has checkpoints of its own. Its new seed lets its random
  // draws part from the source's.
  Seq s;
  s.slot = slot;
  s.length = src.length;
  s.tokens = src.tokens;
  s.logits_ready = src.logits_ready;
  s.picture_start = src.picture_start;
  s.has_drawn = src.has_drawn;
  s.drawn = src.drawn;
  s.pending = src.pending;
  s.seen = src.seen;
  s.grammar = src.grammar;
  s.rng.seed(rng());
  seqs.emplace(id, std::move(s));
  return id;
}

// Returns both slots to their stacks before the record that names them is erased. Checkpoints go
// with the record, and an unknown id is ignored.
template <typename M>
void GpuEngineT<M>::release(std::int32_t seq) {
  auto it = seqs.find(seq);
  if (it == seqs.end()) return;
  free_slots.push_back(it->second.slot);
  if (it->second.draft_slot >= 0) free_draft_slots.push_back(it->second.draft_slot);
  seqs.erase(it);
}

template <typename M>
std::int32_t GpuEngineT<M>::length(std::int32_t seq) const {
  const Seq* s = find(seq);
  return s == nullptr ? 0 : s->length;
}

template <typename M>
bool GpuEngineT<M>::tokens(std::int32_t seq, std::vector<std::int32_t>& out) const {
  const Seq* s = find(seq);
  // The token list is given out only when it covers the whole length; a partial list would look
  // like a shorter conversation.
  if (s == nullptr || static_cast<std::size_t>(s->length) != s->tokens.size()) return false;
  out = s->tokens;
  return true;
}

template <typename M>
std::int32_t GpuEngineT<M>::free_sequences() const {
  // Retained sequences count as free because create and fork evict them when they run out of
  // slots.
  return static_cast<std::int32_t>(free_slots.size() + retained_.size());
}

// --- Checkpoints ---------------------------------------------------------------

template <typename M>
bool GpuEngineT<M>::checkpoint(std::int32_t seq) {
  Seq* s = find(seq);
  if (s == nullptr) return false;
  const auto start = std::chrono::steady_clock::now();
  // The previous rolling state at another length hands its memory over.
  std::shared_ptr<TextModel::SavedState> reuse;
  // Ends the rolling role of a checkpoint at another length. Say it sits at 40 and the sequence is
  // now at 55: if it isn't kept, it is erased and its memory offered to the new state; if it is
  // kept, it stays at 40. The index doesn't advance after an erase, because the next entry has
  // moved into its place.
  for (std::size_t i = 0; i < s->checkpoints.size();) {
    Ckpt& c = s->checkpoints[i];
    if (c.rolling && c.length != s->length) {
      c.rolling = false;
      if (!c.kept) {
        reuse = std::move(c.state);
        s->checkpoints.erase(s->checkpoints.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
    }
    ++i;
  }
  auto at = std::find_if(s->checkpoints.begin(), s->checkpoints.end(),
                         [&](const Ckpt& c) { return c.length == s->length; });
  // There is at most one checkpoint per length: an existing one at this length is saved over in
  // place and becomes the rolling one, keeping its kept mark if it had one.
  if (at != s->checkpoints.end()) {
    at->state = model_->save_state(s->slot, s->logits_ready, at->state);
    at->pending = s->pending;
    at->rolling = true;
    at->stamp = stamp();
  } else {
    Ckpt c;
    c.length = s->length;
    c.rolling = true;
    c.stamp = stamp();
    c.state = model_->save_state(s->slot, s->logits_ready, reuse);
    c.pending = s->pending;
    // Inserted before the first longer one, so the list stays in ascending order of length.
    // truncate_nearest and cut both rely on that order.
    auto pos = std::find_if(s->checkpoints.begin(), s->checkpoints.end(),
                            [&](const Ckpt& k) { return k.length > s->length; });
    s->checkpoints.insert(pos, std::move(c));
  }
  // The grammar is marked under the same length, so that cut can rewind it together with the
  // model's state.
  s->grammar.checkpoint(s->length);
  counters.checkpoint_seconds += engine_detail::seconds_since(start);
  return true;
}

template <typename M>
bool GpuEngineT<M>::keep_checkpoint(std::int32_t seq) {
  Seq* s = find(seq);
  if (s == nullptr || checkpoint_budget == 0) return false;
  // A checkpoint already at this length, rolling or not, is only marked as kept: nothing is saved
  // again and no room is needed.
  for (Ckpt& c : s->checkpoints) {
    if (c.length == s->length) {
      c.kept = true;
      c.stamp = stamp();
      return true;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  std::size_t kept = 0, oldest = 0;
  for (std::size_t i = 0; i < s->checkpoints.size(); ++i) {
    const Ckpt& c = s->checkpoints[i];
    if (!c.kept || c.rolling) continue;
    if (kept == 0 || c.stamp < s->checkpoints[oldest].stamp) oldest = i;
    ++kept;
  }
  // At most 16 kept, non-rolling checkpoints per sequence: with 16 present the one with the oldest
  // stamp goes before the new one is added.
  if (kept > 15) {
    s->checkpoints.erase(s->checkpoints.begin() + static_cast<std::ptrdiff_t>(oldest));
    ++counters.checkpoints_dropped;
  }
  if (!make_room(model_->saved_bytes(s->logits_ready))) return false;
  s = find(seq);  // make_room erases checkpoints, never sequences
  Ckpt c;
  c.length = s->length;
  c.kept = true;
  c.stamp = stamp();
  c.state = model_->save_state(s->slot, s->logits_ready, nullptr);
  c.pending = s->pending;
  auto pos = std::find_if(s->checkpoints.begin(), s->checkpoints.end(),
                          [&](const Ckpt& k) { return k.length > s->length; });
  s->checkpoints.insert(pos, std::move(c));
  counters.checkpoint_seconds += engine_detail::seconds_since(start);
  return true;
}

template <typename M>
std::vector<std::int32_t> GpuEngineT<M>::checkpoints(std::int32_t seq) const {
  std::vector<std::int32_t> lengths;
  if (const Seq* s = find(seq)) {
    for (const Ckpt& c : s->checkpoints) lengths.push_back(c.length);
  }
  return lengths;
}

template <typename M>
bool GpuEngineT<M>::make_room(std::uint64_t bytes) {
  // Asked afresh each round: dropping checkpoints need not free as much as expected, for instance
  // when a rolling one still holds the same state.
  const auto fits = [&] { return model_->saved_bytes_now() + bytes <= checkpoint_budget; };
  while (!fits()) {
    // The victim: the kept, non-rolling checkpoint with the smallest stamp,
    // retained sequences first, live ones only when no retained one has any.
    const Ckpt* victim = nullptr;
    const auto consider = [&](const Seq& s) {
      for (const Ckpt& c : s.checkpoints) {
        // Rolling checkpoints are never victims, so when only those remain the function gives up
        // and returns false. Each round erases at least the victim itself, so the loop ends.
        if (c.kept && !c.rolling && (victim == nullptr || c.stamp < victim->stamp)) victim = &c;
      }
    };
    for (const Retained& r : retained_) consider(r.seq);
    if (victim == nullptr) {
      for (const auto& [id, s] : seqs) consider(s);
    }
    if (victim == nullptr) return false;
    // One saved state may be held by several checkpoints: all of them go.
    const std::shared_ptr<TextModel::SavedState> state = victim->state;
    // The shared pointer taken above is needed here: victim points into a list that is being
    // erased from. It goes out of scope with the round, so the state's memory can be released
    // before the budget is tested again.
    const auto drop = [&](Seq& s) {
      std::erase_if(s.checkpoints, [&](const Ckpt& c) { return !c.rolling && c.state == state; });
    };
    for (Retained& r : retained_) drop(r.seq);
    for (auto& [id, s] : seqs) drop(s);
    ++counters.checkpoints_dropped;
  }
  return true;
}

template <typename M>
bool GpuEngineT<M>::truncate(std::int32_t seq, std::int32_t n) {
  Seq* s = find(seq);
  if (s == nullptr) return false;
  // A failed sequence is not taken as being at its length already: it needs a checkpoint there,
  // whose restore clears the failure.
  if (n == s->length && !s->failed) return true;
  // Cutting only shortens, and only to a length that has a checkpoint: with checkpoints at 10 and
  // 40 and a length of 55, n = 40 works and n = 30 returns false.
  if (n > s->length) return false;
  for (std::size_t i = 0; i < s->checkpoints.size(); ++i) {
    if (s->checkpoints[i].length == n) {
      cut(*s, i);
      return true;
    }
  }
  return false;
}

template <typename M>
std::int32_t GpuEngineT<M>::truncate_nearest(std::int32_t seq, std::int32_t n) {
  Seq* s = find(seq);
  if (s == nullptr) return -1;
  if (n >= s->length && !s->failed) return s->length;
  n = std::min(n, s->length);
  // Searched from the longest down, so the first match is the nearest at or below n: with
  // checkpoints at 10 and 40, n = 30 lands on 10 and n = 5 returns -1.
  for (std::size_t i = s->checkpoints.size(); i-- > 0;) {
    if (s->checkpoints[i].length <= n) {
      cut(*s, i);
      return s->length;
    }
  }
  return -1;
}

template <typename M>
bool GpuEngineT<M>::drop_checkpoint(std::int32_t seq, std::int32_t n) {
  Seq* s = find(seq);
  if (s == nullptr) return false;
  for (std::size_t i = 0; i < s->checkpoints.size(); ++i) {
    if (s->checkpoints[i].length == n) {
      s->checkpoints.erase(s->checkpoints.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

// Takes a sequence back to one of its checkpoints: model state, pending data, tokens, grammar and
// length all move together, and a failure is cleared. The reference c points into the checkpoint
// list, so the resize that drops the longer ones has to stay after its last use.
template <typename M>
void GpuEngineT<M>::cut(Seq& s, std::size_t index) {
  const auto start = std::chrono::steady_clock::now();
  Ckpt& c = s.checkpoints[index];
  c.stamp = stamp();
  s.has_drawn = false;
  s.pending = c.pending;
  // Pending data saved under a presence penalty isn't reused after a cut; it is reset to empty.
  if (s.pending.sampling.presence_penalty != 0.0f) s.pending = spec::Pending{};
  s.logits_ready = model_->restore_state(s.slot, *c.state);
  s.failed = false;
  s.length = c.length;
  s.tokens.resize(static_cast<std::size_t>(c.length));
  if (s.grammar.state) s.grammar.rewind(gvocab(), c.length);
  // A picture that began at or after the cut is gone, so the sequence counts as having none. One
  // that began earlier keeps its start.
  if (s.picture_start >= c.length) s.picture_start = -1;
  s.checkpoints.resize(index + 1);  // the longer ones are at the end
  counters.checkpoint_seconds += engine_detail::seconds_since(start);
}

// --- Retained sequences --------------------------------------------------------------

template <typename M>
void GpuEngineT<M>::retain(std::int32_t seq) {
  auto it = seqs.find(seq);
  if (it == seqs.end()) return;
  // Only a sound sequence whose token list covers its whole length is retained; any other is
  // simply released, which frees its slots at once.
  if (static_cast<std::size_t>(it->second.length) != it->second.tokens.size() || it->second.failed) {
    release(seq);
    return;
  }
  Retained r;
  r.seq = std::move(it->second);
  seqs.erase(it);
  r.stamp = stamp();
  if (r.seq.has_drawn) {
    r.seq.has_drawn = false;
    r.seq.logits_ready = false;
  }
  r.seq.last.clear();
  // make_room passes over rolling checkpoints, so a retained sequence's rolling one becomes a kept
  // one, which can then be dropped when memory is short.
  for (Ckpt& c : r.seq.checkpoints) {
    if (c.rolling) {
      c.rolling = false;
      c.kept = true;
    }
  }
  retained_.push_back(std::move(r));
}

// The slots go back to their stacks before the erase, since s refers to the entry being removed.
// Later entries move down by one, so indexes found earlier are no longer valid.
template <typename M>
void GpuEngineT<M>::drop_retained(std::size_t index) {
  const Seq& s = retained_[index].seq;
  free_slots.push_back(s.slot);
  if (s.draft_slot >= 0) free_draft_slots.push_back(s.draft_slot);
  retained_.erase(retained_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Drops from the back, so no entry has to be moved.
template <typename M>
void GpuEngineT<M>::forget_retained() {
  while (!retained_.empty()) drop_retained(retained_.size() - 1);
}

template <typename M>
bool GpuEngineT<M>::set_checkpoint_budget(std::uint64_t bytes) {
  checkpoint_budget = bytes;
  // A lower budget takes effect at once by dropping kept checkpoints. False means that what can't
  // be dropped, the rolling ones, still exceeds it; the new budget stays set all the same.
  return make_room(0);
}

template <typename M>
const GrammarVocab& GpuEngineT<M>::gvocab() {
  // Built on first use, so an engine that never sees a grammar doesn't pay for it; later calls
  // return the same object.
  if (!grammar_vocab) grammar_vocab = std::make_unique<GrammarVocab>(*tokenizer_, info);
  return *grammar_vocab;
}

template <typename M>
void GpuEngineT<M>::grammar_cands(const Seq& s, const Sampling& p, int row, const GrammarState& g,
                                  std::vector<C>& out) {
  const RowView view{model_->logits(row), model_->stats(row), model_->cands(row), info.vocab_size};
  metal::grammar_cands(gvocab(), s.seen, p, view, g, mask_cache, grammar_scratch, counters, out);
}

// Checks that each slot has exactly one holder among the free stack, the live sequences and the
// retained entries, and throws a logic_error otherwise. A count of 0 is a slot that was lost, and
// 2 one that was handed out twice. Drafter slots are checked alike, except that a sequence may
// have none.
template <typename M>
void GpuEngineT<M>::check_slots() const {
  const auto check = [](const char* what, std::size_t count, const std::vector<std::int32_t>& free,
                        const auto& slot_of) {
    std::vector<int> seen(count, 0);
    const auto mark = [&](std::int32_t slot, const char* where) {
      if (slot < 0 || static_cast<std::size_t>(slot) >= count) {
        throw std::logic_error(std::string(what) + " " + std::to_string(slot) + " out of range in " + where);
      }
      ++seen[static_cast<std::size_t>(slot)];
    };
    for (std::int32_t slot : free) mark(slot, "a free stack");
    slot_of(mark);
    for (std::size_t i = 0; i < count; ++i) {
      if (seen[i] != 1) {
        throw std::logic_error(std::string(what) + " " + std::to_string(i) + " is held " +
                               std::to_string(seen[i]) + " times");
      }
    }
  };
  check("slot", static_cast<std::size_t>(info.max_sequences), free_slots, [&](const auto& mark) {
    for (const auto& [id, s] : seqs) mark(s.slot, "a live sequence");
    for (const Retained& r : retained_) mark(r.seq.slot, "a retained entry");
  });
  check("drafter slot", static_cast<std::size_t>(model_->draft_slots()), free_draft_slots,
        [&](const auto& mark) {
          for (const auto& [id, s] : seqs) {
            if (s.draft_slot >= 0) mark(s.draft_slot, "a live sequence");
          }
          for (const Retained& r : retained_) {
            if (r.seq.draft_slot >= 0) mark(r.seq.draft_slot, "a retained entry");
          }
        });
}

// --- Statistics and the smaller slots ------------------------------------------------

template <typename M>
EngineStats GpuEngineT<M>::stats() const {
  EngineStats s = counters;
  s.retained = static_cast<std::int64_t>(retained_.size());
  std::int64_t checkpoints = 0;
  // Checkpoints are counted one by one, even where several share a saved state; the bytes come
  // from the model.
  for (const auto& [id, q] : seqs) checkpoints += static_cast<std::int64_t>(q.checkpoints.size());
  for (const Retained& r : retained_) checkpoints += static_cast<std::int64_t>(r.seq.checkpoints.size());
  s.checkpoints = checkpoints;
  s.checkpoint_bytes = static_cast<std::int64_t>(model_->saved_bytes_now());
  s.checkpoint_budget = static_cast<std::int64_t>(checkpoint_budget);
  s.store_files = static_cast<std::int64_t>(store_entries.size());
  std::int64_t bytes = 0;
  for (const StoreEntry& e : store_entries) bytes += static_cast<std::int64_t>(e.file_bytes);
  s.store_bytes = bytes;
  // The expert fields stay as counted: no model of this build streams experts.
  return s;
}

template <typename M>
bool GpuEngineT<M>::has_vision() const {
  return model_->vision() != nullptr;
}

template <typename M>
bool GpuEngineT<M>::can_speculate(std::int32_t seq) const {
  const Seq* s = find(seq);
  // Both are needed: a model with a running drafter, and a drafter slot held by this very
  // sequence.
  return s != nullptr && s->draft_slot >= 0 && model_->has_drafter();
}

}  // namespace kelvo::metal

#include "engine/metal/gpu_engine_passes.h"
#include "engine/metal/gpu_engine_images.h"
#include "engine/metal/gpu_engine_speculative.h"
#include "engine/metal/gpu_engine_store.h"
