// mock_engine.cpp: the mock engine's construction, sequence slots,
// checkpoints and their budget, retained sequences and `resume`, feeding,
// pacing and statistics. Token choice and speculation are in mock_sampling.cpp.
//
// Simulated device time (only when `sim_t1_ms` > 0), in milliseconds:
//
//   feed pass of r rows   scale * (t1 + row * (min(r, 8) - 1)
//                                  + [r > 8] * (cliff + wide * (r - 8))
//                                  + ctx * r * A / 1000)
//     the N fed rows of one call split into passes of `feed_rows`; A is the
//     mean position of the fed tokens, sum of k * (L + k / 2) over the orders
//     (k tokens onto a sequence of length L) divided by N
//   step pass of r rows   scale * (t1 + row * (r - 1) + ctx * r * A / 1000)
//     the requests split into passes of 8; A the mean sequence length
//   speculative call      scale * (t1 + 7 * row + 8 * ctx * A / 1000) * 1.08
//     once per call, whatever its requests and iterations
//
// The wait comes when the operation ends (also on an error) and is skipped or
// cut short by the interrupt flag. The statistics' seconds never include it.
#include "engine/mock/mock_engine.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <thread>

namespace kelvo {
namespace mock {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// Simulates an inference engine in memory. A sequence is a token list with its text, checkpoints
// and grammar state, kept in a numbered slot that is empty, live or retained; its id is the slot
// index, so ids are reused. Callers create, fork or resume a sequence, feed it, then release it or
// retain it for a later resume. When slots or checkpoint budget run short, retained state is given
// up first, ordered by stamps from tick(). Feeding extends tokens and text together, and a scope
// object waits out the simulated time when the call ends.
constexpr char kBadSequence[] = "mock: bad sequence";
constexpr char kContextFull[] = "mock: context full";
// Enforced only when keep_checkpoint adds a new entry. An entry that becomes kept-only in
// checkpoint or retain is not tested against it at that moment.
constexpr std::int32_t kMostKeptPerSequence = 16;  // kept-only checkpoints per sequence
// Also bounds how long a wait runs on after an interrupt, since the flag is read after each slice
// of 0.2 ms.
constexpr nanoseconds kPaceSlice{200000};          // longest sleep of a pacing wait

class SteadyPaceClock final : public PaceClock {
 public:
  steady_clock::time_point now() override { return steady_clock::now(); }
  void sleep_for(nanoseconds d) override { std::this_thread::sleep_for(d); }
};

// Microseconds of a millisecond or microsecond figure, truncated; negative and
// not-a-number figures give 0, huge ones a century.
microseconds whole_us(double us) {
  constexpr double kMost = 3.2e15;
  // The negated test also catches NaN, for which us > 0 is false.
  if (!(us > 0)) return microseconds{0};
  // The cap comes before the cast because converting a double outside the int64 range is
  // undefined. The capped value, 3.2e18 in nanoseconds, still fits an int64 as well.
  return microseconds{static_cast<std::int64_t>(std::min(us, kMost))};
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  // Comparing with max - b detects the overflow without performing it; a + b itself would wrap
  // round to a small number.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  // The test for zero protects the division; a zero factor falls through to a product of 0.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

double seconds_between(steady_clock::time_point a, steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

PaceClock::~PaceClock() = default;

std::shared_ptr<PaceClock> steady_pace_clock() {
  static const std::shared_ptr<PaceClock> clock = std::make_shared<SteadyPaceClock>();
  return clock;
}

// --- Simulated device time -------------------------------------------------

double feed_cost_ms(const MockOptions& o,
                    const std::vector<std::pair<std::int32_t, std::int32_t>>& orders) {
  // A zero, negative or NaN sim_t1_ms turns the simulation off: the cost is 0 and pace_wait
  // returns at once.
  if (!(o.sim_t1_ms > 0)) return 0;
  std::int64_t n = 0;
  double g = 0;
  for (const auto& [length, k] : orders) {
    n += k;
    // k tokens placed after length existing ones have a mean position of about length + k / 2. For
    // orders (100, 10) and (0, 30), g is 10 * 105 + 30 * 15 = 1500, and the mean over 40 tokens is
    // 37.5.
    g += static_cast<double>(k) * (static_cast<double>(length) + static_cast<double>(k) / 2);
  }
  // Orders without tokens stop here, before the division by n.
  if (n <= 0) return 0;
  const double mean = g / static_cast<double>(n);
  // Ten rows cost t1 + 7 * row + cliff + 2 * wide plus the context term: the cliff is charged
  // once, and the narrow row price stops growing at the eighth row.
  auto pass = [&](std::int64_t r) {
    const double rows = static_cast<double>(r);
    double ms = o.sim_t1_ms + o.sim_row_ms * static_cast<double>(std::min<std::int64_t>(r, 8) - 1);
    if (r > 8) ms += o.sim_cliff_ms + o.sim_wide_ms * (rows - 8);
    ms += o.sim_ctx_ms * rows * mean / 1000;
    return o.sim_scale * ms;
  };
  // At least one row per pass, since a step of 0 would keep the loop below from ending. With 16
  // rows, 40 tokens make passes of 16, 16 and 8.
  const std::int64_t per = std::max<std::int32_t>(o.feed_rows, 1);
  double total = 0;
  for (std::int64_t done = 0; done < n; done += per) total += pass(std::min(per, n - done));
  return total;
}

double step_cost_ms(const MockOptions& o, std::int32_t requests, double mean_length) {
  if (!(o.sim_t1_ms > 0)) return 0;
  double total = 0;
  // Each pass pays sim_t1_ms again, so ten requests cost a pass of 8 plus a pass of 2.
  for (std::int32_t done = 0; done < requests; done += 8) {
    const std::int32_t r = std::min(8, requests - done);
    total += o.sim_scale * (o.sim_t1_ms + o.sim_row_ms * (r - 1) +
                            o.sim_ctx_ms * r * mean_length / 1000);
  }
  return total;
}

double speculative_cost_ms(const MockOptions& o, double mean_length) {
  if (!(o.sim_t1_ms > 0)) return 0;
  // The same sum as a step pass of eight rows, raised by 8 percent.
  return o.sim_scale * (o.sim_t1_ms + 7 * o.sim_row_ms + 8 * o.sim_ctx_ms * mean_length / 1000) *
         1.08;
}

// --- Construction ------------------------------------------------------------

namespace {

// Replaces a null script before the constructor asks it for a vocabulary, so script_ can be used
// without a check.
std::shared_ptr<const MockScript> or_reply_script(std::shared_ptr<const MockScript> script) {
  if (script) return script;
  return make_reply_script("{}");
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list.
// opts_ and script_ must be declared before tokenizer_, which reads both, and opts_ before budget_
// and rng_.
MockEngine::MockEngine(const MockOptions& options, std::shared_ptr<const MockScript> script)
    : opts_(options),
      script_(or_reply_script(std::move(script))),
      tokenizer_(script_->vocabulary(), opts_.vision),
      budget_(opts_.checkpoint_budget),
      rng_(std::max<std::uint64_t>(opts_.seed, 1)),
      clock_source_(steady_pace_clock()) {
  model_.id = opts_.model_id;
  model_.arch = "mock";
  model_.display_name = "Mock model";
  model_.vocab_size = tokenizer_.vocab_size();
  model_.hidden_size = 64;
  model_.layers = 2;
  // The fit figures can only lower a limit, and 0 or less leaves it alone. A context of 8192 with
  // fit_context 2048 gives 2048, while fit_context 16384 leaves 8192.
  model_.context_max = opts_.fit_context > 0 && opts_.fit_context < opts_.context
                           ? opts_.fit_context
                           : opts_.context;
  model_.max_sequences = opts_.fit_sequences > 0 && opts_.fit_sequences < opts_.max_sequences
                             ? opts_.fit_sequences
                             : opts_.max_sequences;
  model_.end_tokens = {tokenizer_.im_end, tokenizer_.end_of_text};

  device_.name = "Mock device";
  device_.memory_bytes = 17179869184ULL;       // 16 GiB
  device_.working_set_bytes = 12884901888ULL;  // 12 GiB
  device_.unified_memory = true;

  // A negative limit becomes 0, so create returns -1; cast to size_t in take_slot it would allow a
  // huge number of slots.
  slot_count_ = std::max(model_.max_sequences, 0);
}

MockEngine::~MockEngine() = default;

void MockEngine::set_clock(std::shared_ptr<PaceClock> clock) {
  // A null clock brings back the real one, so the pacing code can use clock_source_ without a
  // check.
  clock_source_ = clock ? std::move(clock) : steady_pace_clock();
}

// --- Slots -------------------------------------------------------------------

MockEngine::Seq* MockEngine::occupied(std::int32_t seq) const {
  // An id past the slots made so far counts as empty. Retained sequences are returned too, so code
  // that needs a live one goes through valid or live.
  if (seq < 0 || static_cast<std::size_t>(seq) >= slots_.size()) return nullptr;
  return slots_[static_cast<std::size_t>(seq)].get();
}

bool MockEngine::valid(std::int32_t seq) const {
  const Seq* s = occupied(seq);
  return s != nullptr && !s->retained;
}

// Throws for unknown ids, empty slots and retained sequences alike, so an id passed to retain
// stops working until resume hands it out again.
MockEngine::Seq& MockEngine::live(std::int32_t seq) {
  Seq* s = occupied(seq);
  if (s == nullptr || s->retained) throw std::runtime_error(kBadSequence);
  return *s;
}

const MockEngine::Seq& MockEngine::live(std::int32_t seq) const {
  const Seq* s = occupied(seq);
  if (s == nullptr || s->retained) throw std::runtime_error(kBadSequence);
  return *s;
}

// Tries the least costly choice first: an emptied slot, then a new one while fewer than
// slot_count_ exist, then the retained sequence with the smallest stamp, which is destroyed.
// Returns -1 when every slot holds a live sequence. The slot comes back empty and the caller has
// to fill it.
std::int32_t MockEngine::take_slot() {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) return static_cast<std::int32_t>(i);
  }
  if (slots_.size() < static_cast<std::size_t>(slot_count_)) {
    slots_.emplace_back();
    return static_cast<std::int32_t>(slots_.size() - 1);
  }
  std::int32_t oldest = -1;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // No null test is needed, because the first loop has found every slot filled.
    if (slots_[i]->retained &&
        (oldest < 0 || slots_[i]->stamp < slots_[static_cast<std::size_t>(oldest)]->stamp)) {
      oldest = static_cast<std::int32_t>(i);
    }
  }
  if (oldest < 0) return -1;
  slots_[static_cast<std::size_t>(oldest)].reset();
  ++stats_.retained_evicted;
  return oldest;
}

// The draft-slot rule for a new sequence `s` (not counted among the holders);
// `exclude` is a slot whose sequence may not lose its draft slot to it.
void MockEngine::give_draft_slot(Seq& s, std::int32_t exclude) {
  s.draft_slot = false;
  if (opts_.speculate <= 0) return;
  // Zero or fewer draft slots means no limit while speculation is on.
  if (opts_.draft_slots <= 0) {
    s.draft_slot = true;
    return;
  }
  std::int32_t holders = 0;
  Seq* victim = nullptr;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Seq* other = slots_[i].get();
    if (other == nullptr || other == &s || !other->draft_slot) continue;
    ++holders;
    // Live holders never lose their draft slot. With two allowed, held by one live and one
    // retained sequence, the newcomer takes the retained one's; if both holders are live it goes
    // without.
    if (other->retained && static_cast<std::int32_t>(i) != exclude &&
        (victim == nullptr || other->stamp < victim->stamp)) {
      victim = other;
    }
  }
  if (holders < opts_.draft_slots) {
    s.draft_slot = true;
  } else if (victim != nullptr) {
    victim->draft_slot = false;
    s.draft_slot = true;
  }
}

std::int32_t MockEngine::create() {
  const std::int32_t id = take_slot();
  if (id < 0) return -1;
  auto& slot = slots_[static_cast<std::size_t>(id)];
  slot = std::make_unique<Seq>();
  // -1 matches no slot index, so any retained sequence may give up its draft slot here.
  give_draft_slot(*slot, -1);
  return id;
}

std::int32_t MockEngine::fork(std::int32_t seq) {
  // Looked up first so that a bad id throws before take_slot can evict anything. The reference
  // survives take_slot: growing slots_ moves only the pointers, and only retained sequences are
  // evicted.
  const Seq& src = live(seq);
  const std::int32_t id = take_slot();
  if (id < 0) return -1;
  // The copy starts without checkpoints, so truncate_nearest to a shorter length returns -1 on it
  // until it takes its own.
  auto copy = std::make_unique<Seq>();
  copy->tokens = src.tokens;
  copy->text = src.text;
  copy->presence = src.presence;
  copy->picture_at = src.picture_at;
  copy->stamp = src.stamp;
  copy->grammar = src.grammar;
  slots_[static_cast<std::size_t>(id)] = std::move(copy);
  return id;
}

void MockEngine::release(std::int32_t seq) {
  // An unknown, empty or retained id is ignored here, whereas length throws for it.
  if (!valid(seq)) return;
  slots_[static_cast<std::size_t>(seq)].reset();
  // A later sequence in the same slot must not take back this one's tokens.
  std::erase_if(last_, [seq](const Last& l) { return l.seq == seq; });
}

std::int32_t MockEngine::length(std::int32_t seq) const {
  return static_cast<std::int32_t>(live(seq).tokens.size());
}

bool MockEngine::tokens(std::int32_t seq, std::vector<std::int32_t>& out) const {
  // On failure out keeps its old contents.
  if (!valid(seq)) return false;
  out = slots_[static_cast<std::size_t>(seq)]->tokens;
  return true;
}

std::int32_t MockEngine::free_sequences() const {
  // Slots not made yet count as free, and so do retained ones, since take_slot may evict them.
  // With 4 allowed and 3 made, one retained and two live, the result is 1 + 1 = 2.
  std::int32_t n = slot_count_ - static_cast<std::int32_t>(slots_.size());
  for (const auto& s : slots_) {
    if (!s || s->retained) ++n;
  }
  return n;
}

// --- Checkpoints ---------------------------------------------------------------

bool MockEngine::checkpoint(std::int32_t seq) {
  // Unlike keep_checkpoint, this neither asks the budget nor makes room, although the new entry
  // counts toward the bytes held.
  Seq& s = live(seq);
  const auto at = static_cast<std::int32_t>(s.tokens.size());
  // Only the newest plain checkpoint survives unless it is also kept.
  for (auto c = s.ckpts.begin(); c != s.ckpts.end();) {
    if (c->plain && c->pos != at) {
      c->plain = false;
      if (!c->kept) {
        // erase already returns the next entry, so the loop must skip its own increment.
        c = s.ckpts.erase(c);
        continue;
      }
    }
    ++c;
  }
  auto it = std::find_if(s.ckpts.begin(), s.ckpts.end(), [at](const Ckpt& c) { return c.pos == at; });
  // An entry at this length gains the plain mark and keeps its kept mark, so a position is not
  // listed twice.
  if (it != s.ckpts.end()) {
    it->plain = true;
    it->stamp = tick();
  } else {
    // Inserting before the first later position keeps the list sorted, which cut and
    // truncate_nearest need because they walk it from the back.
    auto after = std::find_if(s.ckpts.begin(), s.ckpts.end(), [at](const Ckpt& c) { return c.pos > at; });
    s.ckpts.insert(after, Ckpt{at, true, false, tick()});
  }
  s.grammar.checkpoint(at);
  return true;
}

bool MockEngine::keep_checkpoint(std::int32_t seq) {
  Seq& s = live(seq);
  // A zero budget refuses kept checkpoints outright, even where a plain one already stands and
  // would need no new room.
  if (budget_ == 0) return false;
  const auto at = static_cast<std::int32_t>(s.tokens.size());
  auto it = std::find_if(s.ckpts.begin(), s.ckpts.end(), [at](const Ckpt& c) { return c.pos == at; });
  if (it != s.ckpts.end()) {
    // Marking an existing entry adds no bytes, so neither the cap nor the budget is consulted.
    it->kept = true;
    it->stamp = tick();
    return true;
  }
  std::int32_t kept_only = 0;
  auto oldest = s.ckpts.end();
  for (auto c = s.ckpts.begin(); c != s.ckpts.end(); ++c) {
    // An entry that is also plain does not count toward the cap and cannot be the one replaced.
    if (!c->kept || c->plain) continue;
    ++kept_only;
    if (oldest == s.ckpts.end() || c->stamp < oldest->stamp) oldest = c;
  }
  if (kept_only >= kMostKeptPerSequence) {
    s.ckpts.erase(oldest);
    ++stats_.checkpoints_dropped;
  }
  if (!make_room(opts_.checkpoint_bytes)) return false;
  // The insertion point is looked up only now, because make_room may have erased entries from this
  // same list and invalidated earlier iterators.
  auto after = std::find_if(s.ckpts.begin(), s.ckpts.end(), [at](const Ckpt& c) { return c.pos > at; });
  s.ckpts.insert(after, Ckpt{at, false, true, tick()});
  return true;
}

std::size_t MockEngine::checkpoint_count() const {
  std::size_t n = 0;
  for (const auto& s : slots_) {
    if (s) n += s->ckpts.size();
  }
  return n;
}

// Is there room for `bytes` more checkpoint state? Drops kept-only
// checkpoints, least recently used first and those of retained sequences
// before those of live ones, until there is; false when none is left to drop.
bool MockEngine::make_room(std::uint64_t bytes) {
  for (;;) {
    // Each checkpoint counts as the same number of bytes, plain ones included. With a budget of
    // 100, 30 bytes each and 3 held, a request for 30 needs 120, so one is dropped and the next
    // round needs 90, which fits.
    const std::uint64_t held = mul_sat(checkpoint_count(), opts_.checkpoint_bytes);
    if (budget_ >= add_sat(bytes, held)) return true;
    Seq* owner = nullptr;
    std::size_t index = 0;
    for (const auto& s : slots_) {
      if (!s) continue;
      for (std::size_t i = 0; i < s->ckpts.size(); ++i) {
        const Ckpt& c = s->ckpts[i];
        // Plain checkpoints are never dropped for room, so the loop can run out of candidates
        // while still over budget.
        if (!c.kept || c.plain) continue;
        const bool better =
            owner == nullptr || (s->retained && !owner->retained) ||
            (s->retained == owner->retained && c.stamp < owner->ckpts[index].stamp);
        if (better) {
          owner = s.get();
          index = i;
        }
      }
    }
    // Each round either returns or erases one entry, so the loop ends.
    if (owner == nullptr) return false;
    owner->ckpts.erase(owner->ckpts.begin() + static_cast<std::ptrdiff_t>(index));
    ++stats_.checkpoints_dropped;
  }
}

// Shortens s to n tokens and brings text, grammar, picture mark and checkpoints into line. n must
// lie between 0 and the current length, which the callers establish first. A checkpoint exactly at
// n survives.
void MockEngine::cut(Seq& s, std::int32_t n) {
  // The text is the raw concatenation of the pieces, so dropping the pieces
  // of the removed tokens is the same as decoding the rest afresh.
  std::size_t drop = 0;
  const std::int32_t vocab = tokenizer_.vocab_size();
  for (std::size_t i = static_cast<std::size_t>(n); i < s.tokens.size(); ++i) {
    // An id outside the vocabulary has no piece and so takes nothing off the text.
    if (s.tokens[i] >= 0 && s.tokens[i] < vocab) drop += tokenizer_.piece(s.tokens[i]).size();
  }
  // The tokens may go only now, after the loop has measured their pieces.
  s.tokens.resize(static_cast<std::size_t>(n));
  s.text.resize(s.text.size() - drop);
  if (s.grammar.grammar || s.grammar.state) s.grammar.rewind(grammar_vocab(), n);
  // The picture began in the part just removed, and -1 marks a sequence without one.
  if (s.picture_at >= n) s.picture_at = -1;
  while (!s.ckpts.empty() && s.ckpts.back().pos > n) s.ckpts.pop_back();
}

bool MockEngine::truncate(std::int32_t seq, std::int32_t n) {
  Seq& s = live(seq);
  const auto len = static_cast<std::int32_t>(s.tokens.size());
  // A length past the end is refused, while n equal to the length succeeds and changes nothing. No
  // checkpoint is needed at n, unlike in truncate_nearest.
  if (n < 0 || n > len) return false;
  if (n < len) cut(s, n);
  return true;
}

std::vector<std::int32_t> MockEngine::checkpoints(std::int32_t seq) const {
  const Seq& s = live(seq);
  std::vector<std::int32_t> out;
  out.reserve(s.ckpts.size());
  for (const Ckpt& c : s.ckpts) out.push_back(c.pos);
  return out;
}

std::int32_t MockEngine::truncate_nearest(std::int32_t seq, std::int32_t n) {
  Seq& s = live(seq);
  const auto len = static_cast<std::int32_t>(s.tokens.size());
  // Nothing has to be cut, so the present length is returned even without a checkpoint there.
  if (n >= len) return len;
  // With checkpoints at 4, 10 and 20 and n = 15, the walk from the back passes 20, cuts to 10 and
  // returns 10. With n = 3 none fits: the result is -1 and the sequence is unchanged.
  for (auto c = s.ckpts.rbegin(); c != s.ckpts.rend(); ++c) {
    if (c->pos <= n) {
      // Copied out before cut edits the list that c points into.
      const std::int32_t pos = c->pos;
      cut(s, pos);
      return pos;
    }
  }
  return -1;
}

// Removes the entry whether it is plain, kept or both; the tokens stay as they are.
bool MockEngine::drop_checkpoint(std::int32_t seq, std::int32_t pos) {
  Seq& s = live(seq);
  auto it = std::find_if(s.ckpts.begin(), s.ckpts.end(), [pos](const Ckpt& c) { return c.pos == pos; });
  if (it == s.ckpts.end()) return false;
  s.ckpts.erase(it);
  return true;
}

// The new budget stays in force even when the result is false, which means that the checkpoints
// left after dropping every kept-only one still exceed it.
bool MockEngine::set_checkpoint_budget(std::uint64_t bytes) {
  budget_ = bytes;
  return make_room(0);
}

// --- Retained sequences ----------------------------------------------------------

void MockEngine::retain(std::int32_t seq) {
  Seq& s = live(seq);
  // From here on valid and live refuse the id, and take_slot may evict the sequence.
  s.retained = true;
  s.stamp = tick();
  for (Ckpt& c : s.ckpts) {
    // make_room passes over plain entries, so changing the mark to kept is what lets a retained
    // sequence's checkpoints be dropped for room.
    if (c.plain) {
      c.plain = false;
      c.kept = true;
    }
  }
}

std::int32_t MockEngine::retained() const {
  std::int32_t n = 0;
  for (const auto& s : slots_) {
    if (s && s->retained) ++n;
  }
  return n;
}

// Empties the slots without shrinking slots_, so the ids of live sequences do not move.
void MockEngine::forget_retained() {
  for (auto& s : slots_) {
    if (s && s->retained) s.reset();
  }
}

// The longest reusable prefix of `want` among the retained sequences (their
// whole token lists when they hold no picture, and their checkpoints) and the
// prefix store's entries. Equal lengths go to the more recently retained or
// reused sequence, and a retained sequence beats a stored entry of the same
// length.
std::pair<std::int32_t, std::int32_t> MockEngine::resume(const std::vector<std::int32_t>& want) {
  ++stats_.resume_calls;
  stats_.resume_tokens += static_cast<std::int64_t>(want.size());
  const auto n = static_cast<std::int32_t>(want.size());

  std::int32_t best_slot = -1;
  std::int32_t best_len = 0;
  bool best_whole = false;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Seq* s = slots_[i].get();
    if (s == nullptr || !s->retained) continue;
    const auto len = static_cast<std::int32_t>(s->tokens.size());
    // Tokens from picture_at on are not compared, so only the part before the picture can match.
    const std::int32_t comparable = s->picture_at >= 0 ? s->picture_at : len;
    const std::int32_t limit = std::min(comparable, n);
    std::int32_t c = 0;
    while (c < limit && s->tokens[static_cast<std::size_t>(c)] == want[static_cast<std::size_t>(c)]) ++c;
    // The whole list is offered before the checkpoints, and a tie needs a larger stamp to win. A
    // checkpoint at the full length therefore cannot displace the whole match of its own sequence.
    auto offer = [&](std::int32_t length, bool whole) {
      const bool better =
          best_slot < 0 || length > best_len ||
          (length == best_len && s->stamp > slots_[static_cast<std::size_t>(best_slot)]->stamp);
      if (!better) return;
      best_slot = static_cast<std::int32_t>(i);
      best_len = length;
      best_whole = whole;
    };
    // A retained [1, 2, 3, 4] with a checkpoint at 2 offers 4 when [1, 2, 3, 4, 5] is wanted. For
    // [1, 2, 9] c stops at 2, and only the checkpoint is offered.
    if (s->picture_at < 0 && len > 0 && c == len) offer(len, true);
    for (const Ckpt& k : s->ckpts) {
      if (k.pos >= 1 && k.pos <= c) offer(k.pos, false);
    }
  }
  std::pair<std::int32_t, std::int32_t> stored;
  // The store is given the length to beat, and a success returns before this method changes any
  // retained sequence.
  if (resume_stored(want, best_slot < 0 ? 0 : best_len, stored)) return stored;
  // No match gives a new sequence with nothing reused; its id is -1 when no slot can be had, so
  // callers must test it.
  if (best_slot < 0) return {create(), 0};

  Seq* source = slots_[static_cast<std::size_t>(best_slot)].get();
  std::int32_t result = best_slot;
  std::int32_t empty = -1;
  // A whole match is handed out itself. A partial one is copied if a slot is free, so that the
  // longer original stays retained; otherwise the original is cut. No other retained sequence is
  // evicted to make the copy.
  if (!best_whole) {
    for (std::size_t i = 0; i < slots_.size() && empty < 0; ++i) {
      if (!slots_[i]) empty = static_cast<std::int32_t>(i);
    }
    if (empty < 0 && slots_.size() < static_cast<std::size_t>(slot_count_)) {
      slots_.emplace_back();
      empty = static_cast<std::int32_t>(slots_.size() - 1);
    }
  }
  Seq* taken = source;
  if (empty >= 0) {
    auto copy = std::make_unique<Seq>(*source);
    copy->retained = false;
    copy->draft_slot = false;
    // The copy is not in slots_ yet, so it is not counted as a holder. Passing best_slot keeps the
    // source from losing its draft slot to its own copy.
    if (source->draft_slot) give_draft_slot(*copy, best_slot);
    // A fresh stamp moves the reused source to the end of the eviction order.
    source->stamp = tick();
    // The pointer stays good after the move below, which transfers ownership but not the object.
    taken = copy.get();
    slots_[static_cast<std::size_t>(empty)] = std::move(copy);
    result = empty;
  } else {
    source->retained = false;
  }
  if (static_cast<std::int32_t>(taken->tokens.size()) > best_len) cut(*taken, best_len);
  // The checkpoint that was used gets a new stamp, so make_room drops the unused ones of this
  // sequence before it.
  for (Ckpt& k : taken->ckpts) {
    if (k.pos == best_len) {
      k.stamp = tick();
      break;
    }
  }
  taken->presence.clear();
  ++stats_.resume_hits;
  stats_.resume_reused += best_len;
  return {result, best_len};
}

// --- Feeding ------------------------------------------------------------------

MockEngine::Pace::Pace(MockEngine& engine) : start(engine.clock_source_->now()), engine_(engine) {}

// Runs when the local Pace leaves scope, after the operation has recorded its statistics, which is
// how the wait stays out of the measured seconds.
MockEngine::Pace::~Pace() { engine_.pace_wait(*this); }

void MockEngine::pace_wait(const Pace& pace) {
  if (!(pace.ms > 0) || interrupted()) return;
  // The deadline counts from the start of the operation, so real work is deducted: a cost of 50 ms
  // with 20 ms already spent waits 30 ms more.
  const steady_clock::time_point deadline = pace.start + whole_us(pace.ms * 1000);
  for (;;) {
    const steady_clock::time_point now = clock_source_->now();
    if (now >= deadline) return;
    clock_source_->sleep_for(std::min<nanoseconds>(deadline - now, kPaceSlice));
    if (interrupted()) return;
  }
}

// Applies the feeds in order. Token ids are checked for the whole call first, but the context
// limit is tested as each feed comes up. After that exception, or a false return on an interrupt,
// the tokens added so far remain.
bool MockEngine::feed(const std::vector<Feed>& feeds) {
  // Refuse the whole call before anything changes: an id outside the
  // vocabulary has no piece, and a caller that sends one has a bug.
  const std::int32_t vocab = tokenizer_.vocab_size();
  for (const Feed& f : feeds) {
    for (std::int32_t t : f.tokens) {
      if (t < 0 || t >= vocab) {
        throw std::runtime_error("feed: token id " + std::to_string(t) + " is outside the vocabulary");
      }
    }
  }
  Pace pace(*this);
  if (opts_.sim_t1_ms > 0) {
    std::vector<std::pair<std::int32_t, std::int32_t>> orders;
    orders.reserve(feeds.size());
    for (const Feed& f : feeds) {
      orders.emplace_back(static_cast<std::int32_t>(live(f.seq).tokens.size()),
                          static_cast<std::int32_t>(f.tokens.size()));
    }
    // Set before any token is added, so that a failure further down still waits for the full cost.
    pace.ms = feed_cost_ms(opts_, orders);
  }
  const microseconds block_pause = whole_us(opts_.feed_us_per_token * 64);
  for (const Feed& f : feeds) {
    Seq& s = live(f.seq);
    const auto k = static_cast<std::int64_t>(f.tokens.size());
    if (static_cast<std::int64_t>(s.tokens.size()) + k > model_.context_max) {
      throw std::runtime_error(kContextFull);
    }
    s.tokens.reserve(s.tokens.size() + f.tokens.size());
    for (std::size_t i = 0; i < f.tokens.size(); ++i) {
      // Runs at the start of each block of 64 and only when a time per token is set: 130 tokens
      // check and pause at 0, 64 and 128. Each pause is that of a full block, also for the last
      // two tokens.
      if (i % 64 == 0 && opts_.feed_us_per_token > 0) {
        if (interrupted()) return false;
        if (block_pause.count() >= 1) clock_source_->sleep_for(block_pause);
      }
      // Token and text grow in the same step, so a feed interrupted between blocks leaves text
      // that still matches its tokens.
      s.tokens.push_back(f.tokens[i]);
      tokenizer_.append_pieces(&f.tokens[i], 1, s.text);
    }
    if (opts_.record_feeds) fed_.push_back(tokenizer_.decode(f.tokens));
    ++stats_.passes;
    stats_.rows += k;
    stats_.tokens_fed += k;
    ++stats_.feed_passes;
    stats_.feed_rows += k;
  }
  // Includes the block pauses but not the simulated wait, which begins only when pace is
  // destroyed.
  const double wall = seconds_between(pace.start, clock_source_->now());
  stats_.gpu_seconds += wall;
  stats_.feed_seconds += wall;
  return true;
}

// --- Control and statistics ----------------------------------------------------

EngineStats MockEngine::stats() const {
  // The running counters are copied, while the figures for held state are computed at this moment.
  // Unsigned byte counts are capped at the int64 maximum before the cast so that they cannot turn
  // negative.
  EngineStats out = stats_;
  out.retained = retained();
  out.checkpoints = static_cast<std::int64_t>(checkpoint_count());
  out.checkpoint_bytes = static_cast<std::int64_t>(
      std::min<std::uint64_t>(mul_sat(checkpoint_count(), opts_.checkpoint_bytes),
                              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  out.checkpoint_budget = static_cast<std::int64_t>(
      std::min<std::uint64_t>(budget_, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  out.store_files = static_cast<std::int64_t>(stored_.size());
  std::uint64_t store_bytes = 0;
  for (const Stored& e : stored_) store_bytes = add_sat(store_bytes, e.bytes);
  out.store_bytes = static_cast<std::int64_t>(
      std::min<std::uint64_t>(store_bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  return out;
}

void MockEngine::reseed(std::uint64_t seed) {
  // Zero selects the configured seed, raised to at least 1, so rng_ does not become 0.
  rng_ = seed == 0 ? std::max<std::uint64_t>(opts_.seed, 1) : seed;
}

const GrammarVocab& MockEngine::grammar_vocab() const {
  // Built on first use and kept, so an engine that never asks for it does not pay for it.
  if (!grammar_vocab_) grammar_vocab_ = std::make_unique<GrammarVocab>(tokenizer_, model_);
  return *grammar_vocab_;
}

std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> MockEngine::live_sequences() const {
  std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> out;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // The index is stored with the tokens because gaps and retained sequences are skipped, so a
    // place in the result is not an id.
    if (slots_[i] && !slots_[i]->retained) out.emplace_back(static_cast<std::int32_t>(i), slots_[i]->tokens);
  }
  return out;
}

bool MockEngine::invariants_hold() const {
  if (slots_.size() > static_cast<std::size_t>(slot_count_) || rng_ == 0) return false;
  std::int32_t drafting = 0;
  for (const auto& s : slots_) {
    if (!s) continue;
    const auto len = static_cast<std::int32_t>(s->tokens.size());
    std::int32_t plain = 0;
    for (std::size_t i = 0; i < s->ckpts.size(); ++i) {
      const Ckpt& c = s->ckpts[i];
      if (c.pos < 0 || c.pos > len || (i > 0 && s->ckpts[i - 1].pos > c.pos)) return false;
      if (!c.plain && !c.kept) return false;
      if (c.plain) ++plain;
    }
    // checkpoint leaves at most one plain entry, and retain turns that one into a kept entry.
    if (plain > 1 || (s->retained && plain > 0)) return false;
    std::string text;
    // Decoding the whole list afresh checks the step by step edits that feed and cut make to the
    // text.
    tokenizer_.append_pieces(s->tokens.data(), s->tokens.size(), text);
    if (text != s->text || s->picture_at > len) return false;
    if (s->draft_slot) ++drafting;
  }
  // Mirrors give_draft_slot: no holders without speculation, any number when draft_slots is 0 or
  // less, otherwise at most draft_slots.
  if (opts_.speculate <= 0) return drafting == 0;
  return opts_.draft_slots <= 0 || drafting <= opts_.draft_slots;
}

// --- Inspection ------------------------------------------------------------------

std::vector<std::string> fed_texts(const Engine& engine) {
  // An engine of another type gives an empty list instead of an error; the two functions below
  // treat it the same way.
  const auto* m = dynamic_cast<const MockEngine*>(&engine);
  return m != nullptr ? m->fed() : std::vector<std::string>{};
}

std::int32_t unstepped(const Engine& engine) {
  const auto* m = dynamic_cast<const MockEngine*>(&engine);
  return m != nullptr ? m->unstepped_count() : 0;
}

std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> sequences(const Engine& engine) {
  const auto* m = dynamic_cast<const MockEngine*>(&engine);
  return m != nullptr ? m->live_sequences()
                      : std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>>{};
}

}  // namespace mock

std::unique_ptr<Engine> make_mock_engine(std::string_view options_text,
                                         std::shared_ptr<const MockScript> script) {
  if (options_text.empty()) options_text = "{}";
  // This fallback reads the caller's options, whereas the one in the constructor is built from an
  // empty object.
  if (!script) script = make_reply_script(options_text);
  return std::make_unique<mock::MockEngine>(mock::read_mock_options(options_text), std::move(script));
}

}  // namespace kelvo
