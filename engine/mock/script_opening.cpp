// script_opening.cpp: the scripted model's opening reply.
//
// The deliberation may feed parts of this reply itself (it opens and closes
// approach entries and ends names), so the rule looks only at what the turn
// already holds and answers with whatever should come next:
//
//   [CLARIFY]\n three questions
//   [ANSWER]\n direct answer (+ remembered fact) + answer_tail
//   [PROPOSE]\n analysis sentence\n[FORK]\n
//     [APPROACH id=k name="name"] idea [/APPROACH]   for k = 1..count
//   [/FORK]
#include <string>
#include <string_view>

#include "engine/mock/kelvo_script.h"
#include "engine/mock/script_find.h"
#include "engine/runtime/prompts/opening_reply.h"

namespace kelvo {
namespace g = runtime::grammar;
using script::count_of;
using script::has;
namespace {

constexpr std::string_view kClarifyQuestions =
    "\nWhat is your time horizon here?\nWhat would a good outcome look like?\nWhat is the "
    "hardest constraint?";
constexpr std::string_view kAnalysis =
    "This depends on what matters most here, and there is no single right weigh.";
constexpr std::string_view kBrokenAnalysis = "Let me just answer [FORK n=9] wrongly and never stop";
constexpr std::string_view kFinalAnswer = "Final answer: ";
constexpr std::string_view kNameClose = "\"]";
constexpr std::string_view kSpacedClose = " [/APPROACH]";

// Questions that call for weighing options rather than a one-line answer.
constexpr std::string_view kProposeCues[] = {"should", " or ", "best",  "how",  "plan",
                                             "design", "why",  "which", "price"};

std::size_t word_count(std::string_view text) { return count_of(text, " ") + 1; }

}  // namespace

std::string KelvoScript::final_answer_rest(const View& v) const {
  const std::size_t at = v.written.rfind(kFinalAnswer);
  if (at == std::string::npos) return {};
  const std::string_view expected = has(v.question, "cannot be known") ? "unknown" : "4";
  return rest_of(expected, std::string_view(v.written).substr(at + kFinalAnswer.size()));
}

std::string KelvoScript::understand_rest(const View& v) const {
  const std::string_view w = v.written;
  const std::string_view q = v.question;
  if (w.starts_with(g::kClarifyTag)) {
    return rest_of(std::string(g::kClarifyTag) + std::string(kClarifyQuestions), w);
  }
  if (w.starts_with(g::kAnswerTag)) {
    std::string full(g::kAnswerTag);
    full += '\n';
    full += with_fact(direct_text(q), v.prompt);
    full += opts.answer_tail;
    if (w.size() <= full.size() && std::string_view(full).starts_with(w)) {
      return full.substr(w.size());
    }
    if (w.size() >= kFinalAnswer.size() && has(w, kFinalAnswer)) return final_answer_rest(v);
    return {};
  }
  if (w.starts_with(g::kProposeTag)) {
    if (has(w, g::kForkClose)) return {};
    if (!has(w, g::kForkTag)) {
      std::string preamble(g::kProposeTag);
      preamble += '\n';
      preamble += opts.misbehave ? kBrokenAnalysis : kAnalysis;
      preamble += '\n';
      preamble += g::kForkTag;
      preamble += '\n';
      if (std::string_view(preamble).starts_with(w)) return preamble.substr(w.size());
      return "\n";
    }
    const auto n = static_cast<std::int32_t>(count_of(w, g::kApproachOpenLead));
    const std::size_t a = w.rfind(g::kApproachOpenLead);
    const std::size_t c = w.rfind(g::kApproachClose);
    if (n == 0 || (c != std::string_view::npos && c > a)) {
      if (n < approach_count(q)) return g::approach_open(n + 1);
      return std::string(g::kForkClose);
    }
    // "name=" and its quote, without the space approach_open puts before it.
    const std::string_view name_open = g::kApproachNameOpen.substr(1);
    const std::size_t name_at = w.find(name_open, a);
    if (name_at == std::string_view::npos) return {};
    const std::size_t name_start = name_at + name_open.size();
    const std::string name = name_for(q, n);
    const std::size_t closed = w.find(kNameClose, name_start);
    if (closed == std::string_view::npos) {
      const std::string_view t = w.substr(name_start);
      if (t.size() <= name.size() && std::string_view(name).starts_with(t)) {
        return name.substr(t.size()) + '"';
      }
      return "\"";
    }
    std::string_view body = w.substr(closed + kNameClose.size());
    if (body.starts_with(' ')) body.remove_prefix(1);
    const std::string idea = sentence_for(q, n);
    if (body.size() <= idea.size() && std::string_view(idea).starts_with(body)) {
      if (body.size() == idea.size()) return std::string(kSpacedClose);
      return idea.substr(body.size());
    }
    return std::string(kSpacedClose);
  }
  // The opening decision: the tag alone; the next steps follow its rule.
  if (opts.clarify == "always") return std::string(g::kClarifyTag);
  if (opts.direct == "never") return std::string(g::kProposeTag);
  if (opts.direct == "always") return std::string(g::kAnswerTag);
  for (std::string_view cue : kProposeCues) {
    if (has(q, cue)) return std::string(g::kProposeTag);
  }
  if (q.empty() || word_count(q) < 8) return std::string(g::kAnswerTag);
  return std::string(g::kProposeTag);
}

}  // namespace kelvo
