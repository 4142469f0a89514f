// answer.cpp: validation, classification, the routes, the spread's set-up by
// depth and kind, and what follows the spread (the winner's sequence,
// best-of, the definite-answer flags and the outside check).
#include "engine/reason/answer.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "engine/protocol/json/json.h"
#include "engine/reason/views.h"
#include "engine/runtime/answer_keys.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::reason {
namespace {



bool interrupted(const Outcome& o) { return o.stopped_by == "interrupted"; }

}  // namespace

// The winner counts itself, so n is at least 1 once its key is not empty. Two holders out of two
// give false, two out of three give true, and three out of four give false again.
bool weakly_supported(const Outcome& o) {
  if (o.winner < 0 || std::size_t(o.winner) >= o.candidates.size()) return true;
  const std::string& key = o.candidates[std::size_t(o.winner)].key;
  if (key.empty()) return true;
  std::size_t n = 0;
  for (const Candidate& c : o.candidates) n += c.key == key;
  return n <= 1 || (n == 2 && o.candidates.size() > 2);
}

// The first opener picks the closer to look for. In "Here: [1, 2] and later {word}" that is "[",
// so the later braces are ignored. The span runs to the last closer of that kind, so a stray "}"
// after an object makes the parse fail.
bool answer_json(const std::string& text, json::Value& value) {
  const std::size_t open = text.find_first_of("{[");
  if (open == std::string::npos) return false;
  const std::size_t close = text.rfind(text[open] == '{' ? '}' : ']');
  if (close == std::string::npos || close < open) return false;
  return json::parse(std::string_view(text).substr(open, close - open + 1), value);
}

Answer Reasoner::answer(const std::vector<ChatMessage>& conversation, const AnswerOptions& o) {
  check_conversation(conversation, "answer");
  if (o.sampling.grammar)
    throw std::invalid_argument(
        "answer: a grammar goes in AnswerOptions::grammar, which holds the writer of the answer alone");
  if (!o.grammar && !o.trigger.empty())
    throw std::invalid_argument("answer: a grammar trigger without a grammar");
  if (o.grammar && o.depth != 0 &&
      !(o.combine && !o.decisions && !o.additions && !o.pick_best && !o.points_of_view))
    throw std::invalid_argument(
        "answer: with a grammar the answer is written by combine; decisions, additions, pick_best "
        "and points_of_view write it in more than one place");

  const auto began = std::chrono::steady_clock::now();
  Answer a;
  a.kind = o.kind;
  // Moves `a` out, so it may only be called as the return expression; nothing may read `a`
  // afterwards.
  const auto done = [&]() -> Answer {
    a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return std::move(a);
  };

  if (o.depth != 0 && o.classify) {
    const RequestKind k = kind(conversation, /*decisions=*/true, o.sequence);
    a.kind = k.kind;
    a.p_question = k.p_question;
    a.p_decision = k.p_decision;
    a.reused_tokens += k.reused_tokens;
  }

  // When decide writes no answer, control goes on to the routes below with a.decision still filled
  // and the kind still 2.
  if (a.kind == 2 && o.decisions && o.depth != 0) {
    DecideOptions d;
    d.sampling = o.sampling;
    d.guidance = o.instruction;
    a.decision = decide(conversation, d);
    const Decision& dc = a.decision;
    if (!dc.answer.empty()) {
      a.text = dc.answer;
      // -1 means that no other rollout has a score, and the agreement then stays none. Otherwise
      // the chosen score must lead the best other one by 0.1: 1 against 0 is agreed, 0.55 against
      // 0.5 is split.
      double other = -1.0;
      for (std::size_t i = 0; i < dc.rollouts.scores.size(); ++i)
        if (int(i) != dc.chosen) other = std::max(other, dc.rollouts.scores[i]);
      if (other >= 0 && dc.chosen >= 0 && std::size_t(dc.chosen) < dc.rollouts.scores.size())
        a.agreement = dc.rollouts.scores[std::size_t(dc.chosen)] - other >= 0.1 ? Agreement::agreed
                                                                                : Agreement::split;
      return done();
    }
  }

  // A grammar brings even a definite question here. The checks above allow one at depths 1 and 2
  // only with flags that satisfy this condition, so past this block a grammar exists only at depth
  // 0.
  if (o.combine && o.depth != 0 && (a.kind != 0 || o.grammar) && !o.additions && !o.pick_best &&
      !(o.depth == 2 && o.points_of_view)) {
    CombineOptions c;
    c.sampling = o.sampling;
    c.instruction = o.instruction;
    c.on_text = o.on_text;
    c.grammar = o.grammar;
    c.trigger = o.trigger;
    c.sequence = o.sequence;
    a.combined = combine(conversation, c);
    a.reused_tokens += a.combined.reused_tokens;
    a.text = a.combined.text;
    a.written = a.combined.written;
    a.stream_matches = a.combined.stream_matches;
    return done();
  }

  // Instructions are appended to the last message of this copy. The spread and the checker see the
  // copy, while views, perspectives and best_of get the caller's conversation.
  std::vector<ChatMessage> working = conversation;
  SpreadOptions so;
  so.sampling = o.sampling;
  so.keep = o.sequence;
  const auto append = [&](const std::string& text) { working.back().content += "\n\n" + text; };
  if (o.depth == 0) {
    so.samples = 1;
    so.max_tokens = 2048;
    // Trimmed, lowercased and without its colons, a marker such as "Final answer:" becomes "final
    // answer", which is found in "Give the FINAL ANSWER." too.
    std::string marker = ascii_lower(runtime::grammar::trim(so.result_marker));
    while (!marker.empty() && marker.back() == ':') marker.pop_back();
    so.force_answer = !marker.empty() && ascii_lower(conversation.back().content).find(marker) != std::string::npos;
    if (o.grammar) {
      so.sampling.grammar = o.grammar;
      so.sampling.trigger = o.trigger;
      so.force_answer = false;
    }
  } else if (a.kind == 0) {
    if (!o.definite_instruction.empty()) {
      std::string instruction = o.definite_instruction;
      if (o.allow_unknown && ascii_lower(instruction).find("final answer: unknown") == std::string::npos)
        instruction +=
            " If the answer cannot be known from what you know or what you were given, write 'Final "
            "answer: unknown'.";
      append(instruction);
    }
    const bool wide = o.depth == 2;
    so.samples = wide ? 4 : 2;
    so.plain_samples = 4;
    so.plain_weight = wide ? 2 : 1;
    so.plain_max_tokens = 2048;
    so.force_answer = true;
    so.lead_margin = wide ? 0 : 2;
    so.rounds = wide ? 1 : 2;
  } else {
    // Fewer than two views, or an empty answer from perspectives, falls through to the spread
    // below. a.views keeps what was found either way.
    if (o.depth == 2 && o.points_of_view && !o.stream) {
      a.views = views(conversation, 3, 120);
      if (a.views.size() >= 2) {
        PerspectiveOptions po;
        po.views = a.views;
        po.instruction = o.instruction;
        po.sampling = o.sampling;
        a.perspectives = perspectives(conversation, po);
        if (!a.perspectives.answer.empty()) {
          a.text = a.perspectives.answer;
          a.agreement = Agreement::agreed;
          // The order matters: no claims lowers agreed to none, and a single contested claim makes
          // it split.
          if (a.perspectives.claims.empty()) a.agreement = Agreement::none;
          for (const Claim& c : a.perspectives.claims)
            if (c.kind == Claim::Kind::contested) a.agreement = Agreement::split;
          return done();
        }
      }
    }
    if (!o.instruction.empty()) append(o.instruction);
    so.samples = 4;
    so.ask_agreement = true;
    so.lead_margin = 0;
  }
  const bool primary = o.depth != 0 && o.stream && a.kind == 0;
  so.primary = primary;
  // pick_best may replace the text with another candidate's, and the winner's sequence would then
  // no longer hold the text to enrich.
  so.keep_winner = o.depth != 0 && o.additions && a.kind != 0 && !o.pick_best && !primary;
  if (o.on_text && (so.samples == 1 || (o.depth != 0 && o.stream))) {
    const std::function<void(const std::string&)> sink = o.on_text;
    // Only sample 0 reaches the caller, so pieces of parallel samples do not mix. The sink is
    // captured by value.
    so.on_text = [sink](int sample, const std::string& piece) {
      if (sample == 0) sink(piece);
    };
  }

  a.outcome = spread(working, so);
  a.reused_tokens += a.outcome.reused_tokens;
  a.text = a.outcome.text;
  a.agreement = a.outcome.agreement;

  // The id is cleared in the outcome first, so the returned Answer never names a sequence that is
  // gone. From here `kept` has one owner: enrich_from takes it over, or it is released here.
  if (a.outcome.sequence != -1) {
    const std::int32_t kept = a.outcome.sequence;
    a.outcome.sequence = -1;
    if (so.keep_winner && !interrupted(a.outcome)) {
      EnrichOptions eo;
      eo.sampling = o.sampling;
      a.enriched = enrich_from(kept, a.text, eo, /*close_turn=*/false);
      if (!a.enriched.text.empty()) a.text = a.enriched.text;
    } else {
      engine.release(kept);
    }
  }

  if (o.pick_best && !primary && a.kind != 0 && !interrupted(a.outcome)) {
    std::vector<std::string> answers;
    for (const Candidate& c : a.outcome.candidates) {
      if (answers.size() >= 8) break;
      if (!c.finished || c.text.empty()) continue;
      answers.push_back(c.text);
      // choice.best is a position among the offered answers, and picked maps it back to a
      // candidate. With candidate 1 empty, picked is 0, 2, 3, and best 1 means candidate 2.
      a.picked.push_back(c.index);
    }
    if (answers.size() >= 2) {
      a.choice = best_of(conversation, answers, 0);
      if (a.choice.best >= 0 && std::size_t(a.choice.best) < a.picked.size()) {
        const int at = a.picked[std::size_t(a.choice.best)];
        if (at >= 0 && std::size_t(at) < a.outcome.candidates.size())
          a.text = a.outcome.candidates[std::size_t(at)].text;
      }
    }
  }

  a.stream_matches = so.samples == 1 || a.outcome.first_agrees;

  if (o.depth == 0 || a.kind == 0) {
    // A lone sample would always be weakly supported, since only the winner has its key. Depth 0
    // therefore asks whether the sample finished without a forced answer.
    if (o.depth == 0) {
      const Outcome& oc = a.outcome;
      a.doubtful = oc.winner < 0 || std::size_t(oc.winner) >= oc.candidates.size() ||
                   !oc.candidates[std::size_t(oc.winner)].finished ||
                   oc.candidates[std::size_t(oc.winner)].forced;
    } else {
      a.doubtful = weakly_supported(a.outcome);
    }
    a.unknown = normalise_result(stated_result(a.text, so.result_marker)) == "u:";
  }

  // doubtful is set only at depth 0 or for a definite question, so open requests at depths 1 and 2
  // never reach the checker.
  if (o.checker && a.doubtful && !interrupted(a.outcome)) {
    a.check = o.checker(working, a);
    const std::string correction = runtime::grammar::trim(a.check.correction);
    // A blank correction leaves the text as it is, though a.check still records the result.
    if (a.check.checked && !a.check.confirmed && !correction.empty()) {
      const std::string reasoning = runtime::grammar::trim(a.check.reasoning);
      a.first_text = a.text;
      a.text = (reasoning.empty() ? std::string() : reasoning + "\n\n") + runtime::grammar::trim(so.result_marker) + " " +
               correction;
      a.corrected = true;
      a.stream_matches = false;
      a.unknown = normalise_result(correction) == "u:";
    }
  }

  // Comes after the check, so that it judges the text actually returned, corrected or not.
  if (o.grammar) a.written = written_under(o.grammar, o.trigger, a.text);
  return done();
}

}  // namespace kelvo::reason
