/*
 * Checks the helpers that RecordingEngine inherits from Engine, not a real model. A test sets
 * canned logits, a placeholder tokenizer or a number of successful calls on that fake, calls a
 * helper, then compares the returned value and the recorded calls with what it expects. Text and
 * picture feeds share one log string, so their relative order is checked too, while step requests
 * are kept as structs. The last test instead pins the default values of the option structs.
 */
#include "engine/base/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/tokenizer.h"

namespace kelvo {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// All three ids lie below the fake vocabulary size of 1000 and well away from the small numbers
// the tests use as text, so a placeholder that leaks into a text feed is easy to spot in the log.
constexpr std::int32_t kStart = 900, kPad = 901, kEnd = 902;

// Knows only the three picture placeholder pieces (or none of them).
class PlaceholderTokenizer : public Tokenizer {
 public:
  // When false, piece_to_id answers -1 for the three pieces as well, so the same ids 900, 901 and
  // 902 in a prompt have to pass as ordinary text.
  bool has_placeholders = true;

  std::vector<std::int32_t> encode(std::string_view, bool) const override { return {}; }
  std::string decode(const std::vector<std::int32_t>&) const override { return {}; }
  std::string token_bytes(std::int32_t) const override { return {}; }
  std::int32_t piece_to_id(std::string_view piece) const override {
    if (!has_placeholders) return -1;
    if (piece == "<|vision_start|>") return kStart;
    if (piece == "<|image_pad|>") return kPad;
    if (piece == "<|vision_end|>") return kEnd;
    return -1;
  }
  std::int32_t single_token(std::string_view) const override { return -1; }
  std::int32_t vocab_size() const override { return 1000; }
  bool is_control(std::int32_t) const override { return false; }
};

// Records what the helpers ask of the slots. `logits` answers `logit`;
// `feeds_ok` and `images_ok` count the calls that succeed before one is
// "interrupted".
class RecordingEngine : public Engine {
 public:
  using Engine::feed;
  using Engine::step_speculative;

  // A token missing from the map reads as negative infinity, so an empty map acts like a row with
  // no usable logits.
  std::map<std::int32_t, float> logits;
  // Counted down once per call, so 1 lets the first feed succeed and fails the second. The large
  // default keeps tests that don't set it from running out.
  int feeds_ok = 1000;
  int images_ok = 1000;
  // Entries are joined by "|" with none at the ends, and an untouched log stays empty, which is
  // how a test shows that nothing was fed.
  std::string log;  // "feed 1 2|image 7|..."
  // Holds the requests of the latest step call only, because each call overwrites it.
  std::vector<StepRequest> stepped;
  PlaceholderTokenizer tok;

  const ModelInfo& model() const override { return model_; }
  const DeviceInfo& device() const override { return device_; }
  const Tokenizer& tokenizer() const override { return tok; }
  // The fixed answers from here to store_prefix touch neither the log nor the counters, so calls
  // to them leave no trace in a test.
  std::int32_t create() override { return 0; }
  std::int32_t fork(std::int32_t) override { return -1; }
  void release(std::int32_t) override {}
  std::int32_t length(std::int32_t) const override { return 0; }
  bool tokens(std::int32_t, std::vector<std::int32_t>&) const override { return false; }
  std::int32_t free_sequences() const override { return 0; }
  bool checkpoint(std::int32_t) override { return false; }
  bool truncate(std::int32_t, std::int32_t) override { return false; }
  bool keep_checkpoint(std::int32_t) override { return false; }
  std::vector<std::int32_t> checkpoints(std::int32_t) const override { return {}; }
  std::int32_t truncate_nearest(std::int32_t, std::int32_t) override { return -1; }
  bool drop_checkpoint(std::int32_t, std::int32_t) override { return false; }
  void retain(std::int32_t) override {}
  std::pair<std::int32_t, std::int32_t> resume(const std::vector<std::int32_t>&) override { return {-1, 0}; }
  std::int32_t retained() const override { return 0; }
  void forget_retained() override {}
  bool set_checkpoint_budget(std::uint64_t) override { return true; }
  bool open_prefix_store(const std::string&, std::uint64_t, const std::uint8_t*) override { return false; }
  bool store_prefix(std::int32_t) override { return false; }
  // Writes one log entry per Feed but uses up one feeds_ok per call, however many feeds it
  // carries. The sequence is not logged, so the tests can't tell from the log which slot was fed.
  bool feed(const std::vector<Feed>& feeds) override {
    for (const Feed& f : feeds) {
      if (!log.empty()) log += "|";
      log += "feed";
      for (std::int32_t t : f.tokens) log.append(" ").append(std::to_string(t));
    }
    // The entry is already logged at this point, so an interrupted call still shows up as the last
    // one in the log.
    return feeds_ok-- > 0;
  }
  bool has_vision() const override { return true; }
  std::int32_t encode_image(const RgbImage&, const ImageOptions&) override { return 0; }
  bool image_info(std::int32_t, ImageInfo&) const override { return false; }
  bool image_features(std::int32_t, std::vector<float>&) const override { return false; }
  void release_image(std::int32_t) override {}
  // Shares the log with feed but has its own counter, so a test can fail a picture while text
  // still succeeds.
  bool feed_image(std::int32_t, std::int32_t id) override {
    if (!log.empty()) log += "|";
    log += "image " + std::to_string(id);
    return images_ok-- > 0;
  }
  std::int32_t feed_rows() const override { return 512; }
  std::vector<TokenEvent> step(const std::vector<StepRequest>& requests) override {
    stepped = requests;
    std::vector<TokenEvent> out;
    // One event per request, in request order and with the request's own sequence. The remaining
    // values are fixed filler.
    for (const StepRequest& r : requests) out.push_back(TokenEvent{r.seq, 42, 0, 0, 0, 0, 16});
    return out;
  }
  bool can_speculate(std::int32_t) const override { return false; }
  std::int32_t fork_speculative(std::int32_t) override { return -1; }
  std::vector<std::vector<TokenEvent>> step_speculative(const std::vector<StepRequest>&) override { return {}; }
  bool unstep(std::int32_t, std::int32_t) override { return false; }
  void end_speculation(std::int32_t) override {}
  float logit(std::int32_t, std::int32_t token) const override {
    auto it = logits.find(token);
    return it == logits.end() ? -kInf : it->second;
  }
  std::vector<TokenCandidate> candidates(std::int32_t, std::int32_t) const override { return {}; }
  bool hidden_state(std::int32_t, std::vector<float>&) const override { return false; }
  bool tap_state(std::int32_t, std::int32_t, std::vector<float>&) const override { return false; }
  void interrupt() override {}
  void clear_interrupt() override {}
  EngineStats stats() const override { return {}; }
  void reseed(std::uint64_t) override {}

 private:
  ModelInfo model_;
  DeviceInfo device_;
};

// The same computation in long double, for rows of finite logits.
std::vector<double> reference_logprobs(const std::vector<float>& logits) {
  // Subtracting the maximum first makes the largest term exp(0) = 1, so the sum can't overflow.
  // For 1000 and 999 the sum is 1 + 0.3679, its log is 0.3133, and the results are -0.3133 and
  // -1.3133. A single negative infinity among finite values adds 0 to the sum and comes out as
  // negative infinity.
  long double m = -INFINITY, sum = 0;
  for (float v : logits) m = std::max<long double>(m, v);
  for (float v : logits) sum += std::exp(static_cast<long double>(v) - m);
  std::vector<double> out;
  for (float v : logits) out.push_back(static_cast<double>(v - m - std::log(sum)));
  return out;
}

TEST(Engine, LabelLogprobsRenormaliseOverTheLabels) {
  struct Case {
    const char* name;
    std::map<std::int32_t, float> logits;
    std::vector<std::int32_t> labels;
    double tolerance;
  };
  const Case cases[] = {
      {"three distinct", {{1, 2.5f}, {2, -1.0f}, {3, 0.25f}}, {1, 2, 3}, 1e-6},
      {"order follows the labels", {{1, 2.5f}, {2, -1.0f}, {3, 0.25f}}, {3, 1, 2}, 1e-6},
      {"one label out of the row", {{1, 3.0f}, {2, 1.0f}}, {1, 2, 77}, 1e-6},
      // The normaliser is added in 32 bits: near 1000 a float step is 6.1e-5.
      {"large logits do not overflow", {{1, 1000.0f}, {2, 999.0f}}, {1, 2}, 1.3e-4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEngine e;
    e.logits = c.logits;
    std::vector<float> raw;
    // Read through logit rather than the map, so that label 77, which has no entry, enters the
    // reference as negative infinity too.
    for (std::int32_t id : c.labels) raw.push_back(e.logit(0, id));
    const std::vector<float> got = e.label_logprobs(0, c.labels);
    const std::vector<double> want = reference_logprobs(raw);
    ASSERT_EQ(got.size(), c.labels.size());
    double mass = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Infinities need an exact comparison: the difference of two equal infinities is NaN, which
      // is within no tolerance.
      if (std::isinf(want[i])) {
        EXPECT_EQ(got[i], want[i]) << "label " << i;
      } else {
        EXPECT_NEAR(got[i], want[i], c.tolerance) << "label " << i;
      }
      // A label at negative infinity adds exp(-inf) = 0, so the total must still be 1 over the
      // labels that remain.
      mass += std::exp(static_cast<double>(got[i]));
    }
    EXPECT_NEAR(mass, 1.0, 2 * c.tolerance);
  }
}

TEST(Engine, LabelLogprobsExactValues) {
  RecordingEngine e;
  e.logits = {{1, 4.75f}, {2, 4.75f}, {3, 0.5f}};
  EXPECT_TRUE(e.label_logprobs(0, {}).empty());

  // A lone label holds all the probability whatever its logit, here 0.5, so the result is log 1 =
  // 0.
  const std::vector<float> one = e.label_logprobs(0, {3});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], 0.0f);  // exactly, not nearly

  const float half = static_cast<float>(std::log(0.5));
  // The first list has two labels with equal logits, the second names one label twice. A repeated
  // label counts once per mention, so both lists split the mass in halves.
  for (const std::vector<std::int32_t>& labels : {std::vector<std::int32_t>{1, 2}, {3, 3}}) {
    const std::vector<float> two = e.label_logprobs(0, labels);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_FLOAT_EQ(two[0], half);
    EXPECT_FLOAT_EQ(two[1], half);
  }

  // Every logit negative infinity (an unknown sequence): NaN for each label.
  const std::vector<float> unknown = e.label_logprobs(0, {50, 51, 52});
  ASSERT_EQ(unknown.size(), 3u);
  // NaN compares unequal even to itself, so an equality check could not pass here.
  for (float v : unknown) EXPECT_TRUE(std::isnan(v));
}

TEST(Engine, FeedWithImagesPutsPicturesInPlaceOfPlaceholders) {
  // The full placeholder is these three tokens in this order. One picture replaces all three, and
  // none of them appears in the log as text.
  const std::vector<std::int32_t> run = {kStart, kPad, kEnd};
  auto join = [](std::initializer_list<std::vector<std::int32_t>> parts) {
    std::vector<std::int32_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::int32_t> tokens;
    std::vector<std::int32_t> images;
    bool placeholders_known;
    int feeds_ok, images_ok;
    bool result;
    // When set, the call must throw a runtime_error with exactly this text, and result is not
    // looked at.
    const char* error;  // null: no error
    const char* log;
  };
  // In "two runs with text around" the tokens are 1, 900 901 902, 2 3, 900 901 902, 4, which give
  // three text feeds with the pictures between them in list order. Empty stretches, as between
  // adjacent runs, give no feed. In "interrupted tail" the one allowed feed goes to token 1, so
  // the feed of token 2 is logged but fails and the result is false.
  const Case cases[] = {
      {"plain prompt", {1, 2}, {}, true, 9, 9, true, nullptr, "feed 1 2"},
      {"picture without placeholder", {1, 2}, {7}, true, 9, 9, false,
       "feed_with_images: more pictures than placeholders in the prompt", ""},
      {"run at the start", join({run, {5}}), {7}, true, 9, 9, true, nullptr, "image 7|feed 5"},
      {"run at the end", join({{5}, run}), {7}, true, 9, 9, true, nullptr, "feed 5|image 7"},
      {"two runs with text around", join({{1}, run, {2, 3}, run, {4}}), {7, 8}, true, 9, 9, true, nullptr,
       "feed 1|image 7|feed 2 3|image 8|feed 4"},
      {"adjacent runs", join({run, run}), {7, 8}, true, 9, 9, true, nullptr, "image 7|image 8"},
      {"placeholder without picture", join({{1}, run}), {}, true, 9, 9, false,
       "feed_with_images: more picture placeholders than pictures", ""},
      {"second placeholder without picture", join({{1}, run, {2}, run}), {7}, true, 9, 9, false,
       "feed_with_images: more picture placeholders than pictures", "feed 1|image 7"},
      {"broken run is plain text", {kStart, kPad, 3, kEnd}, {}, true, 9, 9, true, nullptr,
       "feed 900 901 3 902"},
      {"unknown placeholder pieces", join({{1}, run}), {}, false, 9, 9, true, nullptr, "feed 1 900 901 902"},
      {"unknown pieces and a picture", run, {7}, false, 9, 9, false,
       "feed_with_images: more pictures than placeholders in the prompt", ""},
      {"empty prompt", {}, {}, true, 9, 9, true, nullptr, ""},
      {"interrupted text feed", join({{1}, run, {2}}), {7}, true, 0, 9, false, nullptr, "feed 1"},
      {"interrupted picture feed", join({{1}, run, {2}}), {7}, true, 9, 0, false, nullptr, "feed 1|image 7"},
      {"interrupted tail", join({{1}, run, {2}}), {7}, true, 1, 9, false, nullptr, "feed 1|image 7|feed 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEngine e;
    e.tok.has_placeholders = c.placeholders_known;
    e.feeds_ok = c.feeds_ok;
    e.images_ok = c.images_ok;
    if (c.error != nullptr) {
      try {
        e.feed_with_images(3, c.tokens, c.images);
        // Reached only if the call returns normally, so a missing exception fails the test instead
        // of passing unnoticed.
        ADD_FAILURE() << "expected an error";
      } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), c.error);
      }
    } else {
      EXPECT_EQ(e.feed_with_images(3, c.tokens, c.images), c.result);
    }
    // Checked after a throw as well, which pins how far the work got: with a second placeholder
    // but one picture, token 1 and picture 7 are already fed, while token 2 is not.
    EXPECT_EQ(e.log, c.log);
  }
}

TEST(Engine, BaseSlotsFallBackToOnePlainStep) {
  RecordingEngine e;
  Sampling s;
  s.temperature = 0;
  s.forced = 11;
  s.allowed = std::make_shared<const std::vector<std::int32_t>>(std::vector<std::int32_t>{11, 12});

  // Three draft tokens are offered, yet one event comes back and one request is recorded: the
  // fallback takes a plain step and the drafts don't reach it.
  const std::vector<TokenEvent> drafted = e.step_draft(4, s, {1, 2, 3});
  ASSERT_EQ(drafted.size(), 1u);
  EXPECT_EQ(drafted[0].seq, 4);
  ASSERT_EQ(e.stepped.size(), 1u);
  EXPECT_EQ(e.stepped[0].seq, 4);
  EXPECT_EQ(e.stepped[0].max_tokens, 0);
  EXPECT_EQ(e.stepped[0].sampling.forced, 11);
  // Compares the pointers, so an equal list in a new allocation would fail.
  EXPECT_EQ(e.stepped[0].sampling.allowed, s.allowed);  // shared, not copied

  // Emptied so that the checks below can't pass on the request left by step_draft.
  e.stepped.clear();
  // This is the inherited overload for a single sequence. The fake's own override takes a list of
  // requests and returns nothing, so the one event shows that the call went through step.
  EXPECT_EQ(e.step_speculative(5, s).size(), 1u);
  ASSERT_EQ(e.stepped.size(), 1u);
  EXPECT_EQ(e.stepped[0].seq, 5);
  EXPECT_EQ(e.stepped[0].max_tokens, 0);

  EXPECT_EQ(e.vision_memory(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  // The inherited overload for one sequence; the log entry shows that it ends in the overridden
  // feed that takes a list.
  EXPECT_TRUE(e.feed(2, {8, 9}));
  EXPECT_EQ(e.log, "feed 8 9");
  EXPECT_TRUE(tree_drafts());
}

TEST(Engine, DefaultSamplingAndLoadOptions) {
  const Sampling s;
  // The f suffix matters: a float 0.7 widened to double is not equal to the double 0.7, so the
  // exact comparison would fail without it.
  EXPECT_EQ(s.temperature, 0.7f);
  EXPECT_EQ(s.top_k, 20);
  EXPECT_EQ(s.top_p, 0.8f);
  EXPECT_EQ(s.min_p, 0.0f);
  EXPECT_EQ(s.presence_penalty, 0.0f);
  EXPECT_EQ(s.seed, 0u);
  EXPECT_EQ(s.forced, -1);
  EXPECT_EQ(s.allowed, nullptr);
  EXPECT_EQ(s.grammar, nullptr);
  EXPECT_TRUE(s.trigger.empty());

  // Default-constructed on purpose, so changing a default in the header fails here until the
  // expected value is changed with it.
  const LoadOptions o;
  EXPECT_EQ(o.backend, "auto");
  EXPECT_EQ(o.max_sequences, 12);
  EXPECT_EQ(o.context, 8192);
  EXPECT_EQ(o.min_context, 2048);
  EXPECT_EQ(o.min_sequences, 4);
  EXPECT_EQ(o.draft_sequences, 6);
  EXPECT_FALSE(o.hidden_states);
  EXPECT_TRUE(DeviceInfo{}.unified_memory);
}

}  // namespace
}  // namespace kelvo
