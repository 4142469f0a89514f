// gpu_engine_speculative.h: speculative steps of GpuEngineT (included by
// gpu_engine_impl.h): the drafter slot of a sequence, caller drafts
// (step_draft), the model's drafter (step_speculative), chain verification,
// draft trees, and unstep.
//
// A chain verification runs the drawn token and up to 7 drafts as one pass
// of K + 1 rows, each row's output in its own scratch row; the target's own
// sampler draws at every row and a draft is accepted while it draws the
// draft. The model then keeps only the committed rows (rollback), and the
// row after the last committed token becomes the sequence's row.
//
// A tree verification runs the trees of all requests of a step in one pass
// of at most 8 rows (rows attend to their ancestors, `parents`); each tree is
// walked from its root with the same sampler and the walked path is kept
// (rollback_path).
//
// Failures: a sampling error after a verification pass leaves length and
// tokens as they were, the tokens the step put into `seen` taken out again,
// and the model told to keep nothing of the pass (rollback with 0 rows for a
// chain, rollback_path with an empty path for a tree), so the slot's state
// is the one before the pass. A failed pass marks its sequences failed, as
// feeding and stepping do.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::metal {

namespace engine_detail {

// The most drafts one chain verification checks (a pass of 8 rows), and the
// rows of one tree pass.
inline constexpr std::int32_t kChainDrafts = 7;
// The budget covers roots as well as drafts, so a request without a drafter still costs one row of
// it.
inline constexpr std::int32_t kTreeRows = 8;
// Candidates kept per depth of a draft tree.
inline constexpr std::size_t kLevelWidth = 4;

// Takes back the tokens a failed step put into `seen` (the ids of `added`
// that are 0 or more).
inline void forget_added(std::set<std::int32_t>& seen, const std::vector<std::int32_t>& added) {
  // An entry of -1 stands for a token that was in `seen` before the step. Skipping it keeps the
  // sequence's older history intact.
  for (std::int32_t t : added) {
    if (t >= 0) seen.erase(t);
  }
}

}  // namespace engine_detail

// --- Drafter slots -------------------------------------------------------------------

template <typename M>
std::int32_t GpuEngineT<M>::fork_speculative(std::int32_t seq) {
  // The fork comes first and can succeed without a drafter; the rest only tries to give the new
  // sequence a drafter slot with a copy of the source's draft state. The unchecked find below
  // relies on a nonnegative id meaning that seq exists.
  const std::int32_t id = fork(seq);
  if (id < 0) return -1;
  const Seq& src = *find(seq);
  if (src.draft_slot < 0) return id;
  if (free_draft_slots.empty()) {
    // With no free slot, a retained sequence picked by least_recent gives up its drafter slot but
    // stays retained. An index of -1 means there was none to take from.
    const std::size_t i = engine_detail::least_recent(retained_, true);
    if (i != static_cast<std::size_t>(-1)) {
      free_draft_slots.push_back(retained_[i].seq.draft_slot);
      retained_[i].seq.draft_slot = -1;
    }
  }
  Seq& f = *find(id);
  if (free_draft_slots.empty()) {
    // The fork is still usable. The flag makes the batch step count it as starved and run plain
    // steps while it waits for a slot.
    f.wants_draft = true;
    return id;
  }
  f.draft_slot = free_draft_slots.back();
  free_draft_slots.pop_back();
  model_->draft_copy(src.draft_slot, f.draft_slot, src.length);
  return id;
}

// Ends drafting for one sequence and leaves its text state alone. An unknown id is ignored, and a
// second call does nothing more, because the slot number is cleared once it is back on the free
// list.
template <typename M>
void GpuEngineT<M>::end_speculation(std::int32_t seq) {
  Seq* s = find(seq);
  if (s == nullptr) return;
  // Cleared even when no slot is held; otherwise a sequence still waiting for one would keep
  // sending whole batches to the plain step.
  s->wants_draft = false;
  if (s->draft_slot >= 0) {
    free_draft_slots.push_back(s->draft_slot);
    s->draft_slot = -1;
  }
}

// --- One-sequence speculative steps ------------------------------------------------

template <typename M>
std::vector<TokenEvent> GpuEngineT<M>::step_draft(std::int32_t seq, const Sampling& p,
                                                  const std::vector<std::int32_t>& drafts) {
  // A new generation makes the `last` record of every earlier step stale, also those of other
  // sequences, so unstep can only take back the newest step.
  ++generation;
  Seq* s = find(seq);
  if (s == nullptr) throw std::runtime_error("step: unknown sequence");
  // A draft outside the vocabulary can never be drawn, and fed it would index
  // outside the embedding table: the list ends before the first such id.
  std::vector<std::int32_t> d;
  for (std::int32_t t : drafts) {
    if (t < 0 || t >= info.vocab_size) break;
    d.push_back(t);
  }
  // These cases have nothing to verify: no usable draft, a token fixed by the caller, or no logits
  // to draw the first token from.
  if (d.empty() || p.forced >= 0 || !s->logits_ready) return step({{seq, p, 0}});
  // Checked before the grammar or the sampler is touched, so an interrupted call returns an empty
  // list and has drawn nothing.
  if (interrupted.load(std::memory_order_acquire)) return {};
  if (s->failed) engine_detail::refuse_failed("step", seq);
  const auto start = std::chrono::steady_clock::now();
  s->grammar.begin(p, s->length);
  // This token comes from the sequence's own row and is committed whatever the drafts are. The
  // drafts are guesses for the tokens after it: d[0] is compared with the draw that follows
  // `first`.
  const TokenEvent first = sample(seq, *s, p, s->slot, s->grammar.state ? &*s->grammar.state : nullptr);
  std::vector<TokenEvent> out = verify(seq, *s, p, first, d, nullptr);
  counters.step_seconds += engine_detail::seconds_since(start);
  return out;
}

// Draws one token, lets the drafter propose a continuation from it, and verifies the proposal as a
// tree or as a chain. Both paths return the drawn token first, followed by the accepted drafts.
template <typename M>
std::vector<TokenEvent> GpuEngineT<M>::step_speculative(std::int32_t seq, const Sampling& p) {
  ++generation;
  Seq* s = find(seq);
  if (s == nullptr) throw std::runtime_error("step: unknown sequence");
  // All conditions must hold before anything is drawn, since the fallback to step does its own
  // sampling.
  const bool speculative =
      s->draft_slot >= 0 && model_->has_drafter() && p.forced < 0 && !p.allowed && s->logits_ready;
  if (!speculative) return step({{seq, p, 0}});
  if (interrupted.load(std::memory_order_acquire)) return {};
  if (s->failed) engine_detail::refuse_failed("step", seq);
  const auto start = std::chrono::steady_clock::now();
  s->grammar.begin(p, s->length);
  const TokenEvent first = sample(seq, *s, p, s->slot, s->grammar.state ? &*s->grammar.state : nullptr);
  const std::vector<int> d = model_->draft_propose(s->draft_slot, s->length, first.token);
  std::vector<TokenEvent> out;
  // The tree needs headroom in the context: with context_max 4096, a length of 4087 still takes
  // this path and 4088 goes to the chain, which shortens its draft list to fit.
  if (tree_drafts() && model_->tree_passes() && !d.empty() && s->length + 8 < info.context_max) {
    // Passing &d tells verify_trees that the proposal has already run, so it reads the drafter's
    // candidate rows from row 0 and does not propose again.
    std::vector<Spec> specs{{seq, s, &p, first, model_->draft_block()}};
    out = std::move(verify_trees(specs, &d).front());
  } else {
    out = verify(seq, *s, p, first, std::vector<std::int32_t>(d.begin(), d.end()), nullptr);
  }
  counters.step_seconds += engine_detail::seconds_since(start);
  return out;
}

// --- The batch step --------------------------------------------------------------------

template <typename M>
std::vector<std::vector<TokenEvent>> GpuEngineT<M>::step_speculative(const std::vector<StepRequest>& requests) {
  ++generation;
  std::vector<std::vector<TokenEvent>> lists;
  if (requests.empty() || interrupted.load(std::memory_order_acquire)) return lists;
  const auto start = std::chrono::steady_clock::now();
  // Fallback for the whole batch: one ordinary step, with each event wrapped in a list of its own
  // to match the return type.
  const auto plain = [&] {
    std::vector<std::vector<TokenEvent>> out;
    for (const TokenEvent& e : step(requests)) out.push_back({e});
    return out;
  };

  // One slot twice in a tree pass would give it two segments at one position.
  std::vector<std::int32_t> ids;
  for (const StepRequest& q : requests) ids.push_back(q.seq);
  std::sort(ids.begin(), ids.end());
  const auto twice = std::adjacent_find(ids.begin(), ids.end());
  if (twice != ids.end()) {
    throw std::runtime_error("step_speculative: sequence " + std::to_string(*twice) + " is named twice");
  }

  const bool trees = tree_drafts() && model_->tree_passes();
  const bool drafter = model_->has_drafter();
  std::vector<Spec> specs;
  std::vector<bool> capable;
  bool starved = false;
  std::int32_t a = 0;
  // This loop only reads the sequences, so an error in a later request leaves the earlier ones as
  // they were. Nothing is sampled until every request has passed.
  for (const StepRequest& q : requests) {
    Seq* s = find(q.seq);
    if (s == nullptr) throw std::runtime_error("step: unknown sequence");
    if (s->failed) engine_detail::refuse_failed("step", q.seq);
    if (!s->logits_ready) throw std::runtime_error("step: sequence has nothing to continue from");
    if (s->length >= info.context_max) throw std::runtime_error("The answer reached this model's context limit.");
    // A request for exactly one token gains nothing from drafts, since the drawn token already
    // fills it.
    const bool open = drafter && trees && q.sampling.forced < 0 && !q.sampling.allowed && q.max_tokens != 1;
    const bool can = open && s->draft_slot >= 0 && s->length + 9 < info.context_max;
    // One starved request is enough to send the whole batch to the plain step below.
    starved = starved || (open && s->draft_slot < 0 && s->wants_draft);
    capable.push_back(can);
    a += can ? 1 : 0;
    // A budget of 1 is a tree of the drawn token alone. The 2 is provisional: the loop that shares
    // out the rows replaces it for each capable request.
    specs.push_back({q.seq, s, &q.sampling, TokenEvent{}, can ? 2 : 1});
  }

  // Without tree passes, several sequences cannot be verified together, so only a lone request may
  // speculate, through the one-sequence overload.
  if (!trees) {
    if (requests.size() == 1 && requests[0].max_tokens != 1) {
      lists.push_back(step_speculative(requests[0].seq, requests[0].sampling));
      return lists;
    }
    return plain();
  }
  if (a == 0) return plain();
  const std::int32_t n = static_cast<std::int32_t>(requests.size());
  const std::int32_t B = model_->draft_block();
  // Requests that cannot draft take one row each and the capable ones share the rest. With 3
  // requests, 2 of them capable, and B = 8: 8 + 2 - 3 = 7 rows are left, h = 7 / 2 = 3, and spare
  // is 7 - 6 = 1. The budgets are then 4, 3 and 1, which add up to 8.
  const std::int32_t h = std::min((engine_detail::kTreeRows + a - n) / a, B);
  const std::int32_t m = std::min(h, engine_detail::kTreeRows);
  // Below 2 rows a tree has no room for even one draft.
  if (h < 2 || starved) return plain();
  std::int32_t spare = (engine_detail::kTreeRows + a - n) - m * a;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (!capable[i]) continue;
    std::int32_t budget = m;
    // The remainder goes out one row at a time in request order. It is withheld when h already
    // equals the drafter's block, because a deeper tree would have no proposal rows to read.
    if (spare > 0 && h < std::min(B, engine_detail::kTreeRows)) {
      budget = m + 1;
      --spare;
    }
    // A walk commits at most one token per row, so capping the rows caps the answer. A max_tokens
    // of 0 or less sets no cap here, and rows cut off are not passed on to other requests.
    if (requests[i].max_tokens > 1) budget = std::min(budget, requests[i].max_tokens);
    specs[i].budget = budget;
  }
  // Drawing starts only after the last exit to plain(); a draw made earlier would be repeated by
  // step and would advance the sampler twice.
  for (Spec& sp : specs) {
    Seq& s = *sp.record;
    s.grammar.begin(*sp.sampling, s.length);
    sp.first = sample(sp.seq, s, *sp.sampling, s.slot, s.grammar.state ? &*s.grammar.state : nullptr);
  }
  lists = verify_trees(specs, nullptr);
  counters.step_seconds += engine_detail::seconds_since(start);
  return lists;
}

// --- Chain verification --------------------------------------------------------------

template <typename M>
std::vector<TokenEvent> GpuEngineT<M>::verify(std::int32_t id, Seq& s, const Sampling& p, const TokenEvent& first,
                                              const std::vector<std::int32_t>& drafts,
                                              const std::vector<Dist>* dists) {
  // The drawn token and K drafts must all fit in the context. With context_max 100, length 96 and
  // 5 drafts, K = 100 - 96 - 1 = 3, and the pass fills positions 96 to 99.
  const std::int32_t K = std::min({info.context_max - s.length - 1, static_cast<std::int32_t>(drafts.size()),
                                   engine_detail::kChainDrafts});
  // No draft fits, but the token is already drawn. Forcing it through step feeds it without a
  // second draw, and the original event is put back so the caller sees the one from the real draw.
  if (K < 1) {
    Sampling forced = p;
    forced.forced = first.token;
    std::vector<TokenEvent> events = step({{id, forced, 0}});
    if (!events.empty()) events[0] = first;
    return events;
  }
  const std::int32_t base = s.length;
  PassPlanT<GBuf> plan;
  // Row 0 feeds the drawn token and row i feeds drafts[i - 1], so scratch row j holds the target's
  // prediction for drafts[j]. The accept loops below depend on this shift by one.
  for (std::int32_t i = 0; i <= K; ++i) {
    plan.tokens.push_back(i == 0 ? first.token : drafts[static_cast<std::size_t>(i - 1)]);
    plan.slots.push_back(s.slot);
    plan.positions.push_back(base + i);
    plan.out_rows.push_back(i);
    plan.out_slots.push_back(model_->scratch_row(i));
  }
  plan.segments.push_back({s.slot, 0, K + 1, base});
  plan.snapshot = s.slot;
  plan.tape = true;
  // Captured only when there is a drafter slot, which takes in the committed rows through
  // draft_ingest after the checks.
  plan.capture = s.draft_slot >= 0;
  try {
    counters.gpu_seconds += model_->run(plan);
  } catch (...) {
    // `base` is the length before the pass, as s.length has not been moved yet.
    fail_sequences({{&s, base}});
    throw;
  }
  ++counters.passes;
  ++counters.verify_passes;
  counters.rows += K + 1;
  counters.verify_rows += K + 1;

  std::vector<TokenEvent> events{first};
  std::vector<std::int32_t> added;
  // Each committed token adds one entry, with -1 if it was already in `seen`. This keeps `added`
  // aligned with `events` index by index, which unstep needs when it cuts both at the same place.
  const auto commit_seen = [&](std::int32_t t) { added.push_back(s.seen.insert(t).second ? t : -1); };
  commit_seen(first.token);
  // The checks advance a copy of the grammar. The sequence's own state moves only at commit, so a
  // sampling error leaves nothing to undo there.
  std::optional<GrammarState> g;
  if (s.grammar.state) {
    g = *s.grammar.state;
    g->advance(gvocab(), first.token);
  }
  s.pending = spec::Pending{};
  std::int32_t A = 0;
  try {
    if (dists == nullptr) {
      for (std::int32_t j = 0; j < K; ++j) {
        const std::int32_t want = drafts[static_cast<std::size_t>(j)];
        const TokenEvent e = sample(id, s, p, model_->scratch_row(j), g ? &*g : nullptr);
        // At the first mismatch the later rows are worthless, as they were computed after a token
        // that was not chosen. The differing draw is not added to `events`; with a temperature
        // above 0 the rejected draft is noted in `pending` along with its sampling settings.
        if (e.token != want) {
          if (p.temperature > 0.0f) s.pending = spec::Pending{{want}, p};
          break;
        }
        events.push_back(e);
        commit_seen(e.token);
        if (g) g->advance(gvocab(), e.token);
        ++A;
      }
    } else {
      // Reseeds only when the request names a nonzero seed other than the current one, so later
      // calls with the same seed continue the stream and do not restart it.
      const auto uniform = [&] {
        if (p.seed != 0 && p.seed != s.seed) {
          s.rng.seed(spec::stream_seed(id, p.seed));
          s.seed = p.seed;
        }
        return static_cast<double>(s.rng()) * 0x1p-64;
      };
      const auto prob_of = [](const Dist& d, std::int32_t t) {
        for (const auto& [tok, pr] : d) {
          if (tok == t) return pr;
        }
        return 0.0;
      };
      for (std::int32_t j = 0; j < K; ++j) {
        const std::int32_t want = drafts[static_cast<std::size_t>(j)];
        const int row = model_->scratch_row(j);
        const Dist T = target_dist(s, p, row);
        const Dist& Q = (*dists)[static_cast<std::size_t>(j)];
        const double pt = prob_of(T, want), q = prob_of(Q, want);
        // Accepts with probability min(1, pt / q). With q = 0.5 and pt = 0.2, the draft passes
        // when the uniform draw is below 0.4. A draft that Q does not list is rejected without
        // using up a random number.
        if (q > 0.0 && q * uniform() < pt) {
          TokenEvent e;
          e.seq = id;
          e.token = want;
          set_signals(e, row);
          events.push_back(e);
          commit_seen(want);
          if (g) g->advance(gvocab(), want);
          ++A;
          continue;
        }
        // After a rejection the replacement is drawn from the part of T that exceeds Q, which
        // makes the overall result follow T when the drafts were drawn from Q. For T = {a: 0.2, b:
        // 0.8} and Q = {a: 0.5, b: 0.5}, only b remains, with 0.3, scaled to 1.
        Dist R;
        double sum = 0;
        for (const auto& [t, pr] : T) {
          const double d = pr - prob_of(Q, t);
          if (d > 0) {
            R.emplace_back(t, d);
            sum += d;
          }
        }
        if (sum > 0) {
          for (auto& e : R) e.second /= sum;
        } else {
          // T exceeds Q nowhere, so there is no remainder to scale and T itself is used; dividing
          // by sum would divide by zero.
          R = T;
        }
        if (!R.empty()) {
          double u = uniform();
          // Starting from the last entry covers rounding: if the probabilities add up to slightly
          // less than 1, u can stay above 0 through the whole loop.
          std::int32_t pick = R.back().first;
          for (const auto& [t, pr] : R) {
            u -= pr;
            if (u <= 0) {
              pick = t;
              break;
            }
          }
          TokenEvent e;
          e.seq = id;
          e.token = pick;
          set_signals(e, row);
          // The replacement was not fed in this pass, so it is stored on the sequence and left out
          // of `events`.
          s.drawn = e;
          s.has_drawn = true;
        }
        break;
      }
    }
  } catch (...) {
    // Keep nothing of the pass: the slot's state goes back to before it.
    model_->rollback(s.slot, base, 0);
    engine_detail::forget_added(s.seen, added);
    s.pending = spec::Pending{};
    throw;
  }

  // The drawn token plus A accepted drafts. If the drafts are 5, 9, 4 and the sampler draws 5, 9,
  // 7, then A = 2 and N = 3: three of the four rows are kept, and scratch row 2 supplies the
  // logits for the next step. When all drafts are accepted, every row stays and no rollback is
  // needed.
  const std::int32_t N = A + 1;
  if (A < K) model_->rollback(s.slot, base, N);
  model_->copy_logit_row(model_->scratch_row(A), s.slot);
  s.length += N;
  for (const TokenEvent& e : events) {
    s.tokens.push_back(e.token);
    if (s.grammar.state) s.grammar.push(gvocab(), e.token);
  }
  // Takes the old length as its base, since the rows of this pass begin there.
  if (s.draft_slot >= 0) model_->draft_ingest(s.draft_slot, base, N, 0);
  // A pass checked against distributions cannot be taken back: unstep refuses a record that is not
  // valid.
  s.last.valid = dists == nullptr;
  s.last.chain = true;
  s.last.generation = generation;
  s.last.base = base;
  s.last.rows.clear();
  for (std::int32_t r = 0; r < N; ++r) s.last.rows.push_back(r);
  s.last.added = std::move(added);
  // Counts the drafts that were checked, which can be fewer than the caller supplied. The drawn
  // token counts as sampled but not as a kept draft.
  counters.drafted += K;
  counters.draft_kept += A;
  counters.tokens_sampled += N;
  return events;
}

// --- Draft distributions (no caller passes them in this build) ----------------------------

template <typename M>
typename GpuEngineT<M>::Dist GpuEngineT<M>::target_dist(const Seq& s, const Sampling& p, int row) {
  // The distribution covers only the candidates listed for this row, not the whole vocabulary; a
  // token outside the list gets probability 0 in verify.
  const RowStats& st = *model_->stats(row);
  const TextModel::Cand* c = model_->cands(row);
  const MaskBytes banned = mask_for(p.banned);
  std::vector<C> list;
  for (std::uint32_t i = 0; i < st.count; ++i) {
    const std::int32_t t = c[i].token;
    if (banned && t >= 0 && static_cast<std::size_t>(t) < banned->size() && (*banned)[static_cast<std::size_t>(t)]) {
      continue;
    }
    float logit = c[i].logit;
    // `seen` is a set, so the penalty is the same flat amount however often the token has
    // occurred.
    if (p.presence_penalty != 0.0f && s.seen.count(t) != 0) logit -= p.presence_penalty;
    list.push_back({t, logit});
  }
  return finish_dist(std::move(list), p);
}

// Turns candidates into probabilities in a fixed order: top_k, softmax over what is left, top_p,
// min_p, then scaling back to a sum of 1. Each cut works on the result of the one before, so
// swapping them changes the outcome. Needs a temperature above 0, because the logits are divided
// by it.
template <typename M>
typename GpuEngineT<M>::Dist GpuEngineT<M>::finish_dist(std::vector<C> list, const Sampling& p) {
  Dist out;
  if (list.empty()) return out;
  // Ties go to the lower token id, so the cuts below do not depend on the order in which the
  // candidates arrived.
  std::sort(list.begin(), list.end(), [](const C& x, const C& y) {
    return x.logit > y.logit || (x.logit == y.logit && x.token < y.token);
  });
  std::size_t n = list.size();
  if (p.top_k >= 1 && static_cast<std::size_t>(p.top_k) < n) n = static_cast<std::size_t>(p.top_k);
  std::vector<double> pr(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Subtracting the largest logit makes the top exponent 0, so exp cannot overflow on large
    // logits.
    pr[i] = std::exp((static_cast<double>(list[i].logit) - list[0].logit) / p.temperature);
    sum += pr[i];
  }
  for (double& v : pr) v /= sum;
  if (p.top_p < 1.0f) {
    double run = 0;
    for (std::size_t i = 0; i < n; ++i) {
      run += pr[i];
      // The token that crosses the limit is kept. With 0.5, 0.3, 0.2 and top_p 0.7, the running
      // sum goes 0.5, 0.8, so n = 2 and the final scaling gives 0.625 and 0.375.
      if (run >= p.top_p) {
        n = i + 1;
        break;
      }
    }
  }
  if (p.min_p > 0.0f) {
    // The top token always stays, so `kept` below cannot be zero. The threshold is relative: with
    // 0.5 and 0.3 and min_p 0.7, it is 0.35 and only the first survives.
    std::size_t keep = 1;
    while (keep < n && pr[keep] >= pr[0] * p.min_p) ++keep;
    n = keep;
  }
  double kept = 0;
  for (std::size_t i = 0; i < n; ++i) kept += pr[i];
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(list[i].token, pr[i] / kept);
  return out;
}

// --- Draft trees ---------------------------------------------------------------------

template <typename M>
std::vector<typename GpuEngineT<M>::Node> GpuEngineT<M>::build_tree(const Sampling& p, std::int32_t first,
                                                                    std::int32_t budget, std::int32_t first_row) {
  // Grows the tree best first: the open candidate with the highest path score is added until
  // `budget` nodes, root included, are in place. Candidates depend on depth alone, so all parents
  // at one depth choose from the same level. A parent is stored before its children.
  std::vector<Node> tree{{first, -1, 0, 0.0}};
  if (budget <= 1) return tree;
  const MaskBytes banned = mask_for(p.banned);
  // levels[d]: the best 4 (token, score) of depth d + 1, highest score first,
  // equal scores by lower token id.
  std::vector<std::vector<std::pair<std::int32_t, float>>> levels(static_cast<std::size_t>(budget - 1));
  for (std::int32_t d = 1; d < budget; ++d) {
    const int row = first_row + d - 1;
    const RowStats& st = *model_->draft_stats(row);
    const TextModel::Cand* c = model_->draft_cands(row);
    auto& level = levels[static_cast<std::size_t>(d - 1)];
    for (std::uint32_t i = 0; i < st.count; ++i) {
      const std::int32_t t = c[i].token;
      if (banned && t >= 0 && static_cast<std::size_t>(t) < banned->size() &&
          (*banned)[static_cast<std::size_t>(t)]) {
        continue;
      }
      // Subtracting the row's log_norm puts candidates from different rows on one scale, so the
      // scores can be added up along a path.
      level.emplace_back(t, c[i].logit - st.log_norm);
    }
    std::sort(level.begin(), level.end(), [](const auto& x, const auto& y) {
      return x.second > y.second || (x.second == y.second && x.first < y.first);
    });
    if (level.size() > engine_detail::kLevelWidth) level.resize(engine_detail::kLevelWidth);
  }
  // The frontier: a max-heap on score; equal scores pop the lower token id
  // first, then the earlier parent.
  struct Cand {
    // `score` is that of the whole path from the root, `node` is the parent's index in the tree,
    // and `rank` is the position in the level below that parent.
    double score;
    std::int32_t node, rank, token;
  };
  const auto below = [](const Cand& x, const Cand& y) {
    if (x.score != y.score) return x.score < y.score;
    if (x.token != y.token) return x.token > y.token;
    return x.node > y.node;
  };
  std::vector<Cand> frontier;
  const auto push = [&](double score, std::int32_t node, std::int32_t rank) {
    // The parent's depth is the index of its children's level, because levels[d] holds the tokens
    // of depth d + 1.
    const auto& level = levels[static_cast<std::size_t>(tree[static_cast<std::size_t>(node)].depth)];
    frontier.push_back({score, node, rank, level[static_cast<std::size_t>(rank)].first});
    std::push_heap(frontier.begin(), frontier.end(), below);
  };
  if (!levels[0].empty()) push(levels[0][0].second, 0, 0);
  // Example with budget 4, a first level of A -0.2, B -1.8, a second of C -0.5, D -1.0 and an
  // empty third: A is added, which opens B at -1.8 and C under A at -0.7. C is added and opens D
  // at -0.2 - 1.0 = -1.2. D beats B, so the tree is root, A, C, D.
  while (static_cast<std::int32_t>(tree.size()) < budget && !frontier.empty()) {
    std::pop_heap(frontier.begin(), frontier.end(), below);
    const Cand top = frontier.back();
    frontier.pop_back();
    const std::int32_t m = tree[static_cast<std::size_t>(top.node)].depth;
    const auto& level = levels[static_cast<std::size_t>(m)];
    tree.push_back({level[static_cast<std::size_t>(top.rank)].first, top.node, m + 1, top.score});
    const std::int32_t added = static_cast<std::int32_t>(tree.size()) - 1;
    // Each added node opens at most two candidates: its next sibling, scored from the parent, and
    // its own best child. A pair of parent and rank is reached in only one way, so no node is
    // added twice.
    if (static_cast<std::size_t>(top.rank) + 1 < level.size()) {
      push(tree[static_cast<std::size_t>(top.node)].score + level[static_cast<std::size_t>(top.rank) + 1].second,
           top.node, top.rank + 1);
    }
    // There are budget - 1 levels, so index m + 1 exists only while m + 2 < budget.
    if (m + 2 < budget && !levels[static_cast<std::size_t>(m + 1)].empty()) {
      push(top.score + levels[static_cast<std::size_t>(m + 1)][0].second, added, 0);
    }
  }
  return tree;
}

// Takes specs whose first token is already drawn, builds a tree for each, runs them in one pass
// and commits them one by one. A non-null `drafts` only signals that the proposal has been made;
// its contents are not read.
template <typename M>
std::vector<std::vector<TokenEvent>> GpuEngineT<M>::verify_trees(std::vector<Spec>& specs,
                                                                 const std::vector<int>* drafts) {
  // 1-2. Proposals and trees.
  std::vector<TextModel::DraftReq> reqs;
  for (const Spec& sp : specs) {
    if (sp.budget >= 2) {
      reqs.push_back({sp.record->draft_slot, sp.record->length, sp.first.token,
                      std::clamp(sp.budget, 0, model_->draft_block())});
    }
  }
  std::vector<int> firsts;
  if (!reqs.empty()) firsts = drafts != nullptr ? std::vector<int>(reqs.size(), 0) : model_->draft_propose_multi(reqs);
  std::vector<std::vector<Node>> trees;
  // Advances only for specs with a budget of 2 or more, the same filter that filled `reqs`, so
  // each tree gets its own first candidate row.
  std::size_t r = 0;
  for (const Spec& sp : specs) {
    if (sp.budget >= 2) {
      trees.push_back(build_tree(*sp.sampling, sp.first.token, sp.budget, firsts.at(r++)));
    } else {
      trees.push_back({{sp.first.token, -1, 0, 0.0}});
    }
  }
  // 3-4. One pass for all trees.
  PassPlanT<GBuf> plan;
  std::vector<std::int32_t> first_rows;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const Seq& s = *specs[i].record;
    const auto t = static_cast<std::int32_t>(plan.tokens.size());
    // Parent indices are local to a tree and need this offset in the shared pass. If the first
    // tree has 4 rows, the second starts at t = 4, and a node there whose parent is 1 points to
    // row 5.
    first_rows.push_back(t);
    for (std::size_t k = 0; k < trees[i].size(); ++k) {
      const Node& node = trees[i][k];
      plan.tokens.push_back(node.token);
      plan.slots.push_back(s.slot);
      // Siblings share a position, so position alone does not identify a row's predecessor;
      // `parents` supplies that.
      plan.positions.push_back(s.length + node.depth);
      plan.out_rows.push_back(t + static_cast<std::int32_t>(k));
      plan.out_slots.push_back(model_->scratch_row(t + static_cast<int>(k)));
      plan.parents.push_back(node.parent < 0 ? -1 : t + node.parent);
    }
    plan.segments.push_back({s.slot, t, static_cast<std::int32_t>(trees[i].size()), s.length});
    if (s.draft_slot >= 0) plan.capture = true;
  }
  plan.tape = true;
  try {
    counters.gpu_seconds += model_->run(plan);
  } catch (...) {
    // The trees shared one pass, so its failure marks every sequence in it, each with its length
    // from before.
    std::vector<std::pair<Seq*, std::int32_t>> before;
    for (const Spec& sp : specs) before.emplace_back(sp.record, sp.record->length);
    fail_sequences(before);
    throw;
  }
  engine_detail::count_pass(counters, static_cast<std::int64_t>(plan.tokens.size()), counters.verify_passes,
                            counters.verify_rows);

  // 5. Walk, commit and cut back each tree in spec order.
  std::vector<std::vector<TokenEvent>> lists(specs.size());
  // Moves on only after a spec is fully committed. If sampling fails in the second of three, the
  // second and third are rolled back while the first keeps its new tokens.
  std::size_t done = 0;
  try {
    for (; done < specs.size(); ++done) {
      const Spec& sp = specs[done];
      Seq& s = *sp.record;
      const Sampling& p = *sp.sampling;
      const std::int32_t t = first_rows[done];
      std::vector<TokenEvent>& out = lists[done];
      std::vector<std::int32_t> added;
      std::optional<GrammarState> g;
      if (s.grammar.state) g = *s.grammar.state;
      const auto commit = [&](const TokenEvent& e) {
        out.push_back(e);
        added.push_back(s.seen.insert(e.token).second ? e.token : -1);
        if (g) g->advance(gvocab(), e.token);
      };
      commit(sp.first);
      spec::Walk w;
      try {
        // The walk names nodes by their index in the tree, and adding t finds the scratch row.
        // Sampling sees the grammar copy and `seen` as `commit` has left them so far.
        w = spec::walk_tree(
            trees[done], [&](std::int32_t a) { return sample(sp.seq, s, p, model_->scratch_row(t + a), g ? &*g : nullptr); },
            commit);
      } catch (...) {
        // `added` is local to this round, so `seen` must be restored here; the outer handler only
        // rolls back the model.
        engine_detail::forget_added(s.seen, added);
        throw;
      }
      // The kept rows may have gaps: with t = 4 and path 0, 1, 3, they are 4, 5, 7. The path has
      // to contain at least the root, as rows.back() is read below.
      std::vector<int> rows;
      for (std::int32_t k : w.path) rows.push_back(t + k);
      s.pending = spec::Pending{};
      if (p.temperature > 0.0f) s.pending = spec::Pending{w.rejected, p};
      // This call and the drafter's ingest both need the old length, so s.length grows only after
      // them.
      model_->rollback_path(s.slot, s.length, rows);
      model_->copy_logit_row(model_->scratch_row(rows.back()), s.slot);
      if (s.draft_slot >= 0) model_->draft_ingest_rows(s.draft_slot, s.length, rows);
      const std::int32_t base = s.length;
      s.length += static_cast<std::int32_t>(rows.size());
      for (const TokenEvent& e : out) {
        s.tokens.push_back(e.token);
        if (s.grammar.state) s.grammar.push(gvocab(), e.token);
      }
      s.last.valid = true;
      s.last.chain = false;
      s.last.generation = generation;
      s.last.base = base;
      s.last.rows.assign(rows.begin(), rows.end());
      s.last.added = std::move(added);
      counters.tokens_sampled += static_cast<std::int64_t>(out.size());
      // Roots were drawn by the sampler and are not drafts, hence the minus one here and in the
      // next line.
      counters.drafted += static_cast<std::int64_t>(trees[done].size()) - 1;
      counters.draft_kept += static_cast<std::int64_t>(w.path.size()) - 1;
    }
  } catch (...) {
    // The specs not yet committed keep nothing of the pass.
    for (std::size_t i = done; i < specs.size(); ++i) {
      model_->rollback_path(specs[i].record->slot, specs[i].record->length, {});
    }
    throw;
  }
  return lists;
}

// --- Taking back -----------------------------------------------------------------------

template <typename M>
bool GpuEngineT<M>::unstep(std::int32_t seq, std::int32_t n) {
  // Takes back the last n tokens of the newest speculative step without a new pass, by restoring
  // the logits from a scratch row of that step. It therefore needs those rows not to have been
  // overwritten. Returns false when it cannot; n = 0 succeeds even for an unknown sequence.
  if (n == 0) return true;
  Seq* s = find(seq);
  if (s == nullptr || n < 0 || !s->last.valid || s->last.generation != generation) return false;
  const auto r = static_cast<std::int32_t>(s->last.rows.size());
  // The rows that stay. At least one must, because the logits from before the step are not in its
  // rows: after a step of 4 tokens, n = 3 works and n = 4 is refused.
  const std::int32_t k = r - n;
  if (k < 1) return false;
  // The model trims first, and a refusal returns before the sequence's record has changed.
  const bool trimmed = s->last.chain ? model_->trim_chain(s->slot, s->draft_slot, s->last.base, r, k)
                                     : model_->trim_pending(s->slot, s->draft_slot, k);
  if (!trimmed) return false;
  model_->copy_logit_row(model_->scratch_row(s->last.rows[static_cast<std::size_t>(k - 1)]), s->slot);
  s->length = s->last.base + k;
  s->tokens.resize(static_cast<std::size_t>(s->length));
  // Entries from k on belong to the tokens taken back. Those marked -1 were seen before the step
  // and stay in the set.
  for (std::size_t i = static_cast<std::size_t>(k); i < s->last.added.size(); ++i) {
    if (s->last.added[i] >= 0) s->seen.erase(s->last.added[i]);
  }
  // Shortening the record lets a further unstep in the same generation continue from here: after 4
  // rows are cut to 2, another call with n = 1 leaves 1.
  s->last.rows.resize(static_cast<std::size_t>(k));
  s->last.added.resize(std::min(s->last.added.size(), static_cast<std::size_t>(k)));
  if (s->grammar.state) s->grammar.rewind(gvocab(), s->length);
  while (!s->checkpoints.empty() && s->checkpoints.back().length > s->length) s->checkpoints.pop_back();
  // A stored draw or rejected draft belongs to the old end of the text and would be wrong for the
  // restored row.
  s->has_drawn = false;
  s->pending = spec::Pending{};
  s->logits_ready = true;
  counters.tokens_sampled -= n;
  return true;
}

}  // namespace kelvo::metal
