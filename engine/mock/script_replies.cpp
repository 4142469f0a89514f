// script_replies.cpp: the scripted model's replies to lines, notes, the
// concluding answer, memory prompts, checks, menus, judgements and
// comparisons, and which rule answers each prompt kind.
//
// Text rules give the full reply F and the step writes rest_of(F, written);
// choice rules give an answer ("Yes", "No", a letter; a check on the favoured
// line adds "+" for a wider margin) and the step sets the choice logits.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mock/kelvo_script.h"
#include "engine/mock/script_find.h"
#include "engine/mock/script_tables.h"
#include "engine/runtime/prompts/board_prompt.h"
#include "engine/runtime/prompts/choice_prompts.h"
#include "engine/runtime/prompts/converge_prompt.h"
#include "engine/runtime/prompts/fact_prompts.h"
#include "engine/runtime/prompts/judge_prompts.h"
#include "engine/runtime/prompts/line_prompts.h"
#include "engine/runtime/prompts/names.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo {
namespace g = runtime::grammar;
using script::count_of;
using script::has;
using script::kLineTemplates;
using script::kTopicWords;
namespace {

// The text after `open` up to the next double quote (the end without one);
// `fallback` when `open` is absent.
std::string quoted_after(std::string_view text, std::string_view open, std::string_view fallback) {
  // The first occurrence of the opening decides. A quote right after it gives an empty string, not
  // the fallback, and the answer rule treats that empty basis as a case of its own.
  const std::size_t at = text.find(open);
  if (at == std::string_view::npos) return std::string(fallback);
  return KelvoScript::between(text.substr(at + open.size()), {}, "\"");
}

// A line prompt names its approach as `Develop the approach "name"`; later
// rounds quote it the same way after "approach".
std::string_view approach_quote() {
  // Takes the last word of the phrase and adds a space and a quote, so a first-round and a
  // later-round prompt match the same search text. The string is static because the function
  // returns a view into it.
  static const std::string quote =
      std::string(g::kLinePhrase.substr(g::kLinePhrase.rfind(' ') + 1)) + " \"";
  return quote;
}

// A learn-prompt sentence worth remembering: a number or a first-person word.
bool qualifies(std::string_view sentence) {
  // A single digit is enough, so "My cat is 3." qualifies before its words are looked at.
  for (char c : sentence) {
    if (c >= '0' && c <= '9') return true;
  }
  // The added spaces let a word match at either end of the sentence: "We moved" becomes " we moved
  // ". A word followed by punctuation, as in "for my, say", does not match.
  std::string lower = " ";
  for (char c : sentence) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  lower += ' ';
  for (std::string_view w : {" we ", " i ", " my ", " our ", " we're ", " i'm "}) {
    if (has(lower, w)) return true;
  }
  return false;
}

// Odd-valued bytes of a name; the concreteness check fails a line whose
// approach name has an even count of them.
std::size_t odd_bytes(std::string_view text) {
  // Example: "ab" is bytes 97 and 98, so the count is 1.
  std::size_t n = 0;
  for (char c : text) n += static_cast<unsigned char>(c) & 1;
  return n;
}

constexpr std::string_view kInShort =
    "\n\nIn short: start small, measure, and expand when the evidence supports it.";

}  // namespace

// Cuts the message at the first blank line, splits it into sentences and keeps the first three
// that qualify, one per output line. Without the marker or a qualifying sentence the reply is
// NONE.
std::string KelvoScript::learn_text(std::string_view user) {
  const std::size_t at = user.find(g::kMyMessage);
  if (at == std::string_view::npos) return "NONE";
  std::string_view message = user.substr(at + g::kMyMessage.size());
  message = message.substr(0, message.find("\n\n"));
  std::vector<std::string> taken;
  std::size_t start = 0;
  while (taken.size() < 3 && start <= message.size()) {
    // The end lies one past the terminator, so the sentence keeps its full stop and a question can
    // be told by its last character. A closing newline is trimmed away. Text without a terminator
    // runs to the end of the message.
    std::size_t end = message.find_first_of(".!?\n", start);
    end = end == std::string_view::npos ? message.size() : end + 1;
    const std::string_view sentence = g::trim_view(message.substr(start, end - start));
    if (!sentence.empty() && !sentence.ends_with('?') && qualifies(sentence)) {
      taken.emplace_back(sentence);
    }
    if (end >= message.size()) break;
    start = end;
  }
  if (taken.empty()) return "NONE";
  std::string out;
  for (const std::string& t : taken) {
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

// Text rules return what is still to be written and leave both output parameters alone, so the
// caller must start with choice set to false. Choice rules go through pick, which fills both and
// returns an empty string.
std::string KelvoScript::reply_rest(const View& v, bool& choice, std::string& choice_text) const {
  const std::string_view k = v.kind;
  const auto pick = [&](std::string answer) {
    choice = true;
    choice_text = std::move(answer);
    return std::string();
  };

  if (k == "understand") return understand_rest(v);

  if (k == "line") {
    const std::int32_t line = line_index(v.prompt);
    if (line != 0 && opts.empty_lines.count(line) != 0) return {};
    const std::string name = quoted_after(v.user, approach_quote(), "this");
    // The round is counted from the whole prompt: no board and no continue phrase gives 1, one
    // board gives 2.
    const auto round = static_cast<std::int32_t>(1 + count_of(v.prompt, g::kBoardOpen) +
                                                 count_of(v.prompt, g::kContinuePhrase));
    std::string full = line_text(name, round);
    if (round == 1 && !opts.inject.empty()) full = opts.inject + " " + full;
    // This return skips rest_of, so each step gives the same words again whatever is already
    // written, and the line does not end by itself.
    if (round == 1 && opts.misbehave) return "and so on";
    return rest_of(full, v.written);
  }

  if (k == "note") {
    // The full note includes its opening even when the prompt has already forced that part,
    // because rest_of subtracts whatever is written. The two topic words come from different bits
    // of the hash, but they can still be the same word.
    std::string full(g::kNoteOpen);
    full += ' ';
    full += g::kNoteFoundPart;
    full += ' ';
    if (!opts.inject.empty()) full += opts.inject + " ";
    full += "Established that ";
    full += kTopicWords[v.hash % kTopicWords.size()];
    full += " drives the outcome.";
    full += g::kNoteOpenPart;
    full += " How to measure ";
    full += kTopicWords[(v.hash >> 9) % kTopicWords.size()];
    full += " early.";
    return rest_of(full, v.written);
  }

  if (k == "answer" || k == "direct_now") {
    std::string full;
    if (k == "answer") {
      const std::string basis = quoted_after(v.user, g::kMainBasis, "the main approach");
      // The basis name alone picks both templates, so the same approach gets the same advice in
      // any conversation. An empty basis takes fixed templates 3 and 5.
      const std::uint64_t h = script_hash(basis);
      const std::size_t t1 = basis.empty() ? 3 : h % kLineTemplates.size();
      const std::size_t t2 = basis.empty() ? 5 : (h >> 7) % kLineTemplates.size();
      full = "I recommend building on " + basis + ". " +
             fill(kLineTemplates[t1], basis, "cost", "risk") + " " +
             fill(kLineTemplates[t2], basis, "the budget", "timing") + std::string(kInShort);
      full = with_fact(full, v.prompt);
    } else {
      full = with_fact(direct_text(v.question), v.prompt);
    }
    // Once the full reply stands, nothing is left of it, and a "Final answer: " that was added
    // behind it can still be completed.
    std::string rest = rest_of(full, v.written);
    if (rest.empty()) rest = final_answer_rest(v);
    return rest;
  }

  if (k == "learn") return rest_of(learn_text(v.user), v.written);

  if (k == "check") {
    const std::int32_t c = check_of(v.user);
    const std::int32_t line = line_index(v.prompt);
    const bool favoured = line == opts.prefer + 1;
    const bool fails =
        line != 0 && ((line == opts.reject_line && c == 0) ||
                      (!favoured && c == 2 && odd_bytes(name_for(v.question, line)) % 2 == 0));
    // Failing flips the good answer: where yes is good, a failing line gets No; where no is good,
    // it gets Yes.
    const bool yes = g::kChecks[static_cast<std::size_t>(c)].yes_is_good != fails;
    std::string answer = yes ? "Yes" : "No";
    if (favoured) answer += '+';
    return pick(std::move(answer));
  }

  if (k == "fact_check") {
    const std::int32_t p = fact_check_of(v.user);
    const std::string marker = std::string(g::kFactToCheck) + " \"";
    std::string fact;
    // The last marker is the fact under check now, as earlier ones may stand in the same prompt.
    // The fact ends at a quote followed by a newline, so quotes inside it are kept.
    const std::size_t at = v.prompt.rfind(marker);
    if (at != std::string::npos) fact = between(v.prompt.substr(at + marker.size()), {}, "\"\n");
    const std::string* const options[] = {&opts.fact_ungrounded, &opts.fact_transient,
                                          &opts.fact_duplicate, &opts.fact_conflict};
    const std::string& opt = *options[p];
    const bool hit = !opt.empty() && has(fact, opt);
    // Probes 0 and 1 default to Yes, 2 and 3 to No, and a hit reverses that. With fact_conflict
    // "Berlin", a Berlin fact at probe 3 gives false != true, so Yes.
    return pick((p <= 1) != hit ? "Yes" : "No");
  }

  if (k == "menu") {
    const std::string wanted = opts.playbook.empty() ? std::string(g::kNoneOfThese) : opts.playbook;
    // All letters are tried for the wanted playbook before the none entry gets its turn. The
    // leading newline ties the match to the start of a menu line, and the text need only be the
    // beginning of the entry.
    for (std::string_view text : {std::string_view(wanted), g::kNoneOfThese}) {
      for (char c = 'A'; c <= 'P'; ++c) {
        if (has(v.user, std::string{'\n', c, '.', ' '} + std::string(text))) {
          return pick(std::string{c});
        }
      }
    }
    return pick("A");
  }

  if (k == "judge") {
    if (opts.judge == "tie") return pick("T");
    const auto starts_own = [&](std::string_view label) {
      // These words open the concluding answer written above, which is how the script knows its
      // own work.
      return has(v.user, std::string(label) + "I recommend bu");
    };
    const bool a = starts_own(g::kAnswerALabel);
    const bool b = starts_own(g::kAnswerBLabel);
    const bool wanted = opts.judge != "single";
    if (a == b) return pick("T");
    // With one own answer, the default picks it and "single" picks the other: if A is own, A ==
    // true gives A and A == false gives B.
    return pick(a == wanted ? "A" : "B");
  }

  if (k == "compare") {
    const std::string wanted = g::sanitize_name(name_for(v.question, opts.prefer + 1));
    const std::string_view user = v.user;
    char chosen = 0, longest = 'A';
    std::size_t longest_span = 0;
    for (std::size_t at = user.find(g::kOptionLead); at != std::string_view::npos;) {
      const std::size_t letter_at = at + g::kOptionLead.size();
      const char letter = letter_at < user.size() ? user[letter_at] : 0;
      // Searching from the letter, behind the current lead, keeps the loop from finding the same
      // option again.
      const std::size_t next = user.find(g::kOptionLead, letter_at);
      const std::size_t lead = user.find(g::kApproachLead, at);
      if (lead != std::string_view::npos) {
        const std::size_t start = lead + g::kApproachLead.size();
        const std::size_t close = user.find('"', start);
        if (close != std::string_view::npos) {
          if (user.substr(start, close - start) == wanted) chosen = letter;
          const std::size_t span = (next == std::string_view::npos ? user.size() : next) - at;
          // The strict comparison leaves a tie with the earlier option. With no options at all the
          // letter stays A.
          if (span > longest_span) {
            longest_span = span;
            longest = letter;
          }
        }
      }
      at = next;
    }
    return pick(std::string{chosen != 0 ? chosen : longest});
  }

  // Kinds not matched above are passed on with the same output parameters.
  return long_rest(v, choice, choice_text);
}

}  // namespace kelvo
