// gpu_engine_brenlow2_test.cpp: the engine over a generated Brenlow 2
// checkpoint (3 layers, the tiny tokenizer): what the load reports, and a
// prompt fed at once, in pieces and as forced steps leaving the same row,
// from which greedy steps continue alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/metal/loading.h"
#include "engine/models/testing/brenlow2_folder.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo {
namespace {

// A loaded engine over a freshly written folder, shared by both tests. The order of members
// matters: they are destroyed in reverse, so the engine goes first, while the progress vector and
// the folder it was loaded from still exist. The progress callback captures this, so the object
// has to stay where it was built.
struct Loaded {
  fixtures::TempDir dir;
  std::vector<float> progress;
  std::unique_ptr<Engine> engine;
  Loaded() {
    fixtures::Brenlow2Spec shape;  // eos 2
    shape.unpadded_vocab = 300;
    fixtures::write_brenlow2_folder(dir.path(), shape);
    LoadOptions o;
    o.model_dir = dir.path();
    o.kernels = KELVO_BIN_DIR "/kelvo.metallib";
    o.context = 512;
    o.max_sequences = 3;
    o.progress = [this](float f) { progress.push_back(f); };
    engine = load_metal_engine(o);
  }
};

TEST(GpuEngineBrenlow2, ReportsTheLoopedModelAndItsFit) {
  Loaded l;
  const ModelInfo& m = l.engine->model();
  EXPECT_EQ(m.arch, "brenlow2");
  EXPECT_EQ(m.display_name, "brenlow2_loop");  // no model id
  EXPECT_EQ(m.vocab_size, 300);                // the unpadded vocabulary
  EXPECT_EQ(m.hidden_size, 2304);
  EXPECT_EQ(m.layers, 3);
  EXPECT_EQ(m.context_max, 512);
  EXPECT_EQ(m.max_sequences, 3);
  EXPECT_GT(m.weight_bytes, 0);
  EXPECT_GT(m.state_bytes, 0);
  // The configuration's end id with the tokenizer's two, ascending.
  EXPECT_EQ(m.end_tokens, (std::vector<std::int32_t>{2, fixtures::TinyTokenizer::kEndOfText,
                                                     fixtures::TinyTokenizer::kImEnd}));
  EXPECT_EQ(l.engine->feed_rows(), 1024);
  // The load reports 0 first and 1 last, so two values are the least possible; in between each
  // value must be strictly larger than the one before, which also rules out repeats.
  ASSERT_GE(l.progress.size(), 2u);
  EXPECT_EQ(l.progress.front(), 0.0f);
  EXPECT_EQ(l.progress.back(), 1.0f);
  for (std::size_t i = 1; i < l.progress.size(); ++i) EXPECT_GT(l.progress[i], l.progress[i - 1]);
  EXPECT_EQ(l.engine->stats().expert_cache_size, 0u);
}

TEST(GpuEngineBrenlow2, OneFeedPiecesAndForcedStepsLeaveTheSameRow) {
  Loaded l;
  Engine& e = *l.engine;
  std::vector<std::int32_t> prompt;
  // Twelve distinct ids below the vocabulary's 300: 3, 44, 85 and so on up to 290, then wrapping
  // to 31, 72, 113 and 154.
  for (int i = 0; i < 12; ++i) prompt.push_back((i * 41 + 3) % 300);
  Sampling greedy;
  greedy.temperature = 0;
  std::vector<std::vector<float>> rows;
  std::vector<std::int32_t> next;
  for (const int way : {0, 1, 2}) {  // one feed, pieces of 5, forced steps
    const std::int32_t id = e.create();
    ASSERT_GE(id, 0);
    if (way == 0) {
      ASSERT_TRUE(e.feed(id, prompt));
    } else if (way == 1) {
      // Twelve tokens in steps of 5 give pieces of 5, 5 and 2; the min keeps the last piece inside
      // the prompt.
      for (std::size_t i = 0; i < prompt.size(); i += 5) {
        const std::size_t n = std::min<std::size_t>(5, prompt.size() - i);
        ASSERT_TRUE(e.feed(id, std::vector<std::int32_t>(prompt.begin() + static_cast<std::ptrdiff_t>(i),
                                                          prompt.begin() + static_cast<std::ptrdiff_t>(i + n))));
      }
    } else {
      // A step needs a logits row to start from, so the first token is fed and the other eleven
      // are forced one by one. Each forced step must return exactly the token it was given.
      ASSERT_TRUE(e.feed(id, {prompt[0]}));
      for (std::size_t i = 1; i < prompt.size(); ++i) {
        Sampling p = greedy;
        p.forced = prompt[i];
        ASSERT_EQ(e.step({{id, p, 0}}).at(0).token, prompt[i]);
      }
    }
    EXPECT_EQ(e.length(id), 12);
    std::vector<float> row;
    // The row is copied before the greedy step below, which moves the sequence on by a token.
    for (std::int32_t t = 0; t < 300; ++t) row.push_back(e.logit(id, t));
    rows.push_back(row);
    next.push_back(e.step({{id, greedy, 0}}).at(0).token);
    e.release(id);
  }
  // Exact float equality, with no tolerance: the way a prompt is split into passes must not change
  // a single logit.
  EXPECT_EQ(rows[1], rows[0]);
  EXPECT_EQ(rows[2], rows[0]);
  EXPECT_EQ(next[1], next[0]);
  EXPECT_EQ(next[2], next[0]);
  EXPECT_GT(e.stats().passes, 0u);
}

}  // namespace
}  // namespace kelvo
