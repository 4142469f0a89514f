// decode_loop_test.cpp: the batched decode loop over the FakeEngine: pass
// kinds, sizing, acceptance of speculative tokens, UTF-8 deltas, full
// context, interrupts and engine errors.
#include "engine/runtime/decode_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/fake_engine_testing.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

using Gen = Deliberator::Gen;
using Ids = std::vector<std::int32_t>;
using Strings = std::vector<std::string>;

// The four pass kinds, and how a single stream is set up to take each.
enum PassKind { kPlain, kBatchedSpeculative, kSingle, kLookup };

// The three switches a test turns to steer a stream: whether its sequence can speculate,
// `Gen::solo`, and whether it gets a `lookup_source`. The single-stream step needs the first two
// together; a `solo` stream that cannot speculate takes a plain step.
struct KindSetup {
  bool speculates, solo, lookup;
};

// A `kLookup` stream also needs the `lookup` option, which `make_loop` leaves off by default, and
// two accepted tokens before it can draft. Its first two passes are therefore plain, and the draft
// step is the third call.
KindSetup setup_for(PassKind k) {
  switch (k) {
    case kPlain: return {false, false, false};
    case kBatchedSpeculative: return {true, false, false};
    case kSingle: return {true, true, false};
    case kLookup: return {false, false, true};
  }
  // Reached only for a value outside the four enumerators; it sets a stream up like `kPlain`.
  return {};
}

// Fixture for one loop, one run and the streams on them. `make_loop` comes first in a test or
// table row: it releases the live sequences and replaces the run, so a stream or `baseline`
// reference from before it must not be used afterwards.
class DecodeLoopTest : public FakeDeliberatorTest {
 protected:
  // A Deliberator with sizing off unless asked for: most tests pin the kind.
  void make_loop(bool line_speculation = true, bool spec_sizing = false, bool lookup = false) {
    Options o;
    o.line_speculation = line_speculation;
    o.spec_sizing = spec_sizing;
    o.lookup = lookup;
    make(std::move(o));
    for (std::int32_t seq : fake_.live()) fake_.release(seq);  // the previous row's
    // The context holds a plain pointer to the run, so it has to be pointed at the new one here;
    // otherwise it would keep the address of the run just destroyed.
    run_ = std::make_unique<Deliberator::RunState>();
    ctx_.state = run_.get();
    // Call numbers restart with each loop. A fault at key 3 hits the third engine call after this
    // point, and that call is `log[2]`. Making prompts does not add to `calls`.
    fake_.calls = 0;
    fake_.log.clear();
    fake_.unsteps.clear();
  }
  // A stream on a fresh sequence with a prompt of `prompt_len` tokens.
  std::unique_ptr<Gen> stream(std::int32_t limit, bool speculates = false, int prompt_len = 4) {
    // Heap allocation keeps the address fixed, because the loop works through `Gen` pointers. The
    // ability to speculate is set on the engine sequence, not on the stream, so it must follow the
    // assignment of `seq`.
    auto g = std::make_unique<Gen>();
    g->seq = prompt(prompt_len);
    g->limit = limit;
    fake_.set_speculative(g->seq, speculates);
    return g;
  }
  // `n` streams set up for the pass kind (the lookup source proposes "b"
  // after "a a"), owned by `owned`.
  std::vector<Gen*> streams_of(PassKind kind, int n, std::int32_t limit,
                               std::vector<std::unique_ptr<Gen>>& owned) {
    const KindSetup k = setup_for(kind);
    std::vector<Gen*> list;
    for (int i = 0; i < n; ++i) {
      owned.push_back(stream(limit, k.speculates));
      owned.back()->solo = k.solo;
      // The token right after a match is drawn by the engine, and the draft starts one later. With
      // a a a b, the match at s[0..1] leaves s[2] to the engine and drafts s[3], "b"; a match at
      // s[1..2] would leave nothing to draft.
      if (k.lookup) owned.back()->lookup_source = std::make_shared<const Ids>(Ids{kA, kA, kA, kB});
      list.push_back(owned.back().get());
    }
    return list;
  }
  void generate(std::vector<Gen*> streams, bool with_baseline = false) {
    delib_->generate(ctx_, streams, with_baseline);
  }
  // Makes the run's baseline a rider on a fresh sequence.
  Gen& baseline(std::int32_t limit, bool speculates = false) {
    // The result refers into `run_`, so it lives only until the next `make_loop`. The baseline
    // joins a pass only if the call also passes `with_baseline`; a test that wants it idle clears
    // `baseline_rides` after this.
    Gen& b = run_->baseline;
    b.seq = prompt();
    b.limit = limit;
    fake_.set_speculative(b.seq, speculates);
    run_->baseline_seq = b.seq;
    run_->baseline_rides = true;
    return b;
  }
  Strings kinds() const {
    Strings out;
    for (const auto& c : fake_.log) out.push_back(c.kind);
    return out;
  }
  // What a stream's sequence must hold: its prompt, then every token drawn.
  Ids expected_held(const Gen& g, int prompt_len = 4) const {
    // `prompt` fills the sequence with "a" tokens. An end token is held by the sequence but is not
    // in `tokens`, so it is added from `last_token`: a prompt of four, then "a" and an end token,
    // gives a a a a a <end>.
    Ids want(std::size_t(prompt_len), kA);
    want.insert(want.end(), g.tokens.begin(), g.tokens.end());
    if (g.ended) want.push_back(g.last_token);
    return want;
  }
  void TearDown() override {
    // The run goes first, while what the base fixture tears down still exists.
    run_.reset();
    FakeDeliberatorTest::TearDown();
  }

  std::unique_ptr<Deliberator::RunState> run_;
  Deliberator::Ctx ctx_;
};

// Covers both an empty list and a list in which every stream is done. The done stream has an
// unused limit of 4, so only `done` keeps the engine idle.
TEST_F(DecodeLoopTest, AnEmptyListReturnsWithoutTouchingTheEngine) {
  make_loop();
  generate({});
  EXPECT_EQ(fake_.calls, 0);
  auto g = stream(4);
  g->done = true;
  generate({g.get()});
  EXPECT_EQ(fake_.calls, 0);
}

// Looks only at the first engine call of each row. A limit of 1 finishes every stream in that
// call, whichever kind it is, even when a speculative step draws more tokens than the stream may
// keep.
TEST_F(DecodeLoopTest, ChoosesThePassKind) {
  const struct {
    const char* name;
    int streams;
    bool solo, speculates, forced, allowed;
    bool lookup_source, rides, line_speculation;
    const char* kind;
    std::size_t rows;  // the first call's batch, baseline included
  } cases[] = {
      {"one plain stream", 1, false, false, false, false, false, false, true, "step", 1},
      {"solo that can speculate", 1, true, true, false, false, false, false, true,
       "step_speculative1", 1},
      {"solo with a forced token", 1, true, true, true, false, false, false, true,
       "step_speculative", 1},
      {"solo with an allowed set", 1, true, true, false, true, false, false, true,
       "step_speculative", 1},
      {"solo that cannot speculate", 1, true, false, false, false, false, false, true, "step", 1},
      {"two speculating streams", 2, false, true, false, false, false, false, true,
       "step_speculative", 2},
      {"line speculation off", 2, false, true, false, false, false, false, false, "step", 2},
      {"the baseline rides along", 1, false, true, false, false, false, true, true,
       "step_speculative", 2},
      {"a solo first stream keeps the baseline out", 1, true, true, false, false, false, true,
       true, "step_speculative1", 1},
      {"the baseline rides a plain pass", 2, false, false, false, false, false, true, true, "step",
       3},
      {"lookup waits for two tokens", 1, false, false, false, false, true, false, true, "step", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sizing is off so that the cost model cannot turn a speculative row into a plain one. Lookup
    // is on for every row, which shows that the option alone, without a source and two tokens to
    // match, changes nothing.
    make_loop(c.line_speculation, /*spec_sizing=*/false, /*lookup=*/true);
    std::vector<std::unique_ptr<Gen>> owned;
    std::vector<Gen*> list;
    for (int i = 0; i < c.streams; ++i) {
      owned.push_back(stream(1, c.speculates));
      Gen& g = *owned.back();
      g.solo = c.solo;
      // A forced token or an allowed set rules out the single-stream step only. The sequence
      // itself can still speculate, so the batched pass stays speculative.
      if (c.forced) g.sampling.forced = kB;
      if (c.allowed) g.sampling.allowed = delib_->name_tokens;
      if (c.lookup_source) g.lookup_source = std::make_shared<const Ids>(Ids{kA, kB, kC});
      list.push_back(&g);
    }
    if (c.rides) baseline(4, c.speculates);
    generate(list, /*with_baseline=*/true);
    ASSERT_FALSE(fake_.log.empty());
    EXPECT_EQ(fake_.log[0].kind, c.kind);
    EXPECT_EQ(fake_.log[0].seqs.size(), c.rows);
    // Skips the row in which a `solo` first stream keeps the baseline out: there `rows` is 1 and
    // so is `streams`. With two streams and a baseline, 3 > 2 and the last entry must be the
    // baseline's.
    if (c.rides && c.rows > std::size_t(c.streams)) {
      EXPECT_EQ(fake_.log[0].seqs.back(), run_->baseline.seq);
    }
    for (Gen* g : list) EXPECT_TRUE(g->done);
  }
}

// The baseline may bring a batch to eight rows but not to nine, and it needs both the caller's
// `with_baseline` and the run's own flag.
TEST_F(DecodeLoopTest, TheBaselineRidesWithSevenStreamsButNotEight) {
  const struct {
    const char* name;
    int streams;
    bool with_baseline, rides_flag;
    bool rides;
  } cases[] = {
      {"seven streams", 7, true, true, true},
      {"eight streams", 8, true, true, false},
      {"not asked for", 1, false, true, false},
      {"not riding in this run", 1, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_loop();
    // Eight streams and a baseline need nine live sequences, one more than the fake's usual eight.
    // The fake outlives the row, so the old limit is put back at its end.
    fake_.max_sequences = 16;
    std::vector<std::unique_ptr<Gen>> owned;
    std::vector<Gen*> list;
    for (int i = 0; i < c.streams; ++i) {
      owned.push_back(stream(1));
      list.push_back(owned.back().get());
    }
    Gen& b = baseline(5);
    // `baseline` has just set this flag to true, so the row's value must be written after that
    // call.
    run_->baseline_rides = c.rides_flag;
    generate(list, c.with_baseline);
    ASSERT_EQ(fake_.log.size(), 1u);  // the baseline's not being done never prolongs the call
    EXPECT_EQ(fake_.log[0].seqs.size(), std::size_t(c.streams) + (c.rides ? 1 : 0));
    EXPECT_EQ(b.count, c.rides ? 1 : 0);
    fake_.max_sequences = 8;
  }
}

// The opposite case to a baseline that outlasts the streams: it is done after the first pass, the
// batch shrinks from two rows to one, and the stream goes on to its own limit.
TEST_F(DecodeLoopTest, ABaselineThatIsDoneDoesNotEndTheCall) {
  make_loop();
  auto g = stream(3);
  Gen& b = baseline(1);
  generate({g.get()}, true);
  EXPECT_EQ(g->count, 3);
  EXPECT_EQ(b.count, 1);
  EXPECT_EQ(kinds(), (Strings{"step", "step", "step"}));
  EXPECT_EQ(fake_.log[0].seqs.size(), 2u);
  EXPECT_EQ(fake_.log[1].seqs.size(), 1u);
}

// `b` still gets its token from the pass in which `a` finishes, because both are in the same batch
// and the flag is looked at only when the next pass starts. Hence a count of 1, not 0, and the
// second call adds nothing.
TEST_F(DecodeLoopTest, EndsBatchStopsAtTheNextPass) {
  make_loop();
  auto a = stream(1), b = stream(5);
  a->ends_batch = true;
  generate({a.get(), b.get()});
  EXPECT_EQ(b->count, 1);
  EXPECT_FALSE(b->done);
  generate({a.get(), b.get()});  // a done stream with ends_batch returns at once
  EXPECT_EQ(b->count, 1);
}

// A cost model in which a plain step always looks faster than speculation.
void make_speculation_slow(Rates& r) {
  // A speculative pass is put at 1e6 ms with a yield of 1, against 10 ms for a plain pass: the
  // same gain at 100,000 times the cost, so any speculative pass under these rates is a probe.
  r.ms.fill(10);
  r.ctx_ms = 0;
  r.spec_ms.fill(1e6);
  r.spec_yield.fill(1);
}

TEST_F(DecodeLoopTest, SizingProbesEverySixteenthPlainPredictionAcrossCalls) {
  make_loop(true, /*spec_sizing=*/true);
  make_speculation_slow(run_->rates);
  // One token per speculative pass makes passes and tokens equal, so a limit of 32 gives exactly
  // 32 decisions.
  fake_.spec_len = 1;
  auto g = stream(32, true);
  generate({g.get()});
  Strings want(32, "step");
  // The 16th and 32nd decisions, counted from zero. A probe also counts as a speculative step, so
  // 30 plain passes and 2 steps make up the 32, and the 2 probes are those same steps.
  want[15] = want[31] = "step_speculative";
  EXPECT_EQ(kinds(), want);
  EXPECT_EQ(run_->plain, 30);
  EXPECT_EQ(run_->probes, 2);
  EXPECT_EQ(run_->steps, 2);
  EXPECT_EQ(g->count, 32);

  // The rhythm is the run's: 8 more decisions in one call and 8 in the next
  // make the third probe the 16th decision after the second.
  fake_.log.clear();
  // Both limits are 8, so neither call reaches a 16th decision by itself. Only a counter kept in
  // the run, not in the call, puts a probe at the last of the 16 passes.
  auto h = stream(8, true), k = stream(8, true);
  generate({h.get()});
  generate({k.get()});
  want.assign(16, "step");
  want[15] = "step_speculative";
  EXPECT_EQ(kinds(), want);
  EXPECT_EQ(run_->probes, 3);
}

// Each row is one decision, with one stream and a baseline that can both speculate unless a token
// is forced. The counters show which choice was made: `steps` for speculation, `plain` for a plain
// pass, and `without_baseline` for leaving the rider out.
TEST_F(DecodeLoopTest, SizingWeighsTheRidingBaseline) {
  const struct {
    const char* name;
    double spec2_ms;     // one speculative pass of two rows
    bool slow;           // speculation never pays
    bool forced;         // the stream cannot speculate (forced token)
    const char* kind;
    std::size_t rows;
    int steps, plain, without;
  } cases[] = {
      {"speculate with the baseline", 10, false, false, "step_speculative", 2, 1, 0, 0},
      {"the baseline would slow speculation", 100, false, false, "step_speculative", 1, 1, 0, 1},
      {"a plain step is faster", 10, true, false, "step", 2, 0, 1, 0},
      {"nothing eligible: speculative, uncounted", 10, false, true, "step_speculative", 2, 0, 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_loop(true, /*spec_sizing=*/true);
    Rates& r = run_->rates;
    r.ms.fill(10);
    r.ctx_ms = 0;
    r.spec_ms.fill(10);
    // Index 2 is the cost of a two-row speculative pass; one row stays at 10 ms. At 10 the
    // baseline rides for free and the pass has two rows. At 100 it would make the pass ten times
    // as slow, so the stream speculates alone.
    r.spec_ms[2] = c.spec2_ms;
    r.spec_yield.fill(3);
    // Must come after the lines above, since it overwrites all of these rates, the two-row cost
    // included.
    if (c.slow) make_speculation_slow(r);
    fake_.spec_len = 1;
    auto g = stream(1, true);
    // The forced token leaves the model nothing to size, so no counter moves. The pass is still
    // speculative with both rows, because the sequences themselves can speculate.
    if (c.forced) g->sampling.forced = kB;
    baseline(4, true);
    generate({g.get()}, true);
    ASSERT_EQ(fake_.log.size(), 1u);
    EXPECT_EQ(fake_.log[0].kind, c.kind);
    EXPECT_EQ(fake_.log[0].seqs.size(), c.rows);
    EXPECT_EQ(run_->steps, c.steps);
    EXPECT_EQ(run_->plain, c.plain);
    EXPECT_EQ(run_->without_baseline, c.without);
    EXPECT_EQ(run_->probes, 0);
  }
}

// One speculative step yields all of a row's events at once, and the stop predicate changes the
// sampling after the first of them. The later events were drawn under the old sampling, so each is
// checked against the new one before it is applied.
TEST_F(DecodeLoopTest, SpeculativeTokensAreKeptOnlyUnderTheSamplingTheyWereDrawnWith) {
  enum Change { kNone, kWiderBans, kOtherBans, kNoBans, kTemperature, kSeed };
  const struct {
    const char* name;
    Change change;      // made by the stop predicate after the first token
    Ids events;         // the one speculative step's tokens
    std::int32_t limit;
    bool solo, unstep_ok;
    Ids want;           // tokens applied
    Ids want_unsteps;   // counts asked back
    bool failed;
  } cases[] = {
      {"unchanged", kNone, {kA, kB, kC, kD}, 8, false, true, {kA, kB, kC, kD}, {}, false},
      {"a wider banned set keeps allowed tokens", kWiderBans, {kA, kB, kF, kC}, 8, false, true,
       {kA, kB}, {2}, false},
      {"a banned set without the request's", kOtherBans, {kA, kB, kC, kD}, 8, false, true, {kA},
       {3}, false},
      {"the banned set removed", kNoBans, {kA, kB, kC, kD}, 8, false, true, {kA}, {3}, false},
      {"the temperature changed", kTemperature, {kA, kB, kC, kD}, 8, false, true, {kA}, {3},
       false},
      {"the seed changed", kSeed, {kA, kB, kC, kD}, 8, false, true, {kA}, {3}, false},
      {"rejected but not taken back: kept", kTemperature, {kA, kB, kC, kD}, 8, false, false,
       {kA, kB, kC, kD}, {3}, false},
      {"the limit comes first", kNone, {kA, kB, kC, kD}, 2, false, true, {kA, kB}, {2}, false},
      {"the limit comes first, no take-back", kNone, {kA, kB, kC, kD}, 2, false, false, {kA, kB},
       {2}, true},
      {"solo, no take-back: no failure", kNone, {kA, kB, kC, kD}, 2, true, false, {kA, kB}, {2},
       false},
      {"an end token", kNone, {kA, kImEnd, kB, kC}, 8, false, true, {kA}, {2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_loop();
    fake_.unstep_ok = c.unstep_ok;
    auto g = stream(c.limit, true);
    g->solo = c.solo;
    // The banned set the step is drawn with. {F, G} contains it and counts as wider; {F} does not,
    // so every later token is rejected even if it is not F. For events a b f c under {F, G}, "a"
    // and "b" stay, "f" is now banned, and "f" and "c" go back: 2.
    const TokenIdList request_bans = std::make_shared<const Ids>(Ids{kG});
    g->sampling.banned = request_bans;
    // Makes the sequence's first speculative step as long as the script, so the whole row is
    // decided within one pass.
    fake_.spec_sizes(g->seq, {std::int32_t(c.events.size())});
    fake_.script(g->seq, c.events);
    bool changed = false;
    const Change change = c.change;
    // The predicate runs after every accepted token, but the change is made once, after the first.
    // All later events of the step then meet the same new sampling.
    g->stop = [&changed, change](Gen& s) {
      if (changed) return false;
      changed = true;
      switch (change) {
        // The stream gets a new list and the old one is not edited. `request_bans` keeps the list
        // the step was drawn with alive and unchanged for the comparison.
        case kWiderBans: s.sampling.banned = std::make_shared<const Ids>(Ids{kF, kG}); break;
        case kOtherBans: s.sampling.banned = std::make_shared<const Ids>(Ids{kF}); break;
        case kNoBans: s.sampling.banned = nullptr; break;
        case kTemperature: s.sampling.temperature = 0.2f; break;
        case kSeed: s.sampling.seed = 7; break;
        case kNone: break;
      }
      return false;
    };
    // A plain stream that ends the call after the first pass, so that only
    // the one speculative step is looked at.
    auto one_pass = stream(1);
    // The second live stream also keeps the `solo` row in the batched pass, as the single-stream
    // step needs exactly one live stream.
    one_pass->ends_batch = true;
    generate({g.get(), one_pass.get()});
    ASSERT_EQ(fake_.log.size(), 1u);
    // When rejected tokens cannot be taken back from a stream that is still going, they are
    // applied after all, so its text still matches its sequence. That is why the refused
    // temperature row keeps all four tokens and does not fail.
    EXPECT_EQ(g->tokens, c.want);
    Ids asked;
    // The request is recorded even when the engine refuses it, so the refused rows also expect a
    // count here.
    for (const auto& [seq, n] : fake_.unsteps) asked.push_back(n);
    EXPECT_EQ(asked, c.want_unsteps);
    EXPECT_EQ(g->failed, c.failed);
    if (c.failed) {
      EXPECT_EQ(g->error, "speculative tokens could not be taken back");
    }
    // After a refused take-back the sequence may hold more than the stream: with a limit of 2 and
    // events a b c d, "c" and "d" are still in it. The comparison holds for every row only when
    // the engine can take tokens back.
    if (c.unstep_ok) {
      EXPECT_EQ(fake_.held(g->seq), expected_held(*g));
    }
    fake_.unstep_ok = true;
  }
}

// The euro sign is E2 82 AC, split into E2 82 and AC. The first token leaves two bytes in
// `pending` and reports nothing; the second completes the character, and one delta covers 2
// tokens. Bytes that can no longer become a character pass through as they are, so text is not
// held up behind them.
TEST_F(DecodeLoopTest, TextGrowsInCompleteCharacters) {
  using Deltas = std::vector<std::pair<std::string, std::int32_t>>;
  // Some literals are split before "a" or "b" because a hex escape takes in every hex digit that
  // follows: "\xAC" and "b" written as one literal would be a single escape.
  const struct {
    const char* name;
    Ids tokens;
    std::int32_t limit;
    Deltas deltas;
    std::string text;
    bool ended;
  } cases[] = {
      {"ascii", {kA, kB}, 2, {{"a", 1}, {"b", 1}}, "ab", false},
      {"a character split over two tokens", {kEuroHead, kEuroTail}, 2, {{"\xE2\x82\xAC", 2}},
       "\xE2\x82\xAC", false},
      {"a two-byte letter", {kEAcute, kNichi}, 2, {{"\xC3\xA9", 1}, {"\xE6\x97\xA5", 1}},
       "\xC3\xA9\xE6\x97\xA5", false},
      {"ascii around a split character", {kA, kEuroHead, kEuroTail, kB}, 4,
       {{"a", 1}, {"\xE2\x82\xAC", 2}, {"b", 1}}, "a\xE2\x82\xAC" "b", false},
      {"the limit inside a character drops its bytes", {kA, kEuroHead}, 2, {{"a", 1}}, "a", false},
      {"limit 1 inside a character", {kEuroHead}, 1, {}, "", false},
      {"an end token adds nothing", {kA, kImEnd}, 5, {{"a", 1}}, "a", true},
      {"a stray continuation byte passes", {kEuroTail}, 1, {{"\xAC", 1}}, "\xAC", false},
      {"a cut lead byte before ascii passes", {kEuroHead, kA}, 2, {{"\xE2\x82" "a", 2}},
       "\xE2\x82" "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_loop();
    auto g = stream(c.limit);
    fake_.script(g->seq, c.tokens);
    Deltas got;
    g->on_delta = [&](const std::string& piece, std::int32_t n) { got.emplace_back(piece, n); };
    std::vector<float> entropies, logprobs;
    g->entropies = &entropies;
    g->logprobs = &logprobs;
    generate({g.get()});
    EXPECT_EQ(got, c.deltas);
    EXPECT_EQ(g->text, c.text);
    EXPECT_EQ(g->raw_text, c.text);
    // Holds also where the limit falls inside a character: its bytes are dropped and reach neither
    // `text` nor `raw_text`.
    EXPECT_TRUE(g->pending.empty());
    EXPECT_EQ(g->ended, c.ended);
    EXPECT_EQ(g->last_token, c.tokens.back());
    // The end token is drawn and becomes `last_token`, but it is not counted and gets no entropy
    // or log-probability entry. For "a" and an end token this gives 2 - 1 = 1.
    const std::size_t counted = c.tokens.size() - (c.ended ? 1 : 0);
    EXPECT_EQ(g->count, std::int32_t(counted));
    std::int32_t covered = 0;  // the deltas cover every token up to the last of them
    for (const auto& d : c.deltas) covered += d.second;
    // The mark may lag behind `count`. With "a" and a cut euro sign, two tokens count but only the
    // first was reported, so `count` is 2 and the mark 1.
    EXPECT_EQ(g->delta_mark, covered);
    ASSERT_EQ(entropies.size(), counted);
    ASSERT_EQ(logprobs.size(), counted);
    // The fake derives both values from the token id, id / 100 and its negative. Index 0 exists in
    // every row, as each counts at least one token.
    EXPECT_FLOAT_EQ(entropies[0], float(c.tokens[0]) / 100);
    EXPECT_FLOAT_EQ(logprobs[0], -float(c.tokens[0]) / 100);
    EXPECT_EQ(fake_.held(g->seq), expected_held(*g));
  }
}

// With a maximum of 8, a stream ends once its sequence holds 7 tokens. A prompt of 5 grows to 6
// and then 7, so two tokens fit. A full context is a failure only when the stream has produced
// nothing.
TEST_F(DecodeLoopTest, AFullContextEndsTheStreamBeforeThePass) {
  const struct {
    const char* name;
    int prompt_len;
    std::int32_t want_count;
    bool failed;
  } cases[] = {
      {"the prompt fills the context", 7, 0, true},
      {"full after two tokens", 5, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_loop();
    fake_.info.context_max = 8;
    auto g = stream(10, false, c.prompt_len);
    // The first row tests the clearing itself, because no token is ever drawn there. In the
    // second, the first "a" already pushes the stray byte out into the text.
    g->pending = "\xE2";  // left over from a cut character
    generate({g.get()});
    EXPECT_EQ(g->count, c.want_count);
    EXPECT_TRUE(g->context_full);
    EXPECT_EQ(g->failed, c.failed);
    EXPECT_EQ(g->error, c.failed ? "context full" : "");
    EXPECT_TRUE(g->pending.empty());
    // One call per token and none for the pass that was not made: the length is checked before the
    // engine is asked.
    EXPECT_EQ(fake_.calls, c.want_count);
    fake_.info.context_max = 4096;
  }
}

TEST_F(DecodeLoopTest, ABaselineAtTheContextEndStopsRiding) {
  make_loop();
  fake_.info.context_max = 8;
  auto g = stream(2, false, 2);
  Gen& b = baseline(5);
  // Puts the baseline at 7 of 8, the point at which a stream ends. It is dropped before the first
  // pass is batched, so that pass has one row, and the stream beside it is not affected.
  fake_.set_length(b.seq, 7);
  generate({g.get()}, true);
  EXPECT_TRUE(b.done);
  EXPECT_TRUE(b.context_full);
  EXPECT_EQ(g->count, 2);
  EXPECT_EQ(fake_.log[0].seqs.size(), 1u);
  fake_.info.context_max = 4096;
}

// The same interrupt in the third call has three outcomes, depending on the flags and the stage.
// With neither flag set it is foreign: the pass is repeated and the stream finishes as if nothing
// had happened.
TEST_F(DecodeLoopTest, InterruptsBecomeControlSignalsOrAreCleared) {
  enum Outcome { kCompleted, kStop, kAnswerNow };
  const struct {
    const char* name;
    PassKind kind;
    bool stop, answer_now;
    int stage;
    Outcome want;
  } cases[] = {
      {"foreign, plain", kPlain, false, false, 2, kCompleted},
      {"foreign, speculative", kBatchedSpeculative, false, false, 2, kCompleted},
      {"foreign, single", kSingle, false, false, 2, kCompleted},
      {"foreign, lookup", kLookup, false, false, 2, kCompleted},
      {"stop, plain", kPlain, true, false, 3, kStop},
      {"stop, speculative", kBatchedSpeculative, true, false, 2, kStop},
      {"stop, single", kSingle, true, false, 3, kStop},
      {"stop, lookup", kLookup, true, false, 2, kStop},
      {"answer now while exploring", kPlain, false, true, 2, kAnswerNow},
      {"answer now while understanding", kBatchedSpeculative, false, true, 1, kAnswerNow},
      {"answer now while converging: cleared", kSingle, false, true, 3, kCompleted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_loop(true, false, /*lookup=*/true);
    const KindSetup k = setup_for(c.kind);
    // Two tokens per speculative pass leave a stream with a limit of 6 at 4 when the third call
    // comes, so there is still a live pass to interrupt.
    fake_.spec_len = 2;
    auto g = stream(6, k.speculates);
    g->solo = k.solo;
    if (k.lookup) {
      g->lookup_source = std::make_shared<const Ids>(Ids{kA, kB, kA, kB, kA, kB, kA, kB});
      fake_.script(g->seq, {kA, kB, kA, kB, kA, kB});
    }
    // The interrupt arrives during the third engine call (the lookup path
    // drafts from its third pass on).
    fake_.faults[3] = {FakeEngine::Fault::kInterrupt, "", 0};
    // The flags are set from inside the third call, not before `generate`, so the first two passes
    // run with no request pending.
    fake_.on_call = [&](int call) {
      if (call != 3) return;
      delib_->stop = c.stop;
      delib_->answer_now = c.answer_now;
    };
    delib_->stage = c.stage;
    Outcome got = kCompleted;
    try {
      generate({g.get()});
    } catch (const StopRun&) {
      got = kStop;
    } catch (const AnswerNowSignal&) {
      got = kAnswerNow;
    }
    fake_.on_call = nullptr;
    fake_.faults.clear();
    EXPECT_EQ(got, c.want);
    if (c.kind == kLookup) {
      EXPECT_EQ(fake_.log[2].kind, "step_draft");
    }
    // On completion the engine's interrupt must have been cleared, or the repeated pass would have
    // been cut short as well. On a signal it stays set, the stream stays unfinished and no fourth
    // call is made.
    if (got == kCompleted) {
      EXPECT_EQ(g->count, 6);
      EXPECT_FALSE(fake_.interrupted());
      EXPECT_TRUE(fake_.log[2].interrupted);
    } else {
      EXPECT_FALSE(g->done);
      EXPECT_TRUE(fake_.interrupted());
      EXPECT_EQ(fake_.calls, 3);
    }
    // Nothing of the interrupted pass was applied, nothing twice.
    EXPECT_EQ(fake_.held(g->seq), expected_held(*g));
    // The fake is shared by all rows, and a row that ended in a signal leaves its interrupt set.
    fake_.clear_interrupt();
  }
}

// Call 1 is the batch that fails; calls 2, 3 and 4 retry `a`, `b` and `c` alone, and `b` fails
// again. Call 5 batches the two survivors. The retries already gave `a` and `c` their first token,
// so that pass brings both to 2.
TEST_F(DecodeLoopTest, AFailedPlainBatchIsRetriedStreamByStream) {
  make_loop();
  auto a = stream(2), b = stream(2), c = stream(2);
  fake_.faults[1] = {FakeEngine::Fault::kThrow, "batch failed", 0};
  fake_.faults[3] = {FakeEngine::Fault::kThrow, "b failed", 0};
  generate({a.get(), b.get(), c.get()});
  ASSERT_EQ(kinds(), (Strings{"step", "step", "step", "step", "step"}));
  EXPECT_TRUE(fake_.log[0].threw);
  EXPECT_TRUE(fake_.log[2].threw);
  EXPECT_EQ(fake_.log[1].seqs, (Ids{a->seq}));
  EXPECT_EQ(fake_.log[2].seqs, (Ids{b->seq}));
  EXPECT_EQ(fake_.log[3].seqs, (Ids{c->seq}));
  EXPECT_EQ(fake_.log[4].seqs, (Ids{a->seq, c->seq}));
  EXPECT_EQ(a->count, 2);
  EXPECT_EQ(c->count, 2);
  EXPECT_TRUE(b->failed);
  EXPECT_TRUE(b->done);
  EXPECT_EQ(b->error, "b failed");
  EXPECT_EQ(b->count, 0);
  EXPECT_FALSE(a->failed);
}

TEST_F(DecodeLoopTest, ARetriedStreamThatIsInterruptedChecksTheFlags) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "foreign");
    make_loop();
    auto a = stream(1), b = stream(1);
    fake_.faults[1] = {FakeEngine::Fault::kThrow, "batch failed", 0};
    // Call 2 is the retry of `a`, the first stream after the failed batch.
    fake_.faults[2] = {FakeEngine::Fault::kInterrupt, "", 0};
    delib_->stop = stop;
    if (stop) {
      EXPECT_THROW(generate({a.get(), b.get()}), StopRun);
    } else {
      generate({a.get(), b.get()});
      // a lost its retry to the interrupt and steps again in the next pass.
      EXPECT_EQ(kinds(), (Strings{"step", "step", "step", "step"}));
      // Call 1 fails, call 2 is interrupted, call 3 serves `b`, and call 4 serves `a` in a new
      // pass. The interrupt costs `a` a pass but is not recorded as a failure.
      EXPECT_EQ(a->count, 1);
      EXPECT_EQ(b->count, 1);
    }
    fake_.faults.clear();
    fake_.clear_interrupt();
  }
}

TEST_F(DecodeLoopTest, EngineErrorsFailOnlyTheStreamsConcerned) {
  const struct {
    const char* name;
    PassKind kind;
    int streams;
    Strings want_kinds;
    bool failed;
  } cases[] = {
      {"a plain batch of one", kPlain, 1, {"step"}, true},
      {"a speculative batch falls back to a plain pass", kBatchedSpeculative, 2,
       {"step_speculative", "step"}, false},
      {"single-stream speculation", kSingle, 1, {"step_speculative1"}, true},
      {"a draft step", kLookup, 1, {"step", "step", "step_draft"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_loop(true, false, /*lookup=*/true);
    std::vector<std::unique_ptr<Gen>> owned;
    // A lookup stream needs a limit of 4: two plain tokens, then room for the engine's own token
    // and one drafted token. With less it would finish without a draft step.
    std::vector<Gen*> list = streams_of(c.kind, c.streams, c.kind == kLookup ? 4 : 1, owned);
    // The fault hits the last expected call, except for the batched speculative row, where it hits
    // the one before: of its two calls, the first fails and the second is the plain fallback. The
    // draft step is call 3.
    const int call = int(c.want_kinds.size()) - (c.kind == kBatchedSpeculative ? 1 : 0);
    fake_.faults[call] = {FakeEngine::Fault::kThrow, "engine trouble", 0};
    generate(list);
    fake_.faults.clear();
    EXPECT_EQ(kinds(), c.want_kinds);
    for (Gen* g : list) {
      EXPECT_TRUE(g->done);
      EXPECT_EQ(g->failed, c.failed);
      EXPECT_EQ(g->error, c.failed ? "engine trouble" : "");
    }
  }
}

// A lost device is not the fault of one stream, so the error leaves `generate` unchanged from
// every path, with no retry and no stream marked as failed.
TEST_F(DecodeLoopTest, ALostDeviceLeavesFromEveryPassKind) {
  const struct {
    const char* name;
    PassKind kind;
    int streams;
    int call;
  } cases[] = {
      {"plain batch", kPlain, 2, 1},
      {"plain batch of one", kPlain, 1, 1},
      {"retry of one stream", kPlain, 2, 2},
      {"speculative batch", kBatchedSpeculative, 2, 1},
      {"single-stream speculation", kSingle, 1, 1},
      {"draft step", kLookup, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_loop(true, false, /*lookup=*/true);
    std::vector<std::unique_ptr<Gen>> owned;
    std::vector<Gen*> list = streams_of(c.kind, c.streams, 4, owned);
    // A retry happens only after a batch has failed with an ordinary error, so the row that loses
    // the device in call 2 needs this first fault too.
    if (c.call == 2) fake_.faults[1] = {FakeEngine::Fault::kThrow, "batch failed", 0};
    // The space after -4 belongs to the text the loop looks for, so the message must keep it.
    fake_.faults[c.call] = {FakeEngine::Fault::kThrow, "Vulkan error -4 (device lost)", 0};
    try {
      generate(list);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Vulkan error -4 (device lost)");
    }
    fake_.faults.clear();
    for (Gen* g : list) EXPECT_FALSE(g->failed);
  }
}

TEST_F(DecodeLoopTest, CallbackExceptionsPassThrough) {
  make_loop();
  auto a = stream(4), b = stream(4);
  // The token is counted before the predicate runs, so the count is already 2 when it throws. An
  // exception from a callback is not taken for an engine error, and the stream is not marked as
  // failed.
  b->stop = [](Gen& g) {
    if (g.count == 2) throw std::logic_error("predicate");
    return false;
  };
  EXPECT_THROW(generate({a.get(), b.get()}), std::logic_error);
  EXPECT_EQ(b->count, 2);
  EXPECT_FALSE(b->failed);
}

TEST_F(DecodeLoopTest, LookupDraftsFromTheLatestMatchOfTheSource) {
  make_loop(true, false, /*lookup=*/true);
  auto g = stream(6);
  g->lookup_source = std::make_shared<const Ids>(Ids{kC, kD, kE, kF, kC, kD, kG, kB, kE});
  // The script follows the later match. Had the loop used the earlier "c d" at s[0..1], it would
  // have drafted from s[3], "f", which the model does not say.
  fake_.script(g->seq, {kC, kD, kG, kB, kE, kA});
  generate({g.get()});
  // The passes yield 1, 1, 3 and 1 tokens, together the limit of 6. The draft step gives "g",
  // drawn by the engine, and then both drafted tokens.
  EXPECT_EQ(kinds(), (Strings{"step", "step", "step_draft", "step"}));
  // The last two tokens "c d" match s[4..5] (the later match); the engine
  // draws s[6] itself, the draft is what follows, bounded by the limit.
  EXPECT_EQ(fake_.log[2].drafts, (Ids{kB, kE}));
  EXPECT_EQ(g->tokens, (Ids{kC, kD, kG, kB, kE, kA}));
  EXPECT_EQ(g->lookup_misses, 0);
}

TEST_F(DecodeLoopTest, ThreeMissedDraftsPauseTheLookupForEightPasses) {
  make_loop(true, false, /*lookup=*/true);
  auto g = stream(15);
  // The source always proposes "e" after "a a"; the model always says "a".
  g->lookup_source = std::make_shared<const Ids>(Ids{kA, kA, kA, kE});
  generate({g.get()});
  // Each pass yields one token, a missed draft step too, since the engine's own "a" still counts.
  // Two plain and three draft passes make 5 tokens, the pause brings 13, the resumed draft 14 and
  // the last plain pass 15.
  Strings want = {"step", "step", "step_draft", "step_draft", "step_draft"};
  want.insert(want.end(), 8, "step");
  // Drafting resumes; the last pass has no room for a draft (one token left).
  want.insert(want.end(), {"step_draft", "step"});
  EXPECT_EQ(kinds(), want);
  // The pause started the count of misses again; the 1 comes from the single draft step after it.
  EXPECT_EQ(g->lookup_misses, 1);
  EXPECT_EQ(g->lookup_cooldown, 0);
}

TEST_F(DecodeLoopTest, DraftTokensAfterTheStreamEndedAreTakenBack) {
  for (bool unstep_ok : {true, false}) {
    for (bool solo : {false, true}) {
      SCOPED_TRACE(std::string(unstep_ok ? "taken back" : "not taken back") +
                   (solo ? ", solo" : ""));
      make_loop(true, false, /*lookup=*/true);
      fake_.unstep_ok = unstep_ok;
      auto g = stream(10);
      g->solo = solo;  // the sequence cannot speculate: solo changes only the failure
      g->lookup_source = std::make_shared<const Ids>(Ids{kC, kD, kE, kF, kG, kB});
      fake_.script(g->seq, {kC, kD, kE, kF, kG, kB});
      // After "c d" the engine draws "e" and the draft is f g b, all of which the model confirms.
      // The step therefore returns four tokens, and the predicate ends the stream at the second.
      g->stop = [](Gen& s) { return s.last_token == kF; };
      generate({g.get()});
      EXPECT_EQ(g->tokens, (Ids{kC, kD, kE, kF}));
      ASSERT_EQ(fake_.unsteps.size(), 1u);
      EXPECT_EQ(fake_.unsteps[0].second, 2);  // g and b were drawn after the end
      EXPECT_EQ(g->failed, !unstep_ok && !solo);
      if (unstep_ok) {
        EXPECT_EQ(fake_.held(g->seq), expected_held(*g));
      }
      fake_.unstep_ok = true;
    }
  }
}

TEST_F(DecodeLoopTest, RecordsEachDistinctSamplingOnce) {
  make_loop();
  auto a = stream(1), b = stream(1), c = stream(1);
  b->sampling.temperature = 0.2f;
  c->sampling.temperature = 0.2f;
  Gen& base = baseline(1);
  base.sampling.top_k = 40;
  generate({a.get(), b.get(), c.get()}, true);
  using T = Deliberator::RunState::SamplingTuple;
  // Entries stand in the order they were first seen, the streams before the baseline. `b` and `c`
  // have equal settings and share one entry; the baseline differs only in `top_k`.
  EXPECT_EQ(run_->sampling_seen,
            (std::vector<T>{{0.7f, 20, 0.8f, 0, 0}, {0.2f, 20, 0.8f, 0, 0}, {0.7f, 40, 0.8f, 0, 0}}));
  generate({a.get()});  // done streams still count; nothing new
  EXPECT_EQ(run_->sampling_seen.size(), 3u);
}

TEST_F(DecodeLoopTest, OnlyPassesOfAtMostEightRowsAreObserved) {
  for (int rows : {8, 9}) {
    SCOPED_TRACE(rows);
    make_loop();
    fake_.max_sequences = 16;
    std::vector<std::unique_ptr<Gen>> owned;
    std::vector<Gen*> list;
    for (int i = 0; i < rows; ++i) {
      owned.push_back(stream(1));
      list.push_back(owned.back().get());
    }
    // The rates have no counter of observations to read here, so a change in their JSON form
    // stands for one: a pass of eight rows must change it, and one of nine must not.
    const std::string before = delib_->rates().to_json().dump();
    generate(list);
    EXPECT_EQ(delib_->rates().to_json().dump() != before, rows <= 8);
    fake_.max_sequences = 8;
  }
}

// Thread tests: the reader thread asks for a stop or an answer while the main
// thread is inside an engine step.
TEST_F(DecodeLoopTest, AnswerNowAndStopFromTheReaderThread) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "answer now");
    make_loop();
    DeliberatorPeer::set_current_run(*delib_, "r1");
    delib_->stage = Deliberator::kStageExplore;
    std::function<void()> launch;
    auto a = stream(500), b = stream(500);
    // The request is launched in call 100 and may take effect at any later step. Holding step 200
    // until the interrupt comes bounds the wait, so the result does not depend on how fast the
    // reader thread is.
    fake_.block_at = 200;  // the 200th step waits for the interrupt
    std::atomic<bool> reading{true}, started{false};
    // Keeps reading shared state through the whole decode, so the getters overlap both the engine
    // steps and the request. Decoding starts only after the first round of reads.
    std::thread status([&] {  // `status` and `stats` replies meanwhile
      while (reading.load()) {
        (void)delib_->rates();
        (void)delib_->prefix_stats();
        (void)delib_->current_run();
        started = true;
      }
    });
    while (!started.load()) std::this_thread::yield();
    // The stop or answer-now comes while the main thread decodes.
    fake_.on_call = [&](int call) {
      // Runs inside the engine call, on the decoding thread. `launch` is filled in further down
      // but before `generate`, so it is set by the time call 100 comes.
      if (call == 100) launch();
    };
    std::thread reader;
    launch = [&] {
      reader = std::thread([&] {
        if (stop) {
          // The id must be that of the current run, which was set to "r1" above.
          delib_->request_stop("r1");
        } else {
          delib_->request_answer_now("r1");
        }
      });
    };
    bool stopped = false, answered = false;
    try {
      generate({a.get(), b.get()});
    } catch (const StopRun&) {
      stopped = true;
    } catch (const AnswerNowSignal&) {
      answered = true;
    }
    fake_.on_call = nullptr;
    reader.join();
    reading = false;
    status.join();
    EXPECT_EQ(stopped, stop);
    EXPECT_EQ(answered, !stop);
    // Both streams get one token per call. An interrupt in call 100 at the earliest leaves 99
    // finished passes, and one in call 200 at the latest leaves 199. The interrupted pass adds
    // nothing.
    EXPECT_GE(a->count, 99);
    EXPECT_LE(a->count, 199);
    EXPECT_EQ(fake_.held(a->seq), expected_held(*a));
    fake_.block_at = 0;
    fake_.clear_interrupt();
  }
}

}  // namespace
}  // namespace kelvo::runtime
