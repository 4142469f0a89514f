// decide.cpp: naming the options, the rollout grid and its scores, and the
// recommendation written from the notes.
#include "engine/reason/decide.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/base/tokenizer.h"
#include "engine/reason/chat_templates.h"
#include "engine/reason/reasoner.h"

namespace kelvo::reason {
namespace {

// Ties go to good first and then to bad over mixed: probabilities 0.4, 0.2, 0.4 for good, mixed,
// bad read "good", and 0.2, 0.4, 0.4 read "bad". A rollout that never ran has three zeros and
// would also read "good", so callers must rule that out first, as `decide` does.
const char* label_of(const Rollout& r) {
  if (r.good >= r.bad && r.good >= r.mixed) return "good";
  return r.bad >= r.mixed ? "bad" : "mixed";
}

// Per situation: 1/n, or the caller's weights when there is one per
// situation and their positive finite part sums above 0. A weight that is
// negative or not a finite number counts as 0.
std::vector<double> situation_weights(const std::vector<double>& given, std::size_t n) {
  // Equal weights are the fallback for each rejected input below. For n = 3, weights {-1, 1, 3}
  // count as 0, 1, 3 with sum 4 and give 0, 0.25, 0.75.
  std::vector<double> w(n, 1.0 / double(n));
  if (given.empty() || given.size() != n) return w;
  // The finite test has to come first, because std::max(NaN, 0.0) returns the NaN, which would
  // then spoil the sum.
  const auto usable = [](double v) { return std::isfinite(v) ? std::max(v, 0.0) : 0.0; };
  double sum = 0;
  for (double v : given) sum += usable(v);
  // Large finite weights can still add up to infinity, and dividing by that would turn them all
  // into 0.
  if (!(sum > 0) || !std::isfinite(sum)) return w;
  for (std::size_t s = 0; s < n; ++s) w[s] = usable(given[s]) / sum;
  return w;
}

}  // namespace

// The position here is the `scenario` index in the grid. The texts are set into the middle of
// sentences, after "when " in the notes, so they are lower-case clauses without a full stop.
const std::vector<std::string> kScenarios = {
    "things go about as I expect",
    "the main risk of this choice comes true",
    "something I did not plan for changes the situation",
};

std::vector<std::string> Reasoner::options(const std::vector<ChatMessage>& conversation, int max_options,
                                           int max_tokens) {
  check_conversation(conversation, "options");
  // Out-of-range requests are moved to the nearest bound, not refused: 0 asks for 2 lines, 12 for
  // 8.
  const int n = std::clamp(max_options, 2, 8);
  const Tokenizer& tok = engine.tokenizer();
  Releaser held(engine);
  const std::int32_t s = engine.create();
  if (s == -1) throw std::runtime_error("options: the engine has no free sequence");
  held.ids.push_back(s);
  const std::string ask =
      "Do not answer this yet. Name the courses of action I am choosing between, one per line, each "
      "line starting with 'Option:' and saying in a few words what I would do. Between 2 and " +
      std::to_string(n) + " lines.";
  if (!engine.feed(s, prompt_with(tok, conversation, ask))) return {};
  std::vector<Piece> pieces(1);
  pieces[0].sequence = s;
  pieces[0].max_tokens = max_tokens;
  if (!write_pieces(engine, pieces, with_bans(RolloutOptions{}.sampling, tok, false))) return {};
  std::vector<std::string> out;
  // Repeats are dropped by exact text after the lines were picked out with n, so the result can be
  // shorter than n, even a single option. First appearances keep their order.
  for (std::string& line : tagged_lines(pieces[0].text, "Option:", n))
    if (std::find(out.begin(), out.end(), line) == out.end()) out.push_back(std::move(line));
  return out;
}

Rollouts Reasoner::rollout(const std::vector<ChatMessage>& conversation, const RolloutOptions& o) {
  check_conversation(conversation, "rollout");
  if (o.options.size() < 2) throw std::invalid_argument("rollout: two or more options are needed");
  const CallMeter meter(engine);
  const Tokenizer& tok = engine.tokenizer();
  const Sampling sampling = with_bans(o.sampling, tok, false);
  const std::vector<std::string>& situations = o.scenarios.empty() ? kScenarios : o.scenarios;
  const std::size_t n_opt = o.options.size(), n_sit = situations.size();
  // The order of the words here fixes the meaning of p[0], p[1] and p[2] where the outcomes are
  // read.
  const std::vector<std::vector<std::int32_t>> forms = label_forms(tok, {"good", "mixed", "bad"});

  Rollouts out;
  std::vector<std::vector<std::int32_t>> prompts;
  // Rollouts and prompts are filled in step, so one index serves both: with 3 situations, option 1
  // under situation 2 is element 5.
  for (std::size_t i = 0; i < n_opt; ++i)
    for (std::size_t s = 0; s < n_sit; ++s) {
      Rollout r;
      r.option = static_cast<int>(i);
      r.scenario = static_cast<int>(s);
      out.rollouts.push_back(std::move(r));
      prompts.push_back(prompt_with(tok, conversation,
                                    "Suppose I choose this: " + o.options[i] +
                                        "\nAnd suppose this happens: " + situations[s] +
                                        "\nIn two or three sentences, say what follows and how it "
                                        "turns out for me. Commit to one concrete outcome; do not "
                                        "hedge."));
    }
  const std::vector<double> weights = situation_weights(o.weights, n_sit);

  Fan fan(engine);
  if (fan.read(prompts, -1)) {
    std::size_t played = 0;
    while (played < prompts.size()) {
      const std::size_t remaining = prompts.size() - played;
      const std::size_t free = static_cast<std::size_t>(std::max(engine.free_sequences(), 0));
      // The Fan's base holds a sequence too, and the last batch may take it over, so that batch
      // can be one larger than the free count. With 2 free and 6 prompts the batches are 2, 2 and
      // 2; with 1 free they are 1, 1, 1, 1 and 2.
      const std::size_t room = free + (fan.base != -1 ? 1 : 0);
      const bool final = remaining <= room;
      // At least one prompt is tried even when nothing is free, since an empty batch would never
      // move `played` forward.
      const std::size_t take = final ? remaining : std::max<std::size_t>(free, 1);
      const std::vector<std::vector<std::int32_t>> batch(
          prompts.begin() + std::ptrdiff_t(played), prompts.begin() + std::ptrdiff_t(played + take));
      // Scoped to one pass of the loop, so this batch's sequences are given back before the next
      // pass counts the free ones.
      Releaser seqs(engine);
      if (!fan.open(batch, final, seqs.ids, /*speculative=*/0)) break;
      std::vector<Piece> pieces(seqs.ids.size());
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        pieces[k].sequence = seqs.ids[k];
        pieces[k].max_tokens = o.max_tokens;
      }
      if (!write_pieces(engine, pieces, sampling)) break;
      std::vector<Engine::Feed> questions;
      for (const Piece& p : pieces)
        questions.push_back(
            {p.sequence, tok.encode(ask_turn(tok,
                                             "All things considered, how did that turn out for me? "
                                             "Answer with one word: good, mixed or bad.",
                                             /*close_turn=*/!p.ended),
                                    true)});
      // Texts are stored only after this feed succeeds, so a stop here leaves the whole batch
      // blank in the grid and its tokens uncounted.
      if (!engine.feed(questions)) break;
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        Rollout& r = out.rollouts[played + k];
        r.text = pieces[k].text;
        const std::vector<double> p = label_probs(engine, pieces[k].sequence, forms);
        r.good = p[0];
        r.mixed = p[1];
        r.bad = p[2];
        // Mixed counts half: 0.2 good, 0.4 mixed and 0.4 bad score 0.4.
        r.score = r.good + 0.5 * r.mixed;
        out.tokens += pieces[k].tokens;
      }
      played += pieces.size();
    }
  }

  out.scores.assign(n_opt, 0.0);
  // Scores lie between 0 and 1, so 1 is a neutral start for a minimum. An unplayed element scores
  // 0 and pulls its option's worst down to 0.
  out.worst.assign(n_opt, 1.0);
  for (const Rollout& r : out.rollouts) {
    out.scores[std::size_t(r.option)] += r.score * weights[std::size_t(r.scenario)];
    out.worst[std::size_t(r.option)] = std::min(r.score, out.worst[std::size_t(r.option)]);
  }
  for (std::size_t i = 0; i < n_opt; ++i) {
    if (out.best == -1) {
      out.best = static_cast<int>(i);
      continue;
    }
    const double b = out.scores[std::size_t(out.best)];
    // The tolerance keeps rounding in the weighted sums from deciding a tie. Equally weighted
    // scores 1, 0.25, 0.25 and 0.5, 0.5, 0.5 both total 0.5, and the second option wins because
    // its worst is 0.5 against 0.25. If that ties too, the earlier option stays.
    if (out.scores[i] > b + 1e-12 ||
        (std::fabs(out.scores[i] - b) <= 1e-12 && out.worst[i] > out.worst[std::size_t(out.best)]))
      out.best = static_cast<int>(i);
  }
  // Starting below 0 lets the first situation be chosen even when the options score the same
  // everywhere; equal spreads keep the earlier one.
  double widest = -1;
  for (std::size_t s = 0; s < n_sit; ++s) {
    double hi = 0, lo = 1;
    for (std::size_t i = 0; i < n_opt; ++i) {
      hi = std::max(hi, out.rollouts[i * n_sit + s].score);
      lo = std::min(lo, out.rollouts[i * n_sit + s].score);
    }
    if (hi - lo > widest) {
      widest = hi - lo;
      out.differs = static_cast<int>(s);
    }
  }
  out.engine = meter.stats();
  out.seconds = meter.seconds();
  return out;
}

Decision Reasoner::decide(const std::vector<ChatMessage>& conversation, const DecideOptions& o) {
  check_conversation(conversation, "decide");
  const CallMeter meter(engine);
  Decision out;
  // Each exit goes through here so that the time is filled in on early returns as well.
  const auto done = [&]() {
    out.seconds = meter.seconds();
    return out;
  };
  out.options = o.options.empty() ? options(conversation, o.max_options, 120) : o.options;
  // `rollout` throws on fewer than two options, so this case ends here with `chosen` still -1.
  if (out.options.size() < 2) return done();

  RolloutOptions ro;
  ro.options = out.options;
  ro.scenarios = o.scenarios;
  ro.weights = o.weights;
  ro.max_tokens = o.rollout_tokens;
  ro.sampling = o.sampling;
  out.rollouts = rollout(conversation, ro);
  // Set before the checks below, so a caller can get a chosen option together with an empty
  // answer.
  out.chosen = out.rollouts.best;
  out.tokens = out.rollouts.tokens;

  // The grid is whole from the start, so its size says nothing about what
  // ran: the answer is written only when every outcome was read.
  const std::vector<std::string>& situations = o.scenarios.empty() ? kScenarios : o.scenarios;
  const bool all_read = std::all_of(out.rollouts.rollouts.begin(), out.rollouts.rollouts.end(),
                                    [](const Rollout& r) { return r.good + r.mixed + r.bad > 0; });
  if (out.rollouts.rollouts.size() != out.options.size() * situations.size() || !all_read ||
      out.chosen < 0)
    return done();

  Releaser held(engine);
  const std::int32_t s = engine.create();
  // Unlike `options`, a missing sequence is no error here: the finished rollouts are still
  // returned, without an answer.
  if (s == -1) return done();
  held.ids.push_back(s);

  std::string notes =
      "Notes for answering my question: each option played forward under each of these situations, "
      "and how each turned out.";
  for (std::size_t i = 0; i < out.options.size(); ++i) {
    notes += "\n- " + out.options[i] + ":";
    for (std::size_t k = 0; k < situations.size(); ++k) {
      if (k > 0) notes += ";";
      // Uses the same option-major index as the grid and gives lines such as "- Rent: when rain,
      // good; when sun, bad".
      notes += " when " + situations[k] + ", " + label_of(out.rollouts.rollouts[i * situations.size() + k]);
    }
  }
  if (out.rollouts.differs >= 0)
    notes += "\nThe options differ most when " + situations[std::size_t(out.rollouts.differs)] + ".";
  if (out.rollouts.best >= 0)
    notes += "\nTaken over all the situations, this option comes out best: " +
             out.options[std::size_t(out.rollouts.best)] + ".";
  notes +=
      "\nNow answer my question directly, to me. Recommend that option unless you can name something "
      "the notes miss, give the reasons in your own words, and say what would change the "
      "recommendation. Do not mention the notes or that anything was played forward.";
  if (!o.guidance.empty()) notes += " " + o.guidance;

  if (engine.feed(s, prompt_with(engine.tokenizer(), conversation, notes))) {
    std::vector<Piece> pieces(1);
    pieces[0].sequence = s;
    pieces[0].max_tokens = o.answer_tokens;
    // The text is taken only when writing ran to its end, so an interrupted answer is left empty
    // instead of cut short.
    if (write_pieces(engine, pieces, with_bans(o.sampling, engine.tokenizer(), false))) {
      out.answer = pieces[0].text;
      out.tokens += pieces[0].tokens;
    }
  }
  return done();
}

}  // namespace kelvo::reason
