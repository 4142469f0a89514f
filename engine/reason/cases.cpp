// cases.cpp: the working text, the split on a speculative fork, the direct
// path, the case workers in batches, their conclusions, the summary and the
// final answer on the Fan's own sequence; the JSON hooks.
#include "engine/reason/cases.h"

#include <algorithm>
#include <utility>

#include "engine/base/tokenizer.h"
#include "engine/protocol/json/json.h"
#include "engine/reason/answer.h"
#include "engine/reason/calculator.h"
#include "engine/reason/reasoner.h"
#include "engine/runtime/answer_keys.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::reason {
namespace {

// The last "Result:" or "Contradiction:" (any case, anywhere) of a worker's
// text, up to its line feed, cleaned; true in `contradiction` for the latter.
std::string conclusion_of(const std::string& text, bool& contradiction) {
  // Positions found in the lowered copy are used to cut `text` itself, so the lowering must keep
  // every byte in place. Cutting the original keeps the worker's own capitals.
  const std::string lower = ascii_lower(text);
  const std::size_t result = lower.rfind("result:");
  const std::size_t broken = lower.rfind("contradiction:");
  contradiction = false;
  if (result == std::string::npos && broken == std::string::npos) return {};
  std::size_t at = result;
  // The later marker wins: in "Result: 12\nContradiction: breaks the budget" the positions are 0
  // and 11, so the contradiction is taken. The npos test on `broken` is needed because npos is the
  // largest size_t and would otherwise compare as later than any result.
  if (result == std::string::npos || (broken != std::string::npos && broken > result)) {
    at = broken;
    contradiction = true;
  }
  const std::size_t end = text.find('\n', at);
  return clean(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
}

}  // namespace

// The two closing tags asked for here are the ones `conclusion_of` searches for, so a change to
// either wording must be made in both places.
std::string case_ask(const std::string& assumption) {
  return "Assume this: " + assumption +
         "\nWork out what follows from my conditions under this assumption. If it breaks one of them, end "
         "with a line 'Contradiction: <the condition it breaks>'. Otherwise find the best answer possible "
         "under it and end with a line 'Result: <that answer>'.";
}

// Every stage writes into `out` as it goes, and each return passes through `finish`, so an early
// end still carries the texts, tokens and statistics gathered up to then.
Cases Reasoner::cases(const std::vector<ChatMessage>& conversation, const CasesOptions& o) {
  check_conversation(conversation, "cases");
  const CallMeter meter(engine);
  const Tokenizer& tok = engine.tokenizer();
  // The lower bound matches the test further down that sends fewer than two listed cases to the
  // direct path. A request for 0 becomes 2, and one for 40 becomes 16.
  const int n = std::clamp(o.max_cases, 2, 16);
  const Sampling main = with_bans(o.sampling, tok, false);
  // Differs from `main` in its ban list alone. The pointer below is how `write_pieces` learns that
  // the calculator is on, and it refers to this local, which must outlive all writing.
  Sampling second = main;
  if (o.calculator) second.banned = no_digits(main.banned);
  const Sampling* after_value = o.calculator ? &second : nullptr;

  // Added to every case prompt; empty, or it starts with a line feed.
  std::string working;
  if (o.compact) working = std::string("\n") + kCompactWorking;
  if (o.calculator) working += std::string(o.compact ? " " : "\n") + kArithmeticNote;

  const std::vector<std::int32_t> split_prompt = prompt_with(
      tok, conversation,
      "Do not solve this yet. First split it into cases: pick the one unknown whose value decides the most, "
      "and write one line for each value or option it could take, each line starting with 'Case:'. Between "
      "2 and " +
          std::to_string(n) + " lines, which together must cover every possibility. Write only those lines.");
  // The leading line feed of `working` is dropped and put back only when guidance stands before
  // it: "Be brief." gives "Be brief.\n" and then the working text. The emptiness test also guards
  // substr(1), which throws on an empty string.
  const std::string direct_text =
      o.guidance + (!o.guidance.empty() && !working.empty() ? "\n" : "") + (working.empty() ? "" : working.substr(1));
  const std::vector<std::int32_t> direct_prompt = prompt_with(tok, conversation, direct_text);

  Cases out;
  const auto finish = [&]() {
    out.engine = meter.stats();
    out.seconds = meter.seconds();
    return out;
  };
  // One piece on `sequence`; its text goes to `text` whatever the result.
  const auto write_one = [&](std::int32_t sequence, int max_tokens, std::string& text) {
    std::vector<Piece> pieces(1);
    pieces[0].sequence = sequence;
    pieces[0].max_tokens = max_tokens;
    const bool written = write_pieces(engine, pieces, main, after_value);
    // Tokens and text are taken over before the result is returned, so an interrupted piece keeps
    // what it wrote.
    out.tokens += pieces[0].tokens;
    text = std::move(pieces[0].text);
    return written;
  };

  Fan fan(engine);
  // One prompt of each kind known so far is read. The real assumptions exist only after the split
  // is written, but the text before the assumption is the same in every case prompt, so "x" serves
  // to show it.
  if (!fan.read({split_prompt, direct_prompt, prompt_with(tok, conversation, ""),
                 prompt_with(tok, conversation, case_ask("x") + working)},
                -1))
    return finish();

  std::vector<std::string> lines;
  {
    // The inner scope gives the split's fork back before the workers count the free sequences.
    // With room for only one fork besides the Fan's own, the first batch depends on this.
    Releaser seqs(engine);
    if (!fan.open({split_prompt}, /*final=*/false, seqs.ids, /*speculative=*/1)) return finish();
    if (!write_one(seqs.ids[0], o.split_tokens, out.split)) return finish();
  }
  lines = tagged_lines(out.split, "Case:", n);

  // The direct answer does the work of a case and of the final answer in one piece, so it gets
  // both budgets, 500 + 300 tokens by default. The result of `write_one` can be ignored because
  // the call ends here either way.
  if (lines.size() < 2) {
    Releaser seqs(engine);
    if (fan.open({direct_prompt}, /*final=*/true, seqs.ids, /*speculative=*/1))
      write_one(seqs.ids[0], o.case_tokens + o.answer_tokens, out.answer);
    return finish();
  }

  std::vector<std::vector<std::int32_t>> prompts;
  for (std::string& line : lines) {
    // The prompt must be built before `line` is moved from. Prompts and `out.cases` are filled in
    // step, so one index serves both, and a case that is never worked still shows its assumption.
    prompts.push_back(prompt_with(tok, conversation, case_ask(line) + working));
    CaseLine c;
    c.assumption = std::move(line);
    out.cases.push_back(std::move(c));
  }
  std::size_t worked = 0;
  while (worked < prompts.size()) {
    const std::size_t remaining = prompts.size() - worked;
    // The floor of 1 keeps the loop moving: a batch of 0 would never advance `worked`. Three cases
    // with two free sequences run as batches of 2 and 1.
    const std::size_t free = static_cast<std::size_t>(std::max(engine.free_sequences(), 1));
    const std::size_t take = std::min(remaining, free);
    const std::vector<std::vector<std::int32_t>> batch(prompts.begin() + std::ptrdiff_t(worked),
                                                       prompts.begin() + std::ptrdiff_t(worked + take));
    // Declared inside the loop so that each batch's forks are released before the next round
    // counts the free ones.
    Releaser seqs(engine);
    if (!fan.open(batch, /*final=*/false, seqs.ids, /*speculative=*/0)) return finish();
    std::vector<Piece> pieces(seqs.ids.size());
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      pieces[k].sequence = seqs.ids[k];
      pieces[k].max_tokens = o.case_tokens;
    }
    // An interrupted batch stores none of its texts or tokens, while earlier batches stay in
    // `out`.
    if (!write_pieces(engine, pieces, main, after_value)) return finish();
    for (Piece& p : pieces) {
      // Pieces follow the order of the batch, so advancing `worked` here both selects the matching
      // case and moves the outer loop on.
      CaseLine& c = out.cases[worked++];
      c.text = std::move(p.text);
      c.tokens = p.tokens;
      c.ended = p.ended;
      c.conclusion = conclusion_of(c.text, c.contradiction);
      out.tokens += p.tokens;
    }
  }

  std::string summary = "These cases were worked out separately and together cover every possibility:";
  for (const CaseLine& c : out.cases)
    summary += "\n- " + c.assumption + " -> " + (c.conclusion.empty() ? "no conclusion reached" : c.conclusion);
  summary +=
      "\nAnswer my question from these conclusions in a few lines. Do not work the question out again; "
      "where two cases disagree, go with the one that meets every condition.";
  if (!o.guidance.empty()) summary += " " + o.guidance;
  // Only assumptions and conclusions reach this prompt; the workers' full texts stay in
  // `out.cases`.
  Releaser seqs(engine);
  if (fan.open({prompt_with(tok, conversation, summary)}, /*final=*/true, seqs.ids, /*speculative=*/1))
    write_one(seqs.ids[0], o.answer_tokens, out.answer);
  return finish();
}

// The keys are moved into the returned function, which owns them and may outlive the caller's
// list. Presence is what counts, so a member whose value is null is accepted.
std::function<bool(const std::string&)> accept_json(std::vector<std::string> keys) {
  return [keys = std::move(keys)](const std::string& text) {
    json::Value v;
    if (!answer_json(text, v)) return false;
    if (keys.empty()) return true;
    if (!v.is_object()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return v.find(k) != nullptr; });
  };
}

std::function<std::string(const std::string&)> key_json(std::string key) {
  return [key = std::move(key)](const std::string& text) -> std::string {
    json::Value v;
    // The member is looked up before it is indexed below, so a missing key gives an empty result.
    // The "j:" prefix keeps a member holding an empty string apart from that.
    if (!answer_json(text, v) || !v.is_object() || v.find(key) == nullptr) return {};
    const json::Value& member = v[key];
    if (member.is_string()) return "j:" + ascii_lower(runtime::grammar::trim(member.as_string()));
    return "j:" + member.dump();
  };
}

}  // namespace kelvo::reason
