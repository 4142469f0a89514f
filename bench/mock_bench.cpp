// mock_bench: host time of one mock engine step over 12 sequences with long
// prompts, pacing off: the mock stands in for the device in CI runs, so its
// own cost must stay far below the simulated step times it is given (6 ms
// per step when serving).
//
// Each of the 12 sequences holds a chat prompt of about 6,000 tokens ending
// in the assistant opener; the default reply script, repeating, keeps writing.
// Figures are the best of several runs of many steps, per step call (all 12
// sequences) and per token:
//   greedy        temperature 0
//   sampled       the default Sampling (temperature 0.7, top-k 20, top-p 0.8)
//   speculative   step_speculative with 4 tokens per call
//
//   bench_mock [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/base/engine.h"
#include "engine/base/tokenizer.h"
#include "engine/mock/mock_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvo::Engine;
using kelvo::Sampling;
using kelvo::StepRequest;

constexpr int kSequences = 12;
constexpr int kStepsPerRun = 400;

std::vector<std::int32_t> long_prompt(const Engine& e, int variant) {
  std::string user;
  const char* words[] = {"the answer to this question ", "depends on what matters most ",
                         "for the user and the model ", "write a short reply every time "};
  for (int i = 0; user.size() < 24000; ++i) user += words[(i + variant) % 4];
  return e.tokenizer().encode("<|im_start|>system\nYou are a test.<|im_end|>\n<|im_start|>user\n" + user +
                                  "<|im_end|>\n<|im_start|>assistant\n",
                              true);
}

struct Setup {
  std::unique_ptr<Engine> engine;
  std::vector<std::int32_t> seqs;
  std::int32_t prompt_length = 0;
};

Setup make_setup(const char* options) {
  Setup s;
  s.engine = kelvo::make_mock_engine(options, nullptr);
  std::vector<Engine::Feed> feeds;
  for (int i = 0; i < kSequences; ++i) {
    s.seqs.push_back(s.engine->create());
    feeds.push_back({s.seqs.back(), long_prompt(*s.engine, i)});
  }
  s.prompt_length = static_cast<std::int32_t>(feeds[0].tokens.size());
  if (!s.engine->feed(feeds)) std::abort();
  return s;
}

// Best nanoseconds per call of `body` over `runs` runs; the sequences are cut
// back to their prompts before each run so every run sees the same lengths.
template <class F>
double best_ns(Setup& s, int runs, F body) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    for (std::int32_t q : s.seqs) {
      std::vector<std::int32_t> t;
      s.engine->tokens(q, t);
      s.engine->truncate(q, std::min<std::int32_t>(static_cast<std::int32_t>(t.size()), s.prompt_length + 24));
    }
    const auto t0 = Clock::now();
    int calls = 0;
    for (int i = 0; i < kStepsPerRun; ++i) calls += body();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    best = std::min(best, ns / calls);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  Setup plain = make_setup(R"({"reply": "This is the mock engine's reply.", "repeat": true})");
  std::vector<StepRequest> greedy, sampled;
  for (std::int32_t q : plain.seqs) {
    Sampling g;
    g.temperature = 0;
    greedy.push_back({q, g, 0});
    sampled.push_back({q, Sampling{}, 0});
  }
  std::printf("mock step, %d sequences, prompts of %d tokens, pacing off\n", kSequences,
              plain.prompt_length);
  const double g_ns = best_ns(plain, runs, [&] { return plain.engine->step(greedy).empty() ? 0 : 1; });
  std::printf("  greedy        %9.1f us per step  %7.2f us per token\n", g_ns / 1000, g_ns / 1000 / kSequences);
  const double s_ns = best_ns(plain, runs, [&] { return plain.engine->step(sampled).empty() ? 0 : 1; });
  std::printf("  sampled       %9.1f us per step  %7.2f us per token\n", s_ns / 1000, s_ns / 1000 / kSequences);

  Setup drafting = make_setup(R"({"reply": "This is the mock engine's reply.", "repeat": true, "speculate": 4})");
  std::vector<StepRequest> drafting_requests;
  for (std::int32_t q : drafting.seqs) {
    Sampling g;
    g.temperature = 0;
    drafting_requests.push_back({q, g, 0});
  }
  const double p_ns = best_ns(drafting, runs, [&] {
    const auto lists = drafting.engine->step_speculative(drafting_requests);
    for (std::int32_t q : drafting.seqs) drafting.engine->unstep(q, 2);  // as if half the drafts failed
    return lists.empty() ? 0 : 1;
  });
  std::printf("  speculative   %9.1f us per call  %7.2f us per token (4 per call)\n", p_ns / 1000,
              p_ns / 1000 / (kSequences * 4));
  return 0;
}
