// host_model.cpp: the host-memory test family, and its engine instance.
#include "engine/metal/testing/host_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <stdexcept>

#include "engine/metal/gpu_engine_impl.h"
#include "engine/metal/sealed_reader.h"
#include "engine/metal/sealed_writer.h"
#include "engine/models/testing/model_folder.h"

namespace kelvo {
namespace testing {
namespace {

using u64 = std::uint64_t;

// Implements a model in plain host memory: a slot's cache is the list of tokens fed to it, and a
// logits row is a hash of that list. Slots with equal histories therefore score alike, and a
// mishandled cache tends to show up as different logits. A run extends the histories from a pass
// plan and fills the output rows; rollbacks are only queued and take effect at the next run,
// save_state or write_cache. Caches and saved states pass through the sealed writer and reader,
// and a scripted drafter takes its proposals from a JSON file.
json::Value read_or_null(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::Value();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return json::parse_or_null(text);
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Reads a size or count: a value that is no number, zero or negative gives 0, so the cast to
// unsigned never wraps.
u64 number(const json::Value& v, const char* key) {
  const json::Value& n = v[key];
  return n.is_number() && n.as_int(0) > 0 ? static_cast<u64>(n.as_int(0)) : 0;
}

}  // namespace

HostConfig HostConfig::from_json(const json::Value& config) {
  HostConfig c;
  static_cast<Qwen35Config&>(c) = Qwen35Config::from_json(config);
  const json::Value& host = config["host"];
  c.kv = number(host, "kv_bytes_per_token");
  c.rec = number(host, "recurrent_bytes_per_seq");
  c.weights = number(host, "weight_bytes");
  c.pass_rows = static_cast<std::int32_t>(number(host, "pass_rows"));
  c.streams_experts = host["streams_experts"].as_bool(false);
  return c;
}

void write_host_folder(const std::string& dir, const HostSpec& spec) {
  std::filesystem::create_directories(dir);
  json::Value c = json::Value::object();
  c.set("model_type", spec.model_type);
  c.set("hidden_size", spec.hidden);
  c.set("num_hidden_layers", spec.layers);
  c.set("vocab_size", spec.vocab);
  json::Value eos = json::Value::array();
  for (std::int32_t id : spec.eos_ids) eos.push(id);
  c.set("eos_token_id", eos);
  json::Value host = json::Value::object();
  host.set("kv_bytes_per_token", spec.kv_bytes_per_token);
  host.set("recurrent_bytes_per_seq", spec.recurrent_bytes_per_seq);
  host.set("weight_bytes", spec.weight_bytes);
  if (spec.pass_rows > 0) host.set("pass_rows", spec.pass_rows);
  if (spec.streams_experts) host.set("streams_experts", true);
  c.set("host", host);
  if (spec.vision) {
    // HostModel's constructor opens the folder's tensors once the config has a vision_config, so
    // the tower's weights are written with it. config.json is saved only after set_vision_config
    // has changed the object.
    fixtures::VisionSpec v;
    v.depth = 1;
    v.hidden = 32;
    v.heads = 2;
    v.intermediate = 64;
    std::vector<fixtures::TensorPlan> plans;
    fixtures::add_vision_tower(plans, v, spec.hidden, 1);
    fixtures::write_safetensors(dir + "/model.safetensors", plans);
    fixtures::set_vision_config(c, v, spec.hidden);
  }
  write_text(dir + "/config.json", c.dump());
  fixtures::write_tiny_tokenizer(dir + "/tokenizer.json");
}

void write_host_drafter(const std::string& dir, const json::Value& drafter) {
  std::filesystem::create_directories(dir);
  write_text(dir + "/drafter.json", drafter.dump());
}

// Maps a history and a token to one of the values -2, -1, 0, 1 and 2. The xor and multiply per
// token make the order count as well as the contents, and nothing else enters, so a replayed
// history gives the same row. With five values ties are common; write_row settles them by token
// id.
float host_logit(const std::vector<std::int32_t>& history, std::int32_t token) {
  u64 h = 1469598103934665603ull;
  for (std::int32_t t : history) {
    h ^= static_cast<std::uint32_t>(t);
    h *= 1099511628211ull;
  }
  u64 x = h ^ (static_cast<u64>(static_cast<std::uint32_t>(token)) * 0x9E3779B97F4A7C15ull);
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<float>(x % 5) - 2.0f;
}

std::pair<u64, u64> HostModel::drafter_cost(const std::string& folder, const HostConfig&) {
  const json::Value d = read_or_null(folder + "/drafter.json");
  if (!d.is_object()) return {0, 0};
  return {number(d, "weight_bytes"), number(d, "state_bytes")};
}

WeightSplit HostModel::weight_split(const SafeTensors&) { return WeightSplit{}; }

HostModel::HostModel(metal::MetalCtx& ctx, const std::string& folder, const json::Value& config, u64)
    : saved_counter_(std::make_shared<u64>(0)) {
  config_ = HostConfig::from_json(config);
  if (config_.vocab_size < 1) throw std::runtime_error("host model: no vocabulary");
  if (config["vision_config"].is_object()) {
    tensors_.open(folder);
    for (const MappedFile& f : tensors_.files()) {
      file_bufs_.push_back(ctx.wrap(const_cast<std::uint8_t*>(f.addr), f.mapped_bytes));
    }
    vision_ = Qwen35Vision::open(ctx, tensors_, file_bufs_, config, config_.hidden_size);
  }
  summary_.model_type = config_.model_type;
  summary_.family = "host";
  summary_.hidden_size = config_.hidden_size;
  summary_.layers = config_.num_hidden_layers;
  summary_.vocab_size = config_.vocab_size;
  summary_.eos_ids = config_.eos_ids;
}

void HostModel::allocate(int slots, int tokens, int pass_rows) {
  ++allocated;
  alloc_slots = slots;
  alloc_tokens = tokens;
  alloc_rows = pass_rows;
  slots_ = slots;
  tokens_ = tokens;
  rows_ = pass_rows;
  // Rows 0 to slots - 1 belong to the slots and the next pass_rows are extra output rows in the
  // same tables. With 4 slots and 8 pass rows, row 4 is the first extra one.
  const std::size_t rows = static_cast<std::size_t>(slots + pass_rows);
  const std::size_t V = static_cast<std::size_t>(config_.vocab_size);
  hist_.assign(static_cast<std::size_t>(slots), {});
  rope_.assign(static_cast<std::size_t>(slots), 0);
  logits_.assign(rows * V, 0.0f);
  stats_.assign(rows, RowStats{});
  cands_.assign(rows * kCandCapacity, Cand{});
  // The declared size, not what the histories really take: 4 slots of 256 tokens with rec 100, kv
  // 16 and a vocabulary of 300 give 4 * (100 + 1200 + 4096) = 21584 bytes.
  state_bytes_ = static_cast<u64>(slots) * (config_.rec + 4 * V + static_cast<u64>(tokens) * config_.kv);
}

void HostModel::write_row(int row, const std::vector<std::int32_t>& history) {
  const std::size_t V = static_cast<std::size_t>(config_.vocab_size);
  float* l = &logits_[static_cast<std::size_t>(row) * V];
  for (std::size_t t = 0; t < V; ++t) l[t] = host_logit(history, static_cast<std::int32_t>(t));
  const float m = *std::max_element(l, l + V);
  double sum = 0, weighted = 0;
  for (std::size_t t = 0; t < V; ++t) {
    // Taking the maximum out first keeps each exponent at or below 0; log_norm adds it back. Two
    // logits of 2 give sum 2 and weighted 0, so log_norm is 2 + 0.693 and the entropy 0.693.
    const double e = std::exp(static_cast<double>(l[t] - m));
    sum += e;
    weighted += e * (l[t] - m);
  }
  RowStats& s = stats_[static_cast<std::size_t>(row)];
  s.max_logit = m;
  s.log_norm = static_cast<float>(m + std::log(sum));
  s.entropy = static_cast<float>(std::log(sum) - weighted / sum);
  std::vector<std::int32_t> order(V);
  std::iota(order.begin(), order.end(), 0);
  const std::size_t top = std::min<std::size_t>(kCandTop, V);
  // partial_sort is not stable, so equal logits are ordered by the lower id to keep the list
  // repeatable. Entries past count keep whatever was there before.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top), order.end(),
                    [&](std::int32_t a, std::int32_t b) { return l[a] > l[b] || (l[a] == l[b] && a < b); });
  s.count = static_cast<std::uint32_t>(top);
  Cand* c = &cands_[static_cast<std::size_t>(row) * kCandCapacity];
  for (std::size_t i = 0; i < top; ++i) c[i] = Cand{order[i], l[order[i]]};
}

// Applies the queued cuts in order: each sets a slot's history to pos tokens and appends the
// accepted ones. A history of 10 with pos 6 and tokens 7, 9 ends with 8 tokens.
void HostModel::apply_rollbacks() {
  for (const PendingRollback& r : rollbacks_) {
    auto& h = hist_[static_cast<std::size_t>(r.slot)];
    h.resize(static_cast<std::size_t>(r.pos));
    h.insert(h.end(), r.tokens.begin(), r.tokens.end());
  }
  rollbacks_.clear();
}

double HostModel::run(const metal::PassPlanT<metal::GBuf>& plan) {
  const auto start = std::chrono::steady_clock::now();
  plans.push_back(plan);
  // The plan is recorded before this test, so fail_at counts from 1 and includes failed passes.
  // Throwing here, before the rollbacks, leaves the histories and the queue as they were.
  if (fail_next_pass || plans.size() == fail_at) {
    fail_next_pass = false;
    throw std::runtime_error("host model: the pass failed");
  }
  const std::size_t n = plan.tokens.size();
  if (plan.slots.size() != n || plan.positions.size() != n || plan.out_rows.size() != plan.out_slots.size() ||
      (!plan.parents.empty() && plan.parents.size() != n)) {
    throw std::logic_error("host model: inconsistent pass plan");
  }
  // Must come before the rows, which are placed against the history that the queued cuts leave
  // behind.
  apply_rollbacks();
  row_context_.assign(n, {});
  for (std::size_t r = 0; r < n; ++r) {
    const int slot = plan.slots[r];
    if (slot < 0 || slot >= slots_ || plan.positions[r] < 0 || plan.positions[r] >= tokens_) {
      throw std::logic_error("host model: a row outside the slots");
    }
    auto& h = hist_[static_cast<std::size_t>(slot)];
    if (plan.parents.empty()) {
      // A row at position p keeps the p tokens before it and drops the rest, so a history of 5 fed
      // at position 3 ends with 4 tokens. The context is copied because later rows may extend the
      // same slot.
      h.resize(static_cast<std::size_t>(plan.positions[r]));
      h.push_back(plan.tokens[r]);
      row_context_[r] = h;
    } else {
      // A tree row sees the slot's history before the tree and its ancestors.
      const int parent = plan.parents[r];
      std::vector<std::int32_t> context;
      if (parent < 0) {
        context.assign(h.begin(), h.begin() + std::min<std::ptrdiff_t>(plan.positions[r],
                                                                       static_cast<std::ptrdiff_t>(h.size())));
      } else {
        // Contexts are built in row order, so a parent has to stand before its children in the
        // plan. The slot's history stays untouched by tree rows: rollback_path adds the chosen
        // branch later.
        context = row_context_[static_cast<std::size_t>(parent)];
      }
      context.push_back(plan.tokens[r]);
      row_context_[r] = std::move(context);
    }
  }
  for (std::size_t i = 0; i < plan.out_rows.size(); ++i) {
    const int row = plan.out_rows[i], dest = plan.out_slots[i];
    if (row < 0 || static_cast<std::size_t>(row) >= n || dest < 0 || dest >= slots_ + rows_) {
      throw std::logic_error("host model: an output row outside the tables");
    }
    write_row(dest, row_context_[static_cast<std::size_t>(row)]);
  }
  last_ = plan;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double HostModel::run_passes(const std::vector<metal::PassPlanT<metal::GBuf>>& list) {
  ++run_passes_calls;
  double seconds = 0;
  for (const auto& p : list) seconds += run(p);
  return seconds;
}

void HostModel::reset_slot(int slot) {
  ++resets;
  hist_[static_cast<std::size_t>(slot)].clear();
  rope_[static_cast<std::size_t>(slot)] = 0;
}

// Copies up to the given number of history tokens, the rope delta and the output row. The count is
// clamped at both ends: from a history of 10, asking for 6 gives 6, 20 gives 10 and a negative
// count gives none.
void HostModel::copy_slot(int src, int dst, int tokens) {
  auto h = hist_[static_cast<std::size_t>(src)];
  h.resize(std::min(h.size(), static_cast<std::size_t>(std::max(tokens, 0))));
  hist_[static_cast<std::size_t>(dst)] = std::move(h);
  rope_[static_cast<std::size_t>(dst)] = rope_[static_cast<std::size_t>(src)];
  copy_logit_row(src, dst);
}

// The size charged for a saved state, from the declared figures; the history bytes really held are
// not counted.
u64 HostModel::saved_bytes(bool outputs) const {
  return config_.rec + (outputs ? 4 * static_cast<u64>(config_.vocab_size) : 0);
}

std::shared_ptr<TextModel::SavedState> HostModel::save_state(int slot, bool outputs,
                                                              const std::shared_ptr<SavedState>& reuse) {
  // Without this, a state saved while a cut is queued would still hold the tokens that the cut
  // removes.
  apply_rollbacks();
  std::shared_ptr<SavedState> s = SavedState::reusable(reuse);
  const auto& h = hist_[static_cast<std::size_t>(slot)];
  s->state.resize(h.size() * 4);
  if (!h.empty()) std::memcpy(s->state.data(), h.data(), s->state.size());
  s->rope_delta = rope_[static_cast<std::size_t>(slot)];
  s->outputs = outputs;
  if (outputs) {
    const std::size_t V = static_cast<std::size_t>(config_.vocab_size);
    s->logits.assign(logits(slot), logits(slot) + V);
    s->cands.assign(cands(slot), cands(slot) + kCandCapacity);
    s->stats = *stats(slot);
  } else {
    // A reused state may still hold the outputs of an earlier save.
    s->logits.clear();
    s->cands.clear();
  }
  s->account(saved_counter_, saved_bytes(outputs));
  return s;
}

// Puts a saved history back into a slot. False is no failure: it says the state had no outputs, so
// the slot's logits, candidates and stats were not restored.
bool HostModel::restore_state(int slot, const SavedState& saved) {
  // Cuts still queued for this slot refer to the history being replaced and would change the
  // restored one at the next run.
  rollbacks_.erase(std::remove_if(rollbacks_.begin(), rollbacks_.end(),
                                  [&](const PendingRollback& r) { return r.slot == slot; }),
                   rollbacks_.end());
  auto& h = hist_[static_cast<std::size_t>(slot)];
  h.resize(saved.state.size() / 4);
  if (!h.empty()) std::memcpy(h.data(), saved.state.data(), h.size() * 4);
  rope_[static_cast<std::size_t>(slot)] = saved.rope_delta;
  if (!saved.outputs) return false;
  const std::size_t V = static_cast<std::size_t>(config_.vocab_size);
  std::copy(saved.logits.begin(), saved.logits.end(), logits_.begin() + static_cast<std::ptrdiff_t>(slot * V));
  std::copy(saved.cands.begin(), saved.cands.end(),
            cands_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(slot) * kCandCapacity));
  stats_[static_cast<std::size_t>(slot)] = saved.stats;
  return true;
}

// Queues a cut after the first keep rows of a chain that began at pos: pos 10 and keep 3 leave 13
// tokens. The empty token list is how trim_chain recognizes such an entry.
void HostModel::rollback(int slot, int pos, int keep) {
  PendingRollback r;
  r.slot = slot;
  r.pos = pos + keep;
  rollbacks_.push_back(std::move(r));
}

// Queues a cut to pos followed by the tokens of the chosen tree rows. They are copied now, because
// the next run replaces last_; a row number outside that plan throws.
void HostModel::rollback_path(int slot, int pos, const std::vector<int>& path) {
  PendingRollback r;
  r.slot = slot;
  r.pos = pos;
  for (int row : path) r.tokens.push_back(last_.tokens.at(static_cast<std::size_t>(row)));
  rollbacks_.push_back(std::move(r));
}

// Shortens the slot's first queued tree path to keep tokens. With 4 tokens queued, keep 2
// succeeds, while keep 0 or 5 returns false and changes nothing.
bool HostModel::trim_pending(int slot, int, int keep) {
  for (PendingRollback& r : rollbacks_) {
    if (r.slot != slot || r.tokens.empty()) continue;
    if (keep < 1 || r.tokens.size() < static_cast<std::size_t>(keep)) return false;
    r.tokens.resize(static_cast<std::size_t>(keep));
    return true;
  }
  return false;
}

// Moves a queued chain cut to pos + keep: from pos 10 with 4 rows, keep 2 leaves 12 tokens. A keep
// outside 1 to rows is refused.
bool HostModel::trim_chain(int slot, int, int pos, int rows, int keep) {
  if (keep < 1 || keep > rows) return false;
  for (PendingRollback& r : rollbacks_) {
    if (r.slot == slot && r.tokens.empty()) {
      r.pos = pos + keep;
      return true;
    }
  }
  rollback(slot, pos, keep);  // the whole chain was kept: nothing queued yet
  return true;
}

void HostModel::copy_logit_row(int from, int to) {
  const std::size_t V = static_cast<std::size_t>(config_.vocab_size);
  std::copy_n(logits_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(from) * V), V,
              logits_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(to) * V));
  std::copy_n(cands_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(from) * kCandCapacity),
              kCandCapacity,
              cands_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(to) * kCandCapacity));
  stats_[static_cast<std::size_t>(to)] = stats_[static_cast<std::size_t>(from)];
}

const float* HostModel::logits(int row) const {
  return &logits_[static_cast<std::size_t>(row) * static_cast<std::size_t>(config_.vocab_size)];
}

// Loads the script that drives the proposals. False means there is no usable drafter.json; a
// "throw" string in it makes the load fail with that message.
bool HostModel::load_drafter(const std::string& folder, int sequences, u64 budget) {
  drafter_sequences = sequences;
  drafter_budget = budget;
  const json::Value d = read_or_null(folder + "/drafter.json");
  if (!d.is_object()) return false;
  if (d["throw"].is_string()) throw std::runtime_error(d["throw"].as_string());
  draft_slots_ = d["slots"].is_number() ? static_cast<int>(d["slots"].as_int(2)) : 2;
  block_ = d["block"].is_number() ? static_cast<int>(d["block"].as_int(4)) : 4;
  for (const json::Value& t : d["proposals"].items()) proposals_.push_back(static_cast<std::int32_t>(t.as_int(0)));
  // write_draft_row takes an index modulo this size, which must not be 0.
  if (proposals_.empty()) proposals_.push_back(0);
  room_ = d["room"].is_number() ? static_cast<int>(d["room"].as_int(0)) : 0;
  for (const json::Value& level : d["levels"].items()) {
    levels_.emplace_back();
    for (const json::Value& c : level.items()) {
      levels_.back().push_back({static_cast<std::int32_t>(c[0].as_int(0)), static_cast<float>(c[1].as_number(0))});
    }
  }
  // draft_propose_multi refuses requests that would run past these 64 rows.
  const std::size_t rows = 64, V = static_cast<std::size_t>(config_.vocab_size);
  dlogits_.assign(rows * V, 0.0f);
  dstats_.assign(rows, RowStats{});
  dcands_.assign(rows * kCandCapacity, Cand{});
  return true;
}

// Picks the token by position alone: with proposals 7, 8, 9, pos 4 and k 0 take index 5 % 3 = 2,
// token 9, and k 1 takes token 7. If the script has a level for depth k, its candidates fill the
// row, but the returned token still comes from proposals_.
std::int32_t HostModel::write_draft_row(int row, int pos, int k) {
  const std::size_t V = static_cast<std::size_t>(config_.vocab_size);
  const std::int32_t t = proposals_[static_cast<std::size_t>(pos + 1 + k) % proposals_.size()];
  float* l = &dlogits_[static_cast<std::size_t>(row) * V];
  std::fill(l, l + V, 0.0f);
  Cand* c = &dcands_[static_cast<std::size_t>(row) * kCandCapacity];
  if (static_cast<std::size_t>(k) < levels_.size()) {
    const std::vector<Cand>& level = levels_[static_cast<std::size_t>(k)];
    float most = level.empty() ? 0.0f : level[0].logit;
    for (std::size_t i = 0; i < level.size() && i < kCandCapacity; ++i) {
      c[i] = level[i];
      most = std::max(most, level[i].logit);
      if (level[i].token >= 0 && static_cast<std::size_t>(level[i].token) < V) l[level[i].token] = level[i].logit;
    }
    dstats_[static_cast<std::size_t>(row)] = RowStats{most, 0.0f, 0.0f, static_cast<std::uint32_t>(level.size())};
    return t;
  }
  if (t >= 0 && static_cast<std::size_t>(t) < V) l[t] = 4.0f;
  dstats_[static_cast<std::size_t>(row)] = RowStats{4.0f, 4.0f, 0.0f, 1};
  c[0] = Cand{t, 4.0f};
  return t;
}

// Gives block_ - 1 tokens, or none when the block would pass room_: with block 4 and room 20, pos
// 16 gives three and pos 17 none. A room of 0 sets no limit.
std::vector<int> HostModel::draft_propose(int, int pos, int) {
  std::vector<int> out;
  if (draft_slots_ == 0 || (room_ > 0 && pos + block_ > room_)) return out;
  for (int k = 0; k + 1 < block_; ++k) out.push_back(write_draft_row(k, pos, k));
  return out;
}

// Packs the requests into consecutive draft rows and returns where each starts: counts 4 and 3 use
// rows 0 to 2 and 3 to 4, so the result is 0, 3. A count below 2 would propose nothing and throws.
std::vector<int> HostModel::draft_propose_multi(const std::vector<DraftReq>& requests) {
  std::vector<int> firsts;
  if (draft_slots_ == 0) return firsts;
  int next = 0;
  for (const DraftReq& r : requests) {
    if (r.count < 2 || r.count > block_ || next + r.count - 1 > 64) throw std::runtime_error("bad draft request");
    firsts.push_back(next);
    for (int k = 0; k + 1 < r.count; ++k, ++next) write_draft_row(next, r.pos, k);
  }
  return firsts;
}

const float* HostModel::draft_logits(int row) const {
  return &dlogits_[static_cast<std::size_t>(row) * static_cast<std::size_t>(config_.vocab_size)];
}

// Records: a saved state is {u32 tokens, i32 rope delta, u8 outputs,
// tokens x i32, [vocab x f32 logits, 128 candidates, RowStats]}; a slot's
// cache of n positions is its first n tokens (4 bytes each). The drafter
// keeps no state of its own.
u64 HostModel::layout_key() const {
  // Slot and token counts are left out of the hash, so allocating with other counts does not
  // change the key.
  u64 h = 1469598103934665603ull;
  for (u64 v : {config_.kv, config_.rec, static_cast<u64>(config_.vocab_size)}) {
    h ^= v;
    h *= 1099511628211ull;
  }
  return h;
}

u64 HostModel::cache_bytes(int tokens) const { return tokens > 0 ? 4 * static_cast<u64>(tokens) : 0; }

// Queued cuts are applied first, as the file takes the leading tokens of the settled history.
// Asking for more than the history holds fails; asking for none writes nothing and succeeds.
bool HostModel::write_cache(sealed::Writer& writer, int slot, int tokens) {
  apply_rollbacks();
  const auto& h = hist_[static_cast<std::size_t>(slot)];
  if (tokens <= 0) return true;
  if (static_cast<std::size_t>(tokens) > h.size()) return false;
  return writer.write(h.data(), 4 * static_cast<std::size_t>(tokens));
}

// Loads the first n of the stored tokens. They go to a local list first, so a failed read leaves
// the slot's history as it was.
bool HostModel::read_cache(sealed::Reader& reader, u64 offset, int stored, int slot, int n) {
  if (n > stored || n > tokens_ || n < 0) return false;
  std::vector<std::int32_t> h(static_cast<std::size_t>(n));
  if (n > 0 && !reader.read(h.data(), h.size() * 4, offset)) return false;
  hist_[static_cast<std::size_t>(slot)] = std::move(h);
  return true;
}

// Without draft slots the key is 0; otherwise the xor keeps it apart from layout_key.
u64 HostModel::draft_layout_key() const { return draft_slots_ > 0 ? layout_key() ^ 0xD4AF7ull : 0; }
u64 HostModel::draft_cache_bytes(int) const { return 0; }
bool HostModel::write_draft_cache(sealed::Writer&, int, int) { return true; }
bool HostModel::read_draft_cache(sealed::Reader&, u64, int, int, int) { return draft_slots_ > 0; }

// The fixed part is 4 + 4 + 1 = 9 bytes, so 10 tokens without outputs make a 49-byte record.
// read_saved walks the same offsets, so the two have to change together.
bool HostModel::write_saved(sealed::Writer& writer, const SavedState& saved) {
  const std::uint32_t count = static_cast<std::uint32_t>(saved.state.size() / 4);
  const std::uint8_t outputs = saved.outputs ? 1 : 0;
  bool ok = writer.write(&count, 4) && writer.write(&saved.rope_delta, 4) && writer.write(&outputs, 1) &&
            writer.write(saved.state.data(), saved.state.size());
  if (ok && saved.outputs) {
    ok = writer.write(saved.logits.data(), saved.logits.size() * 4) &&
         writer.write(saved.cands.data(), saved.cands.size() * sizeof(Cand)) &&
         writer.write(&saved.stats, sizeof(RowStats));
  }
  return ok;
}

std::shared_ptr<TextModel::SavedState> HostModel::read_saved(sealed::Reader& reader, u64 offset) {
  auto s = std::make_shared<SavedState>();
  std::uint32_t count = 0;
  std::uint8_t outputs = 0;
  if (!reader.read(&count, 4, offset) || !reader.read(&s->rope_delta, 4, offset + 4) ||
      !reader.read(&outputs, 1, offset + 8)) {
    return nullptr;
  }
  u64 at = offset + 9;
  s->state.resize(static_cast<std::size_t>(count) * 4);
  if (count > 0 && !reader.read(s->state.data(), s->state.size(), at)) return nullptr;
  at += s->state.size();
  s->outputs = outputs != 0;
  if (s->outputs) {
    const std::size_t V = static_cast<std::size_t>(config_.vocab_size);
    s->logits.resize(V);
    s->cands.resize(kCandCapacity);
    if (!reader.read(s->logits.data(), V * 4, at) ||
        !reader.read(s->cands.data(), kCandAreaBytes, at + V * 4) ||
        !reader.read(&s->stats, sizeof(RowStats), at + V * 4 + kCandAreaBytes)) {
      return nullptr;
    }
  }
  // Charged only once the record is complete, so a read that failed above adds nothing to the
  // counter.
  s->account(saved_counter_, saved_bytes(s->outputs));
  return s;
}

}  // namespace testing

namespace metal {
template class GpuEngineT<testing::HostModel>;
}  // namespace metal

}  // namespace kelvo
