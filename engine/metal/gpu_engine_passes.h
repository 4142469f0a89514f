// gpu_engine_passes.h: feeding in passes, the decode step, sampling and the
// read-outs of a sequence's row; definitions of GpuEngineT<M>, included by
// gpu_engine_impl.h.
//
// Feeding packs the works greedily and in order into passes of feed_rows
// rows (one output row per segment, the segment's last row, into the slot);
// a step draws every token before any pass runs and feeds the drawn tokens
// in passes of at most 32 rows. A pass that throws leaves its sequences at
// their lengths before the pass, their rows not ready and `failed` set.
//
// Sampling works on the engine's candidate and probability lists
// (cand_scratch, prob_scratch): once they have grown a draw allocates
// nothing. Candidates are ordered by logit, highest first, equal logits by
// lower token id, so a draw never depends on the order the kernels leave
// the candidate area in.
#pragma once

#include <cmath>
#include <limits>
#include <list>

#include "engine/metal/gpu_engine.h"

namespace kelvo::metal {

namespace engine_detail {

// Two entries tie only when both logit and token match, so with distinct token ids the sorted
// order is unique. The draw and the fallback heap both rank by this rule.
inline bool better(const C& a, const C& b) { return a.logit > b.logit || (a.logit == b.logit && a.token < b.token); }

// The pointer test also covers two absent lists. One absent list never equals a present one, even
// an empty one, and two separate lists are compared by content.
inline bool same_list(const TokenIdList& a, const TokenIdList& b) {
  if (a == b) return true;
  return a && b && *a == *b;
}

// Whether a verification's pending record belongs to a draw with `p`.
inline bool pending_applies(const spec::Pending& r, const Sampling& p) {
  const Sampling& q = r.sampling;
  // A draw with a forced token or an allowed list never matches. The seed is not compared, so a
  // change of seed alone keeps the record applicable.
  return !r.tokens.empty() && p.forced < 0 && !p.allowed && !q.allowed && p.temperature == q.temperature &&
         p.top_k == q.top_k && p.top_p == q.top_p && p.min_p == q.min_p &&
         p.presence_penalty == q.presence_penalty && same_list(p.banned, q.banned) && p.grammar == q.grammar &&
         p.trigger == q.trigger;
}

// One pass of `rows` rows in the totals and in its kind's two counters.
inline void count_pass(EngineStats& c, std::int64_t rows, std::int64_t& kind_passes, std::int64_t& kind_rows) {
  // The caller passes its own kind's counters by reference, so the totals and the feed or decode
  // counters move together. The peak is a maximum over single passes, not a sum.
  ++c.passes;
  ++kind_passes;
  c.rows += rows;
  kind_rows += rows;
  c.peak_rows_per_pass = std::max(c.peak_rows_per_pass, rows);
}

[[noreturn]] inline void refuse_failed(const char* operation, std::int32_t id) {
  throw std::runtime_error(std::string(operation) + ": sequence " + std::to_string(id) +
                           " was in a failed pass; cut it back to a checkpoint or release it");
}

}  // namespace engine_detail

// --- Feeding -----------------------------------------------------------------------

template <typename M>
bool GpuEngineT<M>::feed(const std::vector<Feed>& feeds) {
  // Every check before any pass. A sequence named twice feeds its lists in
  // order as one work (two works would give one slot two segments of a pass).
  std::vector<Work> works;
  std::list<std::vector<std::int32_t>> merged;  // stable addresses
  for (const Feed& f : feeds) {
    Seq* s = find(f.seq);
    if (s == nullptr) throw std::runtime_error("feed: unknown sequence");
    if (s->failed) engine_detail::refuse_failed("feed", f.seq);
    // Skipped only after the sequence has been checked, so an empty feed to an unknown or failed
    // sequence still throws. A work without tokens must not reach run_feeds: its segment would
    // have no last row to use as output row.
    if (f.tokens.empty()) continue;
    for (std::int32_t t : f.tokens) {
      if (t < 0 || t >= info.vocab_size) {
        throw std::runtime_error("feed: token id " + std::to_string(t) + " is outside the vocabulary");
      }
    }
    auto it = std::find_if(works.begin(), works.end(), [&](const Work& w) { return w.seq == s; });
    // Tokens already queued for this sequence by earlier feeds of the same call count against the
    // context too. With length 100, 20 queued and 10 new, a context_max of 128 is refused because
    // 130 exceeds it. The sum is taken in 64 bits so that it cannot wrap.
    const std::uint64_t before = it == works.end() ? 0 : it->tokens->size();
    if (static_cast<std::uint64_t>(s->length) + before + f.tokens.size() >
        static_cast<std::uint64_t>(info.context_max)) {
      throw std::runtime_error("The conversation is longer than this model's context allows.");
    }
    if (it == works.end()) {
      Work w;
      w.seq = s;
      w.tokens = &f.tokens;
      works.push_back(w);
    } else {
      // The queued list is copied before appending because it may be the caller's own const
      // vector. Feeds of [1, 2] and then [3] become one work over [1, 2, 3], placed where the
      // first feed stood.
      std::vector<std::int32_t>& all = merged.emplace_back(*it->tokens);
      all.insert(all.end(), f.tokens.begin(), f.tokens.end());
      it->tokens = &all;
    }
  }
  return run_feeds(works);
}

// Puts sequences back to the recorded lengths. Feeding has already advanced length and tokens when
// a pass throws, so both are cut here; in a decode step they have not moved yet and the cut
// changes nothing. The failed mark makes feed and step refuse the sequence from then on.
template <typename M>
void GpuEngineT<M>::fail_sequences(const std::vector<std::pair<Seq*, std::int32_t>>& before) {
  for (const auto& [s, length] : before) {
    s->length = length;
    s->tokens.resize(static_cast<std::size_t>(length));
    s->logits_ready = false;
    s->failed = true;
  }
}

template <typename M>
bool GpuEngineT<M>::run_feeds(std::vector<Work>& works) {
  using Plan = PassPlanT<GBuf>;
  // A hand-over to the drafter, noted while packing and carried out only after the pass has run.
  // `first` is the segment's first row within the pass, `pos` its position in the sequence.
  struct Ingest {
    std::int32_t drafter_slot, pos, count, first;
  };
  ++generation;
  const auto start = std::chrono::steady_clock::now();
  // With an expert cache, all passes are planned first and handed to run_passes together. Pictures
  // and drafted sequences need calls between passes (set_rope_delta, draft_ingest), so a single
  // such work turns collecting off for the whole call.
  bool collect = model_->expert_cache() != nullptr;
  for (Work& w : works) {
    // A held draw and a pending record both belong to the row that feeding is about to replace, so
    // neither may survive into the next draw.
    w.seq->has_drawn = false;
    w.seq->pending = spec::Pending{};
    if (w.img != nullptr || w.seq->draft_slot >= 0) collect = false;
  }

  bool complete = true;
  std::size_t current = 0;
  std::vector<Plan> collected;
  std::vector<Seq*> collected_seqs;
  std::vector<std::pair<Seq*, std::int32_t>> before;  // lengths before the pass(es) not yet run
  std::vector<Seq*> in_pass;
  std::vector<std::pair<std::int32_t, std::int32_t>> deltas;  // {slot, rotary delta}
  std::vector<Ingest> ingests;
  while (current < works.size()) {
    // Tested between passes only. Tokens already packed stay in their sequences, collected passes
    // still run after the loop, and the false result tells the caller that some works were not
    // fully fed.
    if (interrupted.load(std::memory_order_acquire)) {
      complete = false;
      break;
    }
    Plan plan;
    in_pass.clear();
    deltas.clear();
    ingests.clear();
    // Without collecting, a failure undoes just the current pass, so the list starts afresh. With
    // collecting, it grows across all planned passes, since they succeed or fail together.
    if (!collect) before.clear();
    // Example with feed_rows_ 8 and works of 5 and 6 tokens: the first pass takes 5 and 3 rows
    // with output rows 4 and 7, the second takes the remaining 3 with output row 2.
    while (plan.tokens.size() < feed_rows_ && current < works.size()) {
      Work& w = works[current];
      Seq& s = *w.seq;
      const std::uint64_t left = w.tokens->size() - w.done;
      const std::int32_t count =
          static_cast<std::int32_t>(std::min<std::uint64_t>(left, feed_rows_ - plan.tokens.size()));
      // Length advances during planning, before anything runs, so the next segment of a long work
      // gets the right starting position even while its earlier passes are still only collected.
      const std::int32_t p = s.length;
      const std::int32_t r = static_cast<std::int32_t>(plan.tokens.size());
      for (std::int32_t i = 0; i < count; ++i) {
        plan.tokens.push_back((*w.tokens)[w.done + static_cast<std::size_t>(i)]);
        plan.slots.push_back(s.slot);
        plan.positions.push_back(p + i);
      }
      if (w.img != nullptr) add_image_rows(plan, w, r, count);
      plan.segments.push_back({s.slot, r, count, p});
      // Capture is set for the whole pass as soon as one of its sequences has a drafter slot.
      if (s.draft_slot >= 0) {
        plan.capture = true;
        ingests.push_back({s.draft_slot, p, count, r});
      }
      // Only the first length per sequence is kept. A work split over several collected passes
      // must return to where it stood before the first of them.
      if (std::none_of(before.begin(), before.end(), [&](const auto& b) { return b.first == &s; })) {
        before.emplace_back(&s, p);
      }
      const auto first = w.tokens->begin() + static_cast<std::ptrdiff_t>(w.done);
      s.tokens.insert(s.tokens.end(), first, first + count);
      s.length += count;
      w.done += static_cast<std::uint64_t>(count);
      // A segment that ends in the middle of a work gets an output row too, so an interrupted feed
      // still leaves the sequence ready to be continued from where it stopped.
      plan.out_rows.push_back(r + count - 1);
      plan.out_slots.push_back(s.slot);
      in_pass.push_back(&s);
      if (w.done < w.tokens->size()) break;  // the plan is full
      // Noted only with the picture's last rows, and applied after that pass has run.
      if (w.img != nullptr) deltas.emplace_back(s.slot, image_rope_delta(w));
      ++current;
    }
    const auto rows = static_cast<std::int64_t>(plan.tokens.size());
    // Counted here because a collected plan is moved away just below and runs only after the loop.
    engine_detail::count_pass(counters, rows, counters.feed_passes, counters.feed_rows);
    counters.tokens_fed += rows;
    if (collect) {
      collected.push_back(std::move(plan));
      collected_seqs.insert(collected_seqs.end(), in_pass.begin(), in_pass.end());
      continue;
    }
    try {
      counters.gpu_seconds += model_->run(plan);
    } catch (...) {
      fail_sequences(before);
      throw;
    }
    for (const auto& [slot, delta] : deltas) model_->set_rope_delta(slot, delta);
    for (const Ingest& g : ingests) model_->draft_ingest(g.drafter_slot, g.pos, g.count, g.first);
    for (Seq* s : in_pass) s->logits_ready = true;
  }
  if (collect && !collected.empty()) {
    try {
      counters.gpu_seconds += model_->run_passes(collected);
    } catch (...) {
      fail_sequences(before);
      throw;
    }
    // A sequence can appear here several times, once for each pass it took part in; setting the
    // flag again is harmless.
    for (Seq* s : collected_seqs) s->logits_ready = true;
  }
  counters.feed_seconds += engine_detail::seconds_since(start);
  return complete;
}

// --- The decode step ---------------------------------------------------------------

template <typename M>
std::vector<TokenEvent> GpuEngineT<M>::step(const std::vector<StepRequest>& requests) {
  ++generation;
  const auto start = std::chrono::steady_clock::now();
  std::vector<TokenEvent> events;
  // An interrupted step returns no events and draws nothing, so the sequences keep their rows and
  // can be stepped again.
  if (interrupted.load(std::memory_order_acquire)) return events;

  // The refusals no draw may precede: forced ids outside the vocabulary, a
  // sequence named twice (it would take two rows at one position).
  std::vector<std::int32_t> ids;
  ids.reserve(requests.size());
  for (const StepRequest& q : requests) {
    const std::int32_t t = q.sampling.forced;
    // Only the upper bound is tested, because a negative id means that no token is forced.
    if (t >= info.vocab_size) {
      throw std::runtime_error("step: token id " + std::to_string(t) + " is outside the vocabulary");
    }
    ids.push_back(q.seq);
  }
  // Sorting the copied ids brings duplicates together, as 7, 3, 7 becomes 3, 7, 7, while the
  // requests keep their order. Requests, seqs_of and events share one index from here on.
  std::sort(ids.begin(), ids.end());
  const auto twice = std::adjacent_find(ids.begin(), ids.end());
  if (twice != ids.end()) {
    throw std::runtime_error("step: sequence " + std::to_string(*twice) + " is named twice");
  }

  std::vector<Seq*> seqs_of;
  seqs_of.reserve(requests.size());
  for (const StepRequest& q : requests) {
    Seq* s = find(q.seq);
    if (s == nullptr) throw std::runtime_error("step: unknown sequence");
    if (s->failed) engine_detail::refuse_failed("step", q.seq);
    seqs_of.push_back(s);
  }
  events.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const StepRequest& q = requests[i];
    Seq& s = *seqs_of[i];
    if (!s.logits_ready) throw std::runtime_error("step: sequence has nothing to continue from");
    if (s.length >= info.context_max) throw std::runtime_error("The answer reached this model's context limit.");
    s.grammar.begin(q.sampling, s.length);
    const GrammarState* g = s.grammar.state ? &*s.grammar.state : nullptr;
    // A forced token skips the candidate filter in sample, so it is checked here, before the
    // grammar is advanced over it at the end of the step.
    if (g != nullptr && q.sampling.forced >= 0 && !g->accepts(gvocab(), q.sampling.forced)) {
      throw std::runtime_error("step: the forced token is not allowed by the grammar");
    }
    events.push_back(sample(q.seq, s, q.sampling, s.slot, g));
  }

  constexpr std::size_t kBatch = 32;
  // 70 requests run as passes of 32, 32 and 6. Rows restart at 0 in each pass, so events are
  // indexed by i but plan rows by i - first.
  for (std::size_t first = 0; first < requests.size(); first += kBatch) {
    const std::size_t end = std::min(requests.size(), first + kBatch);
    PassPlanT<GBuf> plan;
    for (std::size_t i = first; i < end; ++i) {
      const Seq& s = *seqs_of[i];
      const auto row = static_cast<std::int32_t>(i - first);
      plan.tokens.push_back(events[i].token);
      plan.slots.push_back(s.slot);
      plan.positions.push_back(s.length);
      plan.segments.push_back({s.slot, row, 1, s.length});
      plan.out_rows.push_back(row);
      plan.out_slots.push_back(s.slot);
      if (s.draft_slot >= 0) plan.capture = true;
    }
    try {
      counters.gpu_seconds += model_->run(plan);
    } catch (...) {
      std::vector<std::pair<Seq*, std::int32_t>> before;
      // Lengths have not been advanced yet, so they are still the ones to restore. Passes already
      // run in this step stay in effect, and sequences of later passes keep their length and ready
      // row; their drawn tokens are not returned.
      for (std::size_t i = first; i < end; ++i) before.emplace_back(seqs_of[i], seqs_of[i]->length);
      fail_sequences(before);
      throw;
    }
    for (std::size_t i = first; i < end; ++i) {
      const Seq& s = *seqs_of[i];
      // Must come before the length is advanced: the position handed over is the one the drawn
      // token was fed at.
      if (s.draft_slot >= 0) model_->draft_ingest(s.draft_slot, s.length, 1, static_cast<int>(i - first));
    }
    engine_detail::count_pass(counters, static_cast<std::int64_t>(end - first), counters.decode_passes,
                              counters.decode_rows);
    for (std::size_t i = first; i < end; ++i) {
      Seq& s = *seqs_of[i];
      const std::int32_t t = events[i].token;
      ++s.length;
      s.tokens.push_back(t);
      // The presence penalty looks tokens up in this set. Drawn and forced tokens enter it here,
      // while run_feeds adds nothing to it.
      s.seen.insert(t);
      if (s.grammar.state) s.grammar.push(gvocab(), t);
    }
  }
  counters.tokens_sampled += static_cast<std::int64_t>(events.size());
  counters.step_seconds += engine_detail::seconds_since(start);
  return events;
}

// --- Sampling ----------------------------------------------------------------------

template <typename M>
TokenEvent GpuEngineT<M>::sample(std::int32_t id, Seq& s, const Sampling& p, int row, const GrammarState* g) {
  const bool constrained = g != nullptr && !g->done;
  // The pending record and the held draw describe the sequence's own row. Sampling from another
  // row leaves both untouched.
  const bool own_row = row == s.slot;
  bool exclude = false;
  if (own_row) {
    // The record is taken out (the sequence keeps an empty one); its tokens
    // move into the engine's list, which lends its capacity back.
    exclude = engine_detail::pending_applies(s.pending, p) && p.temperature > 0.0f;
    std::swap(excluded_scratch, s.pending.tokens);
    s.pending.tokens.clear();
    s.pending.sampling = Sampling{};
    if (!exclude) excluded_scratch.clear();
  }
  // The held draw is used up either way. It is returned only if nothing restricts this draw;
  // otherwise it is dropped and a new token is chosen under the restriction.
  if (own_row && s.has_drawn) {
    s.has_drawn = false;
    if (p.forced < 0 && !p.allowed && !constrained) {
      TokenEvent e = s.drawn;  // a fork's copy carries its source's id
      e.seq = id;
      return e;
    }
  }

  TokenEvent e;
  e.seq = id;
  e.entropy = model_->stats(row)->entropy;
  if (p.forced >= 0) {
    e.token = p.forced;
    set_signals(e, row);
    return e;
  }

  std::vector<C>& c = cand_scratch;
  c.clear();
  const std::int32_t V = info.vocab_size;
  if (constrained) {
    grammar_cands(s, p, row, *g, c);
  } else {
    const MaskBytes banned = mask_for(p.banned);
    const float penalty = p.presence_penalty;
    const auto usable = [&](std::int32_t t) { return !banned || (*banned)[static_cast<std::size_t>(t)] == 0; };
    // The penalty is subtracted once however often the token occurred: a logit of 5.0 with a
    // penalty of 0.5 scores 4.5.
    const auto scored = [&](std::int32_t t, float logit) {
      return C{t, penalty != 0.0f && s.seen.count(t) != 0 ? logit - penalty : logit};
    };
    const float* logits = model_->logits(row);
    // An allowed list reads the full logits row, so its tokens can be drawn even when they are not
    // in the candidate area.
    if (p.allowed) {
      for (std::int32_t t : *p.allowed) {
        if (t >= 0 && t < V && usable(t)) c.push_back(scored(t, logits[t]));
      }
    } else {
      const RowStats& st = *model_->stats(row);
      const TextModel::Cand* gpu = model_->cands(row);
      const std::uint32_t count = std::min<std::uint32_t>(st.count, TextModel::kCandCapacity);
      for (std::uint32_t i = 0; i < count; ++i) {
        if (gpu[i].token >= 0 && gpu[i].token < V && usable(gpu[i].token)) {
          c.push_back(scored(gpu[i].token, gpu[i].logit));
        }
      }
      // Reached when the candidate area is empty or everything in it is banned; the full row may
      // still hold usable tokens.
      if (c.empty()) {
        // The 128 best of the full row; the heap's top is its worst entry
        // (lowest logit, then highest id), so among equal logits lower ids stay.
        const auto worse_on_top = [](const C& a, const C& b) { return engine_detail::better(a, b); };
        for (std::int32_t t = 0; t < V; ++t) {
          if (!usable(t)) continue;
          const C x = scored(t, logits[t]);
          if (c.size() < static_cast<std::size_t>(TextModel::kCandCapacity)) {
            c.push_back(x);
            std::push_heap(c.begin(), c.end(), worse_on_top);
          } else if (x.logit > c.front().logit) {
            std::pop_heap(c.begin(), c.end(), worse_on_top);
            c.back() = x;
            std::push_heap(c.begin(), c.end(), worse_on_top);
          }
        }
      }
    }
  }
  if (c.empty()) throw std::runtime_error("No token is allowed here.");
  // The greedy pick and the top_k, top_p and min_p cuts below all rely on this order: each cut
  // just shortens the prefix n.
  std::sort(c.begin(), c.end(), engine_detail::better);

  if (p.temperature <= 0.0f) {
    e.token = c[0].token;
    set_signals(e, row);
    return e;
  }
  std::size_t n = c.size();
  if (p.top_k > 0) n = std::min(n, static_cast<std::size_t>(p.top_k));
  std::vector<double>& prob = prob_scratch;
  prob.resize(n);
  double sum = 0;
  const double temperature = p.temperature;
  for (std::size_t i = 0; i < n; ++i) {
    // Measured from the best logit, every exponent is at most 0, so exp cannot overflow and the
    // sum is at least 1. Logits 10 and 8 at temperature 2 give weights 1 and 0.368, hence 0.731
    // and 0.269.
    const float d = c[i].logit - c[0].logit;
    prob[i] = std::exp(static_cast<double>(d) / temperature);
    sum += prob[i];
  }
  for (std::size_t i = 0; i < n; ++i) prob[i] /= sum;
  // The entry that reaches top_p is kept, so at least one remains: 0.5, 0.3, 0.2 with top_p 0.7
  // keeps two. Probabilities are not rescaled after a cut.
  if (p.top_p < 1.0f) {
    double running = 0;
    for (std::size_t i = 0; i < n; ++i) {
      running += prob[i];
      if (running >= static_cast<double>(p.top_p)) {
        n = i + 1;
        break;
      }
    }
  }
  // The floor is relative to the best entry: 0.5 with min_p 0.1 drops everything below 0.05. The
  // best entry itself is never tested.
  if (p.min_p > 0.0f && n >= 2) {
    const double floor = prob[0] * static_cast<double>(p.min_p);
    for (std::size_t i = 1; i < n; ++i) {
      if (prob[i] < floor) {
        n = i;
        break;
      }
    }
  }
  // Reseeding only on a changed, non-zero seed lets successive draws continue one random stream
  // instead of repeating its first number. The sequence id is mixed in as well.
  if (p.seed != 0 && p.seed != s.seed) {
    s.rng.seed(spec::stream_seed(id, p.seed));
    s.seed = p.seed;
  }
  const std::size_t k = spec::draw_index(prob.data(), n, c.data(), exclude ? &excluded_scratch : nullptr, s.rng);
  e.token = c[k].token;
  set_signals(e, row);
  return e;
}

// Reports on the row as the model left it: penalties, bans and grammar limits that shaped the draw
// do not enter these figures.
template <typename M>
void GpuEngineT<M>::set_signals(TokenEvent& e, int row) const {
  const RowStats& st = *model_->stats(row);
  const TextModel::Cand* gpu = model_->cands(row);
  const std::uint32_t count = std::min<std::uint32_t>(st.count, TextModel::kCandCapacity);
  e.entropy = st.entropy;
  e.log_norm = st.log_norm;
  e.logit = 0.0f;
  e.logprob = 0.0f;
  if (e.token >= 0 && e.token < info.vocab_size) {
    const TextModel::Cand* hit = std::find_if(gpu, gpu + count, [&](const TextModel::Cand& x) { return x.token == e.token; });
    // The chosen token may lie outside the candidate area, for example when forced; its logit then
    // comes from the full row.
    e.logit = hit != gpu + count ? hit->logit : model_->logits(row)[e.token];
    e.logprob = e.logit - st.log_norm;
  }
  float second = -std::numeric_limits<float>::infinity();
  bool skipped = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Only one entry equal to the maximum is passed over, so a tie for first place gives margin 0:
    // logits 9, 9, 4 leave 9 as the second.
    if (!skipped && gpu[i].logit == st.max_logit) {
      skipped = true;
      continue;
    }
    second = std::max(second, gpu[i].logit);
  }
  const float margin = st.max_logit - second;
  // With a single candidate the second stays at minus infinity and the margin is infinite, which
  // is reported as the cap of 16.
  e.margin = std::isfinite(margin) && margin <= 16.0f ? margin : 16.0f;
}

// --- Read-outs ---------------------------------------------------------------------

template <typename M>
float GpuEngineT<M>::logit(std::int32_t seq, std::int32_t token) const {
  const Seq* s = find(seq);
  if (s == nullptr || token < 0 || token >= info.vocab_size) return -std::numeric_limits<float>::infinity();
  return model_->logits(s->slot)[token];
}

template <typename M>
std::vector<TokenCandidate> GpuEngineT<M>::candidates(std::int32_t seq, std::int32_t k) const {
  std::vector<TokenCandidate> out;
  const Seq* s = find(seq);
  if (k <= 0 || s == nullptr || !s->logits_ready) return out;
  const RowStats& st = *model_->stats(s->slot);
  const TextModel::Cand* gpu = model_->cands(s->slot);
  const std::uint32_t count = std::min<std::uint32_t>(st.count, TextModel::kCandCapacity);
  // Log-probabilities come from the raw logits and the row's log_norm. At most kCandCapacity
  // entries are available, so a larger k returns fewer than asked for.
  for (std::uint32_t i = 0; i < count; ++i) out.push_back({gpu[i].token, gpu[i].logit - st.log_norm});
  std::sort(out.begin(), out.end(), [](const TokenCandidate& a, const TokenCandidate& b) {
    return a.logprob > b.logprob || (a.logprob == b.logprob && a.token < b.token);
  });
  if (out.size() > static_cast<std::size_t>(k)) out.resize(static_cast<std::size_t>(k));
  return out;
}

// Copies the values out, so the caller's vector does not depend on the slot's later contents. On
// false, `out` is left as it was.
template <typename M>
bool GpuEngineT<M>::hidden_state(std::int32_t seq, std::vector<float>& out) const {
  const Seq* s = find(seq);
  if (s == nullptr || !s->logits_ready) return false;
  const float* h = model_->hidden(s->slot);
  if (h == nullptr) return false;
  out.assign(h, h + info.hidden_size);
  return true;
}

template <typename M>
bool GpuEngineT<M>::tap_state(std::int32_t seq, std::int32_t tap, std::vector<float>& out) const {
  const Seq* s = find(seq);
  if (s == nullptr || !s->logits_ready || tap < 0 || tap >= model_->taps()) return false;
  const float* h = model_->tap(s->slot, tap);
  if (h == nullptr) return false;
  out.assign(h, h + info.hidden_size);
  return true;
}

// --- The picture hook (add_image_rows: gpu_engine_images.h) -------------------------

template <typename M>
std::int32_t GpuEngineT<M>::image_rope_delta(const Work& w) const {
  // Feeding advances the length by the picture's row count, while the rotary position moves on by
  // the longer grid side. Base 10 with a 4 by 6 grid and 24 rows gives 10 + 6 - 24 = -8. The work
  // must carry a picture.
  return w.rope_base + std::max(w.img->info.grid_height, w.img->info.grid_width) - w.img->info.rows;
}

}  // namespace kelvo::metal
