// choice.cpp: choosing among options by the probability of their letters,
// Yes/No checks of statements, and a written text against a grammar.
#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "engine/base/gbnf_matcher.h"
#include "engine/base/tokenizer.h"
#include "engine/reason/reasoner.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::reason {
namespace {


// Reads every prompt of one family on its own fork of the shared prefix, as
// many at a time as the engine has free sequences; the fan's base serves the
// last prompt of the final batch. `take(index, sequence)` reads prompt
// `index` once it is fed. False when a feed was interrupted.
template <typename Take>
bool read_family(Engine& engine, const std::vector<std::vector<std::int32_t>>& prompts,
                 std::int32_t reuse, int* reused, Take take) {
  // The fan holds the prefix shared by the prompts, and every batch below forks from it, so it has
  // to outlive the whole loop.
  Fan fan(engine);
  const bool fed = fan.read(prompts, reuse);
  // Stored before the interrupt check, so the caller learns the reused count even when the first
  // feed stops short.
  if (reused != nullptr) *reused = fan.reused;
  if (!fed) return false;
  std::size_t pos = 0;
  while (pos < prompts.size()) {
    const std::size_t remaining = prompts.size() - pos;
    const std::size_t free = std::size_t(std::max(engine.free_sequences(), 0));
    // The base can serve a prompt itself only in the last batch, because later batches still fork
    // from it. With three prompts, one free sequence and a live base, 1 + 1 < 3 gives a batch of
    // one; then 1 + 1 >= 2 makes the other two the final batch, one on a fork and one on the base.
    const bool final = free + (fan.base != -1 ? 1 : 0) >= remaining;
    // At least one prompt is tried even with nothing free, so a full engine ends in an error and
    // not in a loop over empty batches.
    const std::size_t batch = final ? remaining : std::max<std::size_t>(1, free);
    const std::vector<std::vector<std::int32_t>> slice(
        prompts.begin() + std::ptrdiff_t(pos), prompts.begin() + std::ptrdiff_t(pos + batch));
    // Scoped to one pass of the loop: its sequences go back before `free_sequences()` is asked
    // again, and also on an early return or a throw.
    Releaser opened(engine);
    if (!fan.open(slice, final, opened.ids, 0)) return false;
    for (std::size_t k = 0; k < opened.ids.size(); ++k) take(pos + k, opened.ids[k]);
    pos += opened.ids.size();
  }
  return true;
}

}  // namespace

// The default branch covers `none` and values outside the enum, so the result is never null.
const char* written_name(Written w) {
  switch (w) {
    case Written::answer:
      return "answer";
    case Written::call:
      return "call";
    case Written::cut:
      return "cut";
    default:
      return "none";
  }
}

// The first trigger splits the text: what stands before it is not checked, and what follows must
// match the grammar as a whole. If the grammar takes just "yes!" and the trigger is "<call>", then
// "x<call>yes!" is a call.
Written written_under(const std::shared_ptr<const gbnf::Grammar>& grammar,
                      const std::string& trigger, const std::string& text) {
  if (!grammar) return Written::none;
  std::string_view checked = text;
  if (!trigger.empty()) {
    const std::size_t at = text.find(trigger);
    if (at == std::string::npos) return Written::answer;
    checked.remove_prefix(at + trigger.size());
  }
  gbnf::Matcher matcher(grammar);
  // Both ways of failing count as cut: text the grammar rejects, and text that is a valid start
  // but stops early, such as "<call>yes".
  if (!matcher.accept(checked)) return Written::cut;
  return matcher.complete() ? Written::call : Written::cut;
}

// Asks once per ordering and averages, so that a leaning towards one letter or position weighs
// less. Bad arguments throw before the engine is driven.
Choice Reasoner::choose(const std::vector<ChatMessage>& conversation,
                        const std::vector<std::string>& options, int passes,
                        const std::string& question, std::int32_t sequence) {
  check_conversation(conversation, "choose");
  const Tokenizer& tok = engine.tokenizer();
  const std::size_t m = options.size();
  if (m < 2 || m > 8) throw std::invalid_argument("choose: between two and eight options");
  // The cap at m keeps the orderings distinct: the largest rotation is then m - 2, which never
  // comes round to the identity.
  const std::size_t count = passes < 1 ? 1 : std::min(std::size_t(passes), m);

  // Ordering i shows option order[i][j] at position j: the identity, the
  // reverse, then rotations by i - 1.
  std::vector<std::vector<std::size_t>> order(count, std::vector<std::size_t>(m));
  // For four options the rows are 0123, 3210, 1230 and 2301.
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t j = 0; j < m; ++j)
      order[i][j] = i == 0 ? j : i == 1 ? m - 1 - j : (j + i - 1) % m;

  std::vector<std::string> letters;
  for (std::size_t j = 0; j < m; ++j) letters.emplace_back(1, char('A' + j));
  const auto forms = label_forms(tok, letters);

  std::vector<std::vector<std::int32_t>> prompts;
  for (const auto& shown : order) {
    std::string text;
    // Emptiness is tested on the untrimmed question, so one made of blanks still adds its newline
    // and selects the shorter ending.
    if (!question.empty()) text = runtime::grammar::trim(question) + "\n";
    text += "Options:";
    for (std::size_t k = 0; k < m; ++k)
      text += "\n" + letters[k] + ". " + runtime::grammar::trim(options[shown[k]]);
    text += question.empty() ? "\nAnswer with the letter of the best option only."
                             : "\nAnswer with the letter only.";
    prompts.push_back(prompt_with(tok, conversation, text));
  }

  Choice result;
  result.probabilities.assign(m, 0.0);
  const bool complete = read_family(
      engine, prompts, sequence, &result.reused_tokens, [&](std::size_t i, std::int32_t seq) {
        const std::vector<double> at_position = label_probs(engine, seq, forms);
        std::vector<double> by_option(m, 0.0);
        // Letters belong to positions, so each probability is moved back to the option shown
        // there. In the reverse of three options, A shows option 2 and its probability lands in
        // by_option[2].
        for (std::size_t k = 0; k < m; ++k) by_option[order[i][k]] = at_position[k];
        result.passes.push_back(std::move(by_option));
      });
  // After an interrupt the means stay 0, while `passes` keeps the orderings already read.
  if (!complete) return result;
  for (const auto& pass : result.passes)
    for (std::size_t j = 0; j < m; ++j) result.probabilities[j] += pass[j];
  for (double& p : result.probabilities) p /= double(result.passes.size());
  result.best = 0;
  // The strict comparison leaves a tie with the lower index.
  for (std::size_t j = 1; j < m; ++j)
    if (result.probabilities[j] > result.probabilities[std::size_t(result.best)]) result.best = int(j);
  return result;
}

// Checks its own arguments first so that errors carry its name, then leaves the work to `choose`.
// With `passes` below 1 it uses up to four orderings: three for three answers, four for five.
Choice Reasoner::best_of(const std::vector<ChatMessage>& conversation,
                         const std::vector<std::string>& answers, int passes) {
  check_conversation(conversation, "best_of");
  if (answers.size() < 2 || answers.size() > 8)
    throw std::invalid_argument("best_of: between two and eight answers");
  const int n = static_cast<int>(answers.size());
  return choose(conversation, answers, passes < 1 ? std::min(n, 4) : passes,
                "Do not answer the message above. Several answers to it follow. Which one serves "
                "the person who asked best: correct, useful to them, and clear? Judge what the "
                "answers say, not how long they are.",
                -1);
}

// Gives the probability of Yes for each statement; -1 marks one that was not read, which no
// probability can be mistaken for.
std::vector<double> Reasoner::check_all(const std::vector<ChatMessage>& conversation,
                                        const std::vector<std::string>& statements) {
  check_conversation(conversation, "check_all");
  const Tokenizer& tok = engine.tokenizer();
  const auto forms = label_forms(tok, {"Yes", "No"});
  std::vector<double> out(statements.size(), -1.0);
  if (statements.empty()) return out;
  std::vector<std::vector<std::int32_t>> prompts;
  for (const std::string& s : statements)
    prompts.push_back(prompt_with(tok, conversation, runtime::grammar::trim(s) + " Answer Yes or No."));
  // The return value can be dropped, since the entries still at -1 show what an interrupt left
  // unread.
  read_family(engine, prompts, -1, nullptr, [&](std::size_t i, std::int32_t seq) {
    out[i] = label_probs(engine, seq, forms)[0];
  });
  return out;
}

}  // namespace kelvo::reason
