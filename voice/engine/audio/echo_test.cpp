/*
 * Checks the resampler, the framing of both canceller sides and the gated speaker reference,
 * mostly by exact sample counts. A Recorder takes the place of the WebRTC processor where a test
 * must see which frames arrive; the test hands it to the SharedCanceller but keeps a plain pointer
 * for reading its counters. One test uses the real processor and checks just lengths and finite
 * values, as its output cannot be predicted here.
 */
#include "voice/engine/audio/echo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <thread>

namespace kelvo::echo {
namespace {

// A slow sine starting at 0. Neighbouring samples differ, so a sample that is lost or shifted
// changes the result.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(0.01f * static_cast<float>(i));
  return v;
}

// Feeds `in` in blocks of `block` samples and joins the output.
std::vector<float> push_in_blocks(const std::vector<float>& in, std::size_t block,
                                  std::uint32_t rate) {
  // One resampler serves all the blocks, so its pending samples and phase must carry from one push
  // to the next.
  Resampler r;
  std::vector<float> out;
  for (std::size_t at = 0; at < in.size(); at += block) {
    std::size_t n = std::min(block, in.size() - at);
    std::vector<float> part = r.push(std::span(in).subspan(at, n), rate);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

TEST(StreamResampler, BlocksOfAnySizeEqualOneLongBlock) {
  const std::vector<float> in = ramp(48000);
  for (std::uint32_t rate : {48000u, 44100u, 8000u}) {
    SCOPED_TRACE(rate);
    std::vector<float> whole = push_in_blocks(in, in.size(), rate);
    for (std::size_t block : {1u, 7u, 160u, 479u, 480u, 1023u}) {
      SCOPED_TRACE(block);
      std::vector<float> parts = push_in_blocks(in, block, rate);
      // True for 48000 (step 3) and 8000 (step 0.5). 44100 has a step of 2.75625, which a double
      // cannot hold exactly.
      if (16000 % (rate / 1000) == 0 || rate % 16000 == 0) {
        EXPECT_EQ(parts, whole);  // a step that binary fractions hold exactly
      } else {
        // 44.1 kHz: the phase carries over up to rounding of the position.
        ASSERT_EQ(parts.size(), whole.size());
        for (std::size_t j = 0; j < parts.size(); ++j) ASSERT_NEAR(parts[j], whole[j], 1e-5);
      }
    }
    if (rate == 48000) {
      // One 16 kHz sample per three input samples; the newest input waits for
      // its successor.
      EXPECT_EQ(whole.size(), 16000u);
      // With a step of 3 the position falls on whole samples, so interpolation returns input 3j
      // unchanged.
      for (std::size_t j = 0; j < whole.size(); j += 997) EXPECT_EQ(whole[j], in[3 * j]);
    }
  }
}

TEST(StreamResampler, SixteenKilohertzPassesThroughAndRateZeroIsDropped) {
  Resampler r;
  std::vector<float> in = ramp(100);
  EXPECT_EQ(r.push(in, 16000), in);
  EXPECT_TRUE(r.push(in, 0).empty());
  // Neither touched the 48 kHz state that follows.
  std::vector<float> a = r.push(in, 48000);
  Resampler fresh;
  EXPECT_EQ(a, fresh.push(in, 48000));
}

TEST(StreamResampler, ARateChangeDropsThePendingSamples) {
  Resampler r;
  std::vector<float> in = ramp(1000);
  r.push(std::span(in).first(301), 48000);  // leaves pending samples and a phase
  std::vector<float> after = r.push(in, 44100);
  Resampler fresh;
  // Equality with an unused resampler shows that neither samples nor position of the 48 kHz stream
  // remain.
  EXPECT_EQ(after, fresh.push(in, 44100));
}

// A processor that copies capture frames scaled by a factor, or fails, and
// counts render frames.
class Recorder final : public Processor {
 public:
  explicit Recorder(bool fail = false) : fail_(fail) {}
  bool capture(const float* in, float* out) override {
    ++captures;
    if (fail_) return false;
    // Halving is exact in floats and lets a test tell cleaned samples from raw ones.
    for (std::size_t i = 0; i < kFrame; ++i) out[i] = 0.5f * in[i];
    return true;
  }
  bool render(const float* in) override {
    // Stored even when fail_ is set, so the frames handed over can be seen in either case.
    rendered.insert(rendered.end(), in, in + kFrame);
    return !fail_;
  }
  int captures = 0;
  std::vector<float> rendered;

 private:
  bool fail_;
};

TEST(CancellerCapture, FramingTable) {
  // Each row is a sequence of calls (samples, rate) and the lengths returned.
  struct Call {
    std::size_t n;
    std::uint32_t rate;
    std::size_t out;
  };
  struct Row {
    const char* name;
    std::vector<Call> calls;
  } rows[] = {
      {"below one frame, then the rest", {{159, 16000, 0}, {1, 16000, 160}, {100, 16000, 0}}},
      {"several frames and a remainder", {{500, 16000, 480}, {140, 16000, 160}}},
      // 478 samples give 159: the 160th output sample needs input 478 and 479.
      {"48 kHz", {{478, 48000, 0}, {3, 48000, 160}, {960, 48000, 320}}},
      {"the framing buffer carries across a rate change", {{470, 48000, 0}, {160, 16000, 160}}},
      {"rate 0 is dropped", {{100, 16000, 0}, {1000, 0, 0}, {60, 16000, 160}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto rec = std::make_unique<Recorder>();
    Recorder* p = rec.get();
    SharedCanceller shared(std::move(rec));
    // Meets the precondition of capture(). Declared after shared, so the mutex is released before
    // it is destroyed.
    std::lock_guard lock(shared.mutex);
    std::size_t total = 0;
    for (const Call& c : row.calls) {
      std::vector<float> in = ramp(c.n);
      Blocks b = shared.canceller.capture(in, c.rate);
      EXPECT_EQ(b.cleaned.size(), c.out);
      ASSERT_EQ(b.raw.size(), b.cleaned.size());
      for (std::size_t i = 0; i < b.raw.size(); ++i) ASSERT_EQ(b.cleaned[i], 0.5f * b.raw[i]);
      total += c.out;
    }
    // One processor call per returned frame; samples still waiting in the buffer have caused none.
    EXPECT_EQ(static_cast<std::size_t>(p->captures) * kFrame, total);
  }
}

TEST(CancellerCapture, EqualLengthsInMultiplesOfAFrameWithTheRealProcessor) {
  SharedCanceller shared;
  std::lock_guard lock(shared.mutex);
  std::vector<float> in = ramp(5000);
  std::size_t sizes[] = {1, 33, 480, 441, 1024, 7, 160};
  std::uint32_t rates[] = {48000, 44100, 16000};
  for (int i = 0; i < 40; ++i) {
    std::size_t n = sizes[i % 7];
    // The rate changes after seven calls, so the first 21 calls pair each size with each rate,
    // while partial frames carry over between them.
    Blocks b = shared.canceller.capture(std::span(in).first(n), rates[(i / 7) % 3]);
    ASSERT_EQ(b.cleaned.size(), b.raw.size());
    ASSERT_EQ(b.raw.size() % kFrame, 0u);
    for (float v : b.cleaned) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(CancellerCapture, AFailedFramePassesUnprocessed) {
  SharedCanceller shared(std::make_unique<Recorder>(/*fail=*/true));
  std::lock_guard lock(shared.mutex);
  // Two whole frames at 16 kHz: nothing is resampled or held back, so the output can equal the
  // input.
  std::vector<float> in = ramp(320);
  Blocks b = shared.canceller.capture(in, 16000);
  EXPECT_EQ(b.cleaned, in);
  EXPECT_EQ(b.raw, in);
  SharedCanceller none(nullptr);  // a processor that could not be created
  Blocks c = none.canceller.capture(in, 16000);
  EXPECT_EQ(c.cleaned, in);
}

TEST(CancellerRender, OnlyTriesTheLockAndFramesItsInput) {
  auto rec = std::make_unique<Recorder>();
  Recorder* p = rec.get();
  SharedCanceller shared(std::move(rec));
  std::vector<float> in = ramp(477);  // 159 samples at 16 kHz
  {
    // Held until the end of the block, so a render that waited for the mutex would hang the join
    // below.
    std::lock_guard held(shared.mutex);  // the capture side is running
    // Needs a thread of its own, since calling try_lock on a std::mutex the same thread already
    // holds is undefined.
    std::thread t([&] { Canceller::render(shared, in, 48000); });
    t.join();  // returned without waiting
    EXPECT_TRUE(p->rendered.empty());
  }
  // Had the block refused above been buffered, this one would complete a frame: 159 + 159 = 318
  // samples. As it is, the next call does that and leaves 158 waiting.
  Canceller::render(shared, in, 48000);  // no whole frame yet
  EXPECT_TRUE(p->rendered.empty());
  Canceller::render(shared, in, 48000);
  EXPECT_EQ(p->rendered.size(), 160u);
  Canceller::render(shared, in, 0);  // dropped
  EXPECT_EQ(p->rendered.size(), 160u);
}

TEST(EchoReference, IdleWhileTheMicrophoneIsClosed) {
  auto rec = std::make_unique<Recorder>();
  Recorder* p = rec.get();
  auto shared = std::make_shared<SharedCanceller>(std::move(rec));
  auto open = std::make_shared<std::atomic<bool>>(false);
  ReferenceCallback ref = make_reference(open, shared);
  std::vector<float> in = ramp(320);
  ref(in, 16000);
  EXPECT_TRUE(p->rendered.empty());
  open->store(true);
  ref(in, 16000);
  // Just the second block, as two frames. If the first had been buffered while the flag was false,
  // 640 samples would be here.
  EXPECT_EQ(p->rendered, in);
}

}  // namespace
}  // namespace kelvo::echo
