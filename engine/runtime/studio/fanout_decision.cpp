// fanout_decision.cpp: whether a long answer is written in parts, and its
// plan.
//
// The plan is not generated freely. The program feeds its syntax, the model's
// logits decide every closed choice (`choose`), and only titles and coverage
// sentences are sampled:
//
//   fed:     outline_turn ... [OUTLINE form="
//   choose:  prose"]\n[PART id=1 title="        | code" lang="
//   choose:  (code only) html"]\n[PART id=1 title="  ...  markdown"]...
//   per part k:
//     sample: title, up to the closing quote or a line break (<= 20 tokens)
//     choose: [" ]tokens=150]_  | ...300]_ | ...500]_ | ...800]_
//     sample: coverage sentence, up to a line break or a clean sentence end
//             (<= 64 tokens)
//     k = max:  fed   [ ][/PART]\n[/OUTLINE]<|im_end|>\n
//     k = 1:    fed   [ ][/PART]\n[PART id=2 title="
//     else:     choose  [ ][/PART]\n[PART id=k+1 title="  | [ ][/PART]\n[/OUTLINE]<|im_end|>\n
//
// The sequence ends holding the whole planning exchange, so that the writers
// forked from it see the plan. What was chosen and sampled is written back in
// the canonical form and parsed, so the plan the writers get is exactly one
// `parse_outline` accepts.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/base/tokenizer.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/studio/fanout.h"
#include "engine/runtime/prompts/outline.h"
#include "engine/runtime/prompts/part_prompts.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/prompts/sentence_end.h"
#include "engine/runtime/seq_guard.h"
#include "engine/runtime/text_limits.h"

namespace kelvo::runtime {
namespace {

constexpr std::int32_t kTitleTokens = 20;
constexpr std::int32_t kCoverageTokens = 64;
constexpr std::size_t kCoverageMinBytes = 15;

std::size_t trimmed_size(std::string_view text) { return grammar::trim_view(text).size(); }

}  // namespace

std::string clean_coverage(std::string_view text) {
  std::string_view t = grammar::trim_view(text);
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  if (digits > 0 && digits < t.size() && (t[digits] == '.' || t[digits] == ')')) {
    t = grammar::trim_view(t.substr(digits + 1));
  } else if (!t.empty() && (t[0] == '*' || t[0] == '-')) {
    t = grammar::trim_view(t.substr(1));
  }
  std::string out(t);
  if (!out.empty() && !grammar::ends_sentence_clean(out)) out += kEllipsis;
  return out;
}

double Deliberator::yes_probability(std::int32_t seq, std::string_view question) {
  if (yes_token < 0 || no_token < 0) return -1;
  SeqGuard fork(engine);
  fork.seqs.push_back(new_seq(seq, /*speculative=*/false));
  if (fork.seqs[0] < 0) return -1;
  feed_text(fork.seqs[0], question);
  const std::vector<float> lp = engine.label_logprobs(fork.seqs[0], {yes_token, no_token});
  if (lp.size() != 2 || !std::isfinite(lp[0])) return -1;
  return std::exp(static_cast<double>(lp[0]));
}

bool Deliberator::fanout_wanted(Ctx& ctx, std::int32_t seq, json::Value& report) {
  const RunState& run = *ctx.state;
  if (run.request.fanout == "on") return true;
  if (run.mode == "deliberation" && run.effort == "deep") {
    report.set("longform", "deep");
    return true;
  }
  const double p = yes_probability(seq, grammar::longform_turn());
  report.set("longform_p", p < 0 ? json::Value() : json::Value(round4(p)));
  if (p < 0) {
    report.set("reason", "no_label");
    return false;
  }
  if (p < options.fanout_longform_min) {
    report.set("reason", "short");
    return false;
  }
  return true;
}

bool Deliberator::fanout_outline(Ctx& ctx, std::int32_t seq, grammar::Outline& outline,
                                 std::int32_t& tokens) {
  const std::int32_t allowed = std::clamp(options.fanout_max_parts, 2, 8);
  feed_text(seq, grammar::outline_turn(allowed));

  grammar::Outline plan;  // form "prose", no language, no parts
  const std::string quote_close = "\"]\n";
  if (choose(seq, {"prose" + quote_close + grammar::part_open(1), "code\" lang=\""}) == 1) {
    plan.form = "code";
    std::vector<std::string> langs;
    for (std::string_view lang : grammar::kOutlineLanguages) {
      langs.push_back(std::string(lang) + quote_close + grammar::part_open(1));
    }
    const std::size_t k = std::min(choose(seq, langs), langs.size() - 1);
    plan.lang = std::string(grammar::kOutlineLanguages[k]);
  }

  // Titles and coverage sentences: one stream at a time on the plan's
  // sequence, never ending the turn or writing a tag.
  std::int32_t generated = 0;
  auto sample = [&](std::int32_t limit, std::function<bool(Gen&)> stop) {
    Gen g;
    g.seq = seq;
    g.limit = limit;
    g.sampling = answer_sampling(options.answer_sampling, false, end_bans);
    g.stop = std::move(stop);
    std::vector<Gen*> streams = {&g};
    generate(ctx, streams, /*with_baseline=*/false);
    generated += g.count;
    if (g.failed) g.text.clear();
    return g;
  };

  for (std::int32_t k = 1;; ++k) {
    // Title: up to its closing quote, else up to a line break. Earlier
    // calls saw neither, so only the bytes of the latest token are new.
    std::size_t seen = 0;
    Gen title = sample(kTitleTokens, [&seen](Gen& g) {
      const std::size_t from = std::min(seen, g.text.size());
      seen = g.text.size();
      std::size_t cut = g.text.find('"', from);
      if (cut == std::string::npos) cut = g.text.find('\n', from);
      if (cut == std::string::npos) return false;
      g.text.resize(cut);
      return true;
    });
    grammar::OutlinePart part;
    part.id = k;
    part.title = grammar::trim(title.text);

    // Planned length; the header's closing quote is fed when the title
    // stream did not write it.
    const std::string suffix =
        title.raw_text.find('"') != std::string::npos ? " tokens=" : "\" tokens=";
    std::vector<std::string> lengths;
    for (std::int32_t n : grammar::kPartBudgets) lengths.push_back(suffix + std::to_string(n) + "] ");
    part.tokens = grammar::kPartBudgets[std::min<std::size_t>(choose(seq, lengths), 3)];

    // Coverage: up to a line break, or once a clean sentence of some length
    // stands.
    std::size_t scanned = 0;
    Gen coverage = sample(kCoverageTokens, [&scanned](Gen& g) {
      const std::size_t nl = g.text.find('\n', std::min(scanned, g.text.size()));
      scanned = g.text.size();
      if (nl != std::string::npos) {
        g.text.resize(nl);
        return true;
      }
      return trimmed_size(g.text) >= kCoverageMinBytes && grammar::ends_sentence_clean(g.text);
    });
    part.contract = clean_coverage(coverage.text);
    plan.parts.push_back(std::move(part));

    const std::string& raw = coverage.raw_text;
    const bool spaced = !raw.empty() && (raw.back() == ' ' || raw.back() == '\n');
    const std::string closing = std::string(spaced ? "" : " ") + std::string(grammar::kPartClose) + "\n";
    const std::string ending = closing + std::string(grammar::kOutlineClose) + "<|im_end|>\n";
    if (k == allowed) {
      feed_text(seq, ending);
      break;
    }
    if (k == 1) {
      feed_text(seq, closing + grammar::part_open(2));
      continue;
    }
    if (choose(seq, {closing + grammar::part_open(k + 1), ending}) == 1) break;
  }

  outline = grammar::parse_outline(grammar::outline_text(plan), allowed);
  tokens = generated;
  return outline.ok;
}

}  // namespace kelvo::runtime
