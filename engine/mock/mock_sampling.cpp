// mock_sampling.cpp: how the mock engine produces tokens.
//
// Logits of a sequence's next token (`logits_for`): a pseudo-random row in
// [-4, -2] hashed from the sequence's last token and length, with the token the
// script favours raised to 6, 7 or 8 (constant for a given prompt opening), or
// the script's own logits when it gives them. Every step then runs the full
// sampling pipeline:
//
//   forced token in range ............ taken as it is
//   candidates ....................... `allowed`, else the whole vocabulary
//   grammar (a state, not done) ...... keep what it accepts; none: error
//   banned, out of range ............. removed; none left: the best logit
//   presence penalty ................. off the score of tokens already sampled
//   temperature <= 0 ................. the best (score, then lower id)
//   top-k, softmax, top-p, min-p ..... then one draw from the xorshift generator
//
// Speculative steps repeat plain steps (every token is kept: there is no
// acceptance test) and remember what each call appended, so that `unstep` can
// take tokens back the way a real engine rejects drafts.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "engine/mock/mock_engine.h"

namespace kelvo::mock {
namespace {

constexpr char kBadSequence[] = "mock: bad sequence";
constexpr char kContextFull[] = "mock: context full";
constexpr float kOutsideVocabulary = -1.0e9f;
constexpr std::int32_t kStandInTokens = 48;  // tokens a synthetic hidden state looks at

// The summary figures of one logits row that every TokenEvent carries.
struct RowSummary {
  // Defaults describe an empty row: zero probability mass, so its log is minus infinity. The
  // margin starts at its cap of 16, which also stands when the row has a single token and so no
  // runner-up.
  double log_norm = -std::numeric_limits<double>::infinity();
  double entropy = 0;
  float margin = 16.0f;
};

// Computes log-sum-exp relative to the largest logit: the largest term becomes exp(0) = 1, so big
// logits can't overflow, and `best` is added back after the logarithm.
RowSummary summarise(const std::vector<float>& logits) {
  RowSummary r;
  if (logits.empty()) return r;
  std::size_t top = 0;
  for (std::size_t j = 1; j < logits.size(); ++j) {
    if (logits[j] > logits[top]) top = j;
  }
  const float best = logits[top];
  double sum = 0;
  for (float v : logits) sum += std::exp(static_cast<double>(v) - best);
  r.log_norm = best + std::log(sum);
  float second = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < logits.size(); ++j) {
    // log p is the exponent itself: no logarithm per token.
    const double log_p = static_cast<double>(logits[j]) - r.log_norm;
    const double p = std::exp(log_p);
    // A probability that underflows to 0 contributes nothing. Skipping it also avoids 0 times
    // minus infinity, which would turn the whole entropy into NaN.
    if (p > 0) r.entropy -= p * log_p;
    // A tie for first place counts as the runner-up, so two equal best logits give a margin of 0.
    if (j != top && logits[j] > second) second = logits[j];
  }
  if (std::isfinite(second)) r.margin = std::min(best - second, 16.0f);
  return r;
}

}  // namespace

// Depends only on the sequence and the script, not on `rng_`, so `logit` and `candidates` see the
// same row the next `step` will sample from as long as the script answers the same.
void MockEngine::logits_for(const Seq& s, std::vector<float>& out) const {
  const std::int32_t n = tokenizer_.vocab_size();
  out.resize(static_cast<std::size_t>(n));
  std::uint64_t h = s.tokens.empty() ? 0 : static_cast<std::uint64_t>(static_cast<std::int64_t>(s.tokens.back()));
  // Folds the decimal digits of the length into the hash, so a repeated last token still gets a
  // different background row at each position.
  for (char c : std::to_string(s.tokens.size())) h = (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
  for (std::int32_t j = 0; j < n; ++j) {
    const std::uint64_t x = (h ^ (static_cast<std::uint64_t>(j) * 0x3779B97F4A7C15ULL)) * 0x58476D1CE4E5B9ULL;
    // The mask keeps an even number from 0 to 131070; dividing by 65535 gives 0 to 2, and
    // subtracting 4 gives -4 to -2.
    out[static_cast<std::size_t>(j)] = static_cast<float>((x >> 39) & 0x1FFFEULL) / 65535.0f - 4.0f;
  }

  const MockNext next = script_->next(s.text, tokenizer_);
  // Script logits overwrite single entries and leave the hashed background elsewhere. The bias is
  // added after them, so it stacks on a logit the script has just set, and the favoured-token
  // boost below is skipped.
  if (!next.logits.empty()) {
    for (const MockNext::Logit& l : next.logits) {
      if (l.token >= 0 && l.token < n) out[static_cast<std::size_t>(l.token)] = l.logit;
    }
    if (next.bias_token >= 0 && next.bias_token < n) {
      out[static_cast<std::size_t>(next.bias_token)] += next.bias;
    }
    return;
  }
  // With no text from the script, or text that encodes to nothing, the end token is favoured and
  // generation tends to stop. Otherwise only the first id of the encoded text matters, since the
  // script is asked again for each token.
  std::int32_t favoured = tokenizer_.im_end;
  if (!next.text.empty()) {
    const std::vector<std::int32_t> ids = tokenizer_.encode(next.text, false);
    if (!ids.empty()) favoured = ids[0];
  }
  // Hashes at most the first 64 bytes, so the boost stops changing once the text is that long. A
  // remainder of 0, 1 or 2 gives 8, 7 or 6, all well above the background's top of -2.
  const std::uint64_t f = script_hash(std::string_view(s.text).substr(0, 64));
  if (favoured >= 0 && favoured < n) {
    out[static_cast<std::size_t>(favoured)] = 8.0f - static_cast<float>(f % 3);
  }
}

bool MockEngine::latency_wait(std::chrono::steady_clock::time_point start) {
  // Sleeping at most half a millisecond at a time lets an interrupt end a long wait early. A false
  // return means interrupted, and `step` then returns no events and leaves the sequences as they
  // were.
  constexpr std::chrono::nanoseconds kSlice{500000};
  const auto deadline =
      start + std::chrono::microseconds(static_cast<std::int64_t>(std::min(opts_.latency_ms * 1000, 3.2e15)));
  for (;;) {
    if (interrupted()) return false;
    const auto now = clock_source_->now();
    if (now >= deadline) return true;
    clock_source_->sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, kSlice));
  }
}

std::vector<TokenEvent> MockEngine::step(const std::vector<StepRequest>& requests) {
  Pace pace(*this);
  if (interrupted()) return {};
  const auto count = static_cast<std::int32_t>(requests.size());
  if (opts_.sim_t1_ms > 0) {
    double lengths = 0;
    for (const StepRequest& r : requests) lengths += static_cast<double>(live(r.seq).tokens.size());
    // Inside `step_speculative` the outer call has already set one cost for all its rounds, so the
    // inner steps must not charge their own.
    if (!in_speculation_) pace.ms = step_cost_ms(opts_, count, count > 0 ? lengths / count : 0);
  } else if (opts_.latency_ms > 0) {
    if (!latency_wait(pace.start)) return {};
  }

  // First pass: every check that may refuse the step, before any sequence changes.
  for (const StepRequest& r : requests) {
    Seq& s = live(r.seq);
    const auto len = static_cast<std::int32_t>(s.tokens.size());
    if (len >= model_.context_max) throw std::runtime_error(kContextFull);
    // The grammar has to be started for this request before the forced token can be tested against
    // it. `choose` takes a forced token without asking the grammar again, so this is where a
    // forbidden one is stopped.
    s.grammar.begin(r.sampling, len);
    if (s.grammar.state && r.sampling.forced >= 0 &&
        !s.grammar.state->accepts(grammar_vocab(), r.sampling.forced)) {
      throw std::runtime_error("step: the forced token is not allowed by the grammar");
    }
    script_->before_step(s.text);
  }

  // Second pass: each request sees the tokens of the earlier ones.
  std::vector<TokenEvent> events;
  events.reserve(requests.size());
  std::vector<float> logits;
  for (const StepRequest& r : requests) {
    Seq& s = live(r.seq);
    logits_for(s, logits);
    // The event's figures come from the raw row, before penalty, temperature, top-k, top-p or
    // grammar. The reported logprob is therefore not the probability the token was actually drawn
    // with.
    const RowSummary row = summarise(logits);
    const std::int32_t token = choose(s, r.sampling, logits);
    const float value = logits[static_cast<std::size_t>(token)];

    TokenEvent ev;
    ev.seq = r.seq;
    ev.token = token;
    ev.logprob = static_cast<float>(value - row.log_norm);
    ev.entropy = static_cast<float>(row.entropy);
    ev.log_norm = static_cast<float>(row.log_norm);
    ev.logit = value;
    ev.margin = row.margin;

    // Tokens, text, presence and grammar must advance together: the next row is computed from
    // tokens and text, the penalty from presence, and the candidate filter from the grammar state.
    s.tokens.push_back(token);
    s.text += tokenizer_.piece(token);
    s.presence.insert(token);
    if (s.grammar.state) s.grammar.push(grammar_vocab(), token);
    events.push_back(ev);
  }

  const double wall = std::chrono::duration<double>(clock_source_->now() - pace.start).count();
  ++stats_.passes;
  stats_.rows += count;
  if (in_speculation_) {
    ++stats_.verify_passes;
    stats_.verify_rows += count;
  } else {
    ++stats_.decode_passes;
    stats_.decode_rows += count;
  }
  stats_.tokens_sampled += count;
  stats_.peak_rows_per_pass = std::max<std::int64_t>(stats_.peak_rows_per_pass, count);
  stats_.gpu_seconds += wall;
  stats_.step_seconds += wall;
  return events;
}

// The token of one request, from the sequence's logits row (not empty).
std::int32_t MockEngine::choose(const Seq& s, const Sampling& sampling,
                                const std::vector<float>& logits) {
  const auto n = static_cast<std::int32_t>(logits.size());
  if (sampling.forced >= 0 && sampling.forced < n) return sampling.forced;

  std::vector<std::int32_t> candidates;
  if (sampling.allowed) {
    // Works on a copy, because the filters below erase from it. An empty `allowed` list is not the
    // same as none: it leaves no candidates.
    candidates = *sampling.allowed;
  } else {
    candidates.resize(static_cast<std::size_t>(n));
    std::iota(candidates.begin(), candidates.end(), 0);
  }
  // A grammar that is done no longer restricts anything. The range test comes first in the filter,
  // so `accepts` is never asked about an id outside the vocabulary.
  if (s.grammar.state && !s.grammar.state->done) {
    const GrammarVocab& vocab = grammar_vocab();
    const GrammarState& state = *s.grammar.state;
    std::erase_if(candidates, [&](std::int32_t id) {
      return id < 0 || id >= n || !state.accepts(vocab, id);
    });
    if (candidates.empty()) throw std::runtime_error("No token is allowed here by the grammar.");
  }
  if (sampling.banned && !sampling.banned->empty()) {
    // One flag per vocabulary id makes each candidate's test a single lookup, however long the ban
    // list is.
    std::vector<std::uint8_t> banned(static_cast<std::size_t>(n), 0);
    for (std::int32_t id : *sampling.banned) {
      if (id >= 0 && id < n) banned[static_cast<std::size_t>(id)] = 1;
    }
    std::erase_if(candidates, [&](std::int32_t id) {
      return id >= 0 && id < n && banned[static_cast<std::size_t>(id)] != 0;
    });
  }
  // `sample` indexes the row by candidate id without checking, so ids from `allowed` that lie
  // outside the vocabulary must be gone by here.
  std::erase_if(candidates, [n](std::int32_t id) { return id < 0 || id >= n; });
  if (candidates.empty()) {
    // This fallback looks at the whole row, so it can return a token that is banned or absent from
    // `allowed`. Ties go to the lowest id.
    return static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  }
  return sample(s, sampling, logits, candidates);
}

// Needs at least one candidate, all within the row. Scores are sorted best first, and the weights
// in `w` keep the same index as `pairs` through every later filter.
std::int32_t MockEngine::sample(const Seq& s, const Sampling& sampling,
                                const std::vector<float>& logits,
                                const std::vector<std::int32_t>& candidates) {
  struct Pair {
    float score;
    std::int32_t id;
  };
  std::vector<Pair> pairs;
  pairs.reserve(candidates.size());
  const bool penalise = sampling.presence_penalty > 0;
  for (std::int32_t id : candidates) {
    float score = logits[static_cast<std::size_t>(id)];
    // Presence is a set, so the penalty is taken once however often the token has occurred.
    if (penalise && s.presence.count(id) != 0) score -= sampling.presence_penalty;
    pairs.push_back({score, id});
  }
  auto better = [](const Pair& a, const Pair& b) {
    return a.score > b.score || (a.score == b.score && a.id < b.id);
  };
  // `better` serves as the less-than, so the minimum is the best pair. Returning here leaves
  // `rng_` untouched: greedy steps don't shift the random stream of later draws.
  if (sampling.temperature <= 0) return std::min_element(pairs.begin(), pairs.end(), better)->id;
  // The order is total (score, then id), so sorting only the top-k prefix
  // gives the same pairs as sorting all of them.
  if (sampling.top_k >= 1 && static_cast<std::size_t>(sampling.top_k) < pairs.size()) {
    const auto k = static_cast<std::ptrdiff_t>(sampling.top_k);
    std::partial_sort(pairs.begin(), pairs.begin() + k, pairs.end(), better);
    pairs.resize(static_cast<std::size_t>(k));
  } else {
    std::sort(pairs.begin(), pairs.end(), better);
  }

  std::vector<double> w(pairs.size());
  const float best = pairs.front().score;
  double sum = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Scores relative to the best make the first weight exp(0) = 1 and the rest at most 1. At
    // temperature 1, scores 8 and 7 give 1 and 0.368, normalised to 0.731 and 0.269.
    w[i] = std::exp(static_cast<double>(pairs[i].score - best) / static_cast<double>(sampling.temperature));
    sum += w[i];
  }
  for (double& x : w) x /= sum;
  if (sampling.top_p < 1) {
    double mass = 0;
    // The token that crosses `top_p` is kept, so at least one survives: with 0.731 and 0.269, a
    // `top_p` of 0.7 keeps one and 0.8 keeps both. If rounding leaves the mass short, all stay.
    std::size_t keep = w.size();
    for (std::size_t i = 0; i < w.size(); ++i) {
      mass += w[i];
      if (mass >= sampling.top_p) {
        keep = i + 1;
        break;
      }
    }
    w.resize(keep);
    sum = std::accumulate(w.begin(), w.end(), 0.0);
    for (double& x : w) x /= sum;
  }
  if (sampling.min_p > 0) {
    // The floor is relative to the best weight: 0.5 of 0.731 is 0.366, which drops 0.269. Dropped
    // weights become 0 rather than being erased, so indices still match `pairs`.
    const double floor = static_cast<double>(sampling.min_p) * w.front();
    for (double& x : w) {
      if (x < floor) x = 0;
    }
  }

  rng_ = xorshift(rng_);
  const double u = static_cast<double>(rng_ >> 11) / 9007199254740992.0;  // 2^53
  // Scaling by the remaining mass replaces a renormalisation after min-p. With weights 0.731 and
  // 0.269 and u = 0.8, the running sum passes the target at the second token.
  const double target = u * std::accumulate(w.begin(), w.end(), 0.0);
  double run = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    run += w[i];
    if (run >= target) return pairs[i].id;
  }
  return pairs[w.size() - 1].id;
}

// --- Speculation ---------------------------------------------------------------

bool MockEngine::can_speculate(std::int32_t seq) const {
  const Seq* s = occupied(seq);
  // With `draft_slots` at 0 or below, slots are not rationed and any occupied sequence qualifies;
  // otherwise the sequence must hold one.
  return opts_.speculate > 0 && s != nullptr && (opts_.draft_slots <= 0 || s->draft_slot);
}

std::int32_t MockEngine::fork_speculative(std::int32_t seq) {
  const bool drafts = live(seq).draft_slot;
  const std::int32_t id = fork(seq);
  // The fork is given a draft slot only if its source held one; a negative id means there is no
  // fork to give it to.
  if (id >= 0 && drafts) give_draft_slot(*slots_[static_cast<std::size_t>(id)], -1);
  return id;
}

void MockEngine::end_speculation(std::int32_t seq) {
  if (Seq* s = occupied(seq)) s->draft_slot = false;
}

std::vector<std::vector<TokenEvent>> MockEngine::step_speculative(
    const std::vector<StepRequest>& requests) {
  std::vector<std::vector<TokenEvent>> out(requests.size());
  Pace pace(*this);
  if (opts_.sim_t1_ms > 0) {
    double lengths = 0;
    for (const StepRequest& r : requests) lengths += static_cast<double>(live(r.seq).tokens.size());
    // Charged once for the whole call, from the average length before any round appends tokens.
    pace.ms = speculative_cost_ms(opts_, requests.empty() ? 0 : lengths / static_cast<double>(requests.size()));
  }
  // Clears the flag on every way out, including when `step` throws, so a later plain step is not
  // counted as a verify pass.
  struct Flag {
    bool& on;
    explicit Flag(bool& f) : on(f) { on = true; }
    ~Flag() { on = false; }
  } speculating(in_speculation_);
  // From here until the bookkeeping at the end, `unstep` finds no record and refuses; a call that
  // throws or returns early leaves it that way.
  last_.clear();
  std::vector<std::set<std::int32_t>> presence;
  presence.reserve(requests.size());
  // Snapshots are needed because a set can't tell whether a token sampled in this call was already
  // present before it.
  for (const StepRequest& r : requests) presence.push_back(live(r.seq).presence);

  const std::int32_t iterations = std::max(1, opts_.speculate);
  std::vector<StepRequest> batch;
  // Requests drop out in later rounds, so `owner` maps each position in the batch back to its
  // request's index in `out`.
  std::vector<std::size_t> owner;
  for (std::int32_t round = 0; round < iterations; ++round) {
    batch.clear();
    owner.clear();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const StepRequest& r = requests[i];
      // Round 0 takes every request unfiltered, so `step` refuses bad ones exactly as a plain step
      // would. Later rounds quietly leave out those that can't continue.
      if (round > 0) {
        // A forced token applies to one position; repeating the request would append it again each
        // round.
        if (r.sampling.forced >= 0) continue;
        const Seq* s = occupied(r.seq);
        if (s == nullptr) continue;
        if (s->retained) throw std::runtime_error(kBadSequence);
        if (opts_.draft_slots > 0 && !s->draft_slot) continue;
        // Zero means no limit. With `max_tokens` 2, rounds 0 and 1 run and round 2 is skipped.
        if (r.max_tokens != 0 && r.max_tokens <= round) continue;
        // Extra rounds stop one token short of the limit: with a context of 100, a sequence of 98
        // may grow to 99 and then sits out, so `step` doesn't throw midway.
        if (static_cast<std::int64_t>(s->tokens.size()) + 1 >= model_.context_max) continue;
      }
      batch.push_back(r);
      owner.push_back(i);
    }
    const std::vector<TokenEvent> events = step(batch);
    if (events.empty()) {
      // Interrupted, or nothing took part: no bookkeeping for `unstep`.
      if (round == 0) out.clear();
      return out;
    }
    for (std::size_t k = 0; k < events.size(); ++k) out[owner[k]].push_back(events[k]);
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Seq& s = live(requests[i].seq);
    Last l;
    l.seq = requests[i].seq;
    // The length before this call: 20 tokens now with 4 made here gives 16.
    l.base = static_cast<std::int32_t>(s.tokens.size() - out[i].size());
    l.tokens.reserve(out[i].size());
    for (const TokenEvent& ev : out[i]) l.tokens.push_back(ev.token);
    l.presence = std::move(presence[i]);
    last_.push_back(std::move(l));
  }
  return out;
}

// Takes back the last `n` tokens of the latest speculative call. At least one must remain: of 4
// made, up to 3 can go, over one or several calls, since the record shrinks each time.
bool MockEngine::unstep(std::int32_t seq, std::int32_t n) {
  if (n == 0) return true;
  if (n < 0) return false;
  auto it = std::find_if(last_.begin(), last_.end(), [seq](const Last& l) { return l.seq == seq; });
  if (it == last_.end()) return false;
  Seq& s = live(seq);
  const auto made = static_cast<std::int32_t>(it->tokens.size());
  const std::int32_t keep = made - n;
  if (keep < 1) return false;
  // If the sequence has grown or been cut since, the record no longer describes its tail and
  // nothing is removed.
  if (static_cast<std::int32_t>(s.tokens.size()) != it->base + made) return false;
  cut(s, it->base + keep);
  it->tokens.resize(static_cast<std::size_t>(keep));
  // Presence is rebuilt from the snapshot plus the kept tokens, so a removed token stays penalised
  // if it occurred earlier.
  s.presence = it->presence;
  s.presence.insert(it->tokens.begin(), it->tokens.end());
  unstepped_ += n;
  return true;
}

// --- Reading the next-token row ------------------------------------------------

float MockEngine::logit(std::int32_t seq, std::int32_t token) const {
  const Seq& s = live(seq);
  if (token < 0 || token >= tokenizer_.vocab_size()) return kOutsideVocabulary;
  std::vector<float> logits;
  logits_for(s, logits);
  return logits[static_cast<std::size_t>(token)];
}

// Returns the k most likely tokens of the raw row, best first, with log-probabilities over the
// whole vocabulary; sampling options play no part. A k beyond the vocabulary returns every token.
std::vector<TokenCandidate> MockEngine::candidates(std::int32_t seq, std::int32_t k) const {
  const Seq* s = occupied(seq);
  if (k <= 0 || s == nullptr) return {};
  if (s->retained) throw std::runtime_error(kBadSequence);
  std::vector<float> logits;
  logits_for(*s, logits);
  float best = -1.0e30f;
  for (float v : logits) best = std::max(best, v);
  double sum = 0;
  for (float v : logits) sum += std::exp(static_cast<double>(v) - best);
  const double norm = best + std::log(sum);
  std::vector<TokenCandidate> all(logits.size());
  for (std::size_t j = 0; j < logits.size(); ++j) {
    all[j] = {static_cast<std::int32_t>(j), static_cast<float>(logits[j] - norm)};
  }
  const std::size_t take = std::min(all.size(), static_cast<std::size_t>(k));
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(take), all.end(),
                    [](const TokenCandidate& a, const TokenCandidate& b) {
                      return a.logprob > b.logprob || (a.logprob == b.logprob && a.token < b.token);
                    });
  all.resize(take);
  return all;
}

// A synthetic state vector: `hidden_size` components, each the sum over the
// sequence's last 48 tokens of a value in [-1, 1) drawn from a generator
// seeded by the token and `name`.
bool MockEngine::stand_in(std::int32_t seq, std::string_view name, std::vector<float>& out) const {
  const Seq* s = occupied(seq);
  if (s == nullptr || s->tokens.empty()) return false;
  out.assign(static_cast<std::size_t>(model_.hidden_size), 0.0f);
  // Of 50 tokens, the first 2 are skipped.
  const std::size_t from = s->tokens.size() > kStandInTokens ? s->tokens.size() - kStandInTokens : 0;
  for (std::size_t t = from; t < s->tokens.size(); ++t) {
    std::uint64_t e =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(s->tokens[t])) * 0x9E3779B97F4A7C15ULL + 7;
    for (char b : name) e = (e ^ static_cast<unsigned char>(b)) * kFnvPrime;
    for (float& c : out) {
      e = xorshift(e);
      // The top 24 bits, 0 to 16777215, are centred on 2^23 and divided by it. The sum is not
      // averaged, so a component can approach 48 in size.
      c += static_cast<float>(static_cast<std::int64_t>(e >> 40) - 8388608) / 8388608.0f;
    }
  }
  return true;
}

bool MockEngine::hidden_state(std::int32_t seq, std::vector<float>& out) const {
  return opts_.hidden_states && stand_in(seq, "hidden", out);
}

bool MockEngine::tap_state(std::int32_t seq, std::int32_t tap, std::vector<float>& out) const {
  if (tap < 0 || tap >= opts_.taps) return false;
  // The number in the name seeds each tap differently, so taps of one sequence give different
  // vectors.
  return stand_in(seq, "tap" + std::to_string(tap), out);
}

}  // namespace kelvo::mock
