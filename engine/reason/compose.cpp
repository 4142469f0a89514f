// compose.cpp: the plan, its filter, the sections in batches over one Fan,
// the title check and the assembly.
#include "engine/reason/compose.h"

#include <algorithm>
#include <stdexcept>

#include "engine/base/tokenizer.h"
#include "engine/reason/calculator.h"
#include "engine/reason/reasoner.h"
#include "engine/runtime/answer_keys.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::reason {
namespace {

using runtime::grammar::trim;

constexpr const char* kMarkers = " *-#).0123456789";

bool opening_or_closing(const std::string& title) {
  static const char* const labels[] = {"intro",   "introduction", "summary",       "conclusion",     "conclusions",
                                       "closing", "wrapup",       "finalthoughts", "closingthoughts"};
  // Whole labels are compared, so "**Conclusion**" and "Final Thoughts" match, while a title that
  // merely contains such a word is kept.
  const std::string l = label_of(title);
  return std::any_of(std::begin(labels), std::end(labels), [&](const char* x) { return l == x; });
}

std::string title_of(const std::string& line) {
  const std::size_t sep = line.find_first_of(":|");
  return sep == std::string::npos ? line : line.substr(0, sep);
}

// Plan lines from free text: list items, or lines whose first ':' or '|'
// stands at index 1 to 60.
std::vector<std::string> free_lines(const std::string& text, std::size_t most) {
  std::vector<std::string> out;
  std::size_t from = 0;
  // With <=, empty text or a final newline gives one more, empty line, which the test at the end
  // of the loop rejects.
  while (from <= text.size() && out.size() < most) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(std::string_view(text).substr(from, end - from));
    from = end + 1;
    // A line of markers alone gives npos, which substr would throw on; min turns it into the
    // line's length. For "2) Risks" skip is 3.
    const std::size_t skip = std::min(line.find_first_not_of(kMarkers), line.size());
    line = clean(line.substr(skip));
    const std::size_t sep = line.find_first_of(":|");
    // A removed marker makes the line a list item whatever follows. Without one, "Here it is." has
    // no separator and is dropped.
    if (skip > 0 || (sep != std::string::npos && sep >= 1 && sep <= 60)) out.push_back(line);
  }
  return out;
}

// A section without a first line that repeats its title.
std::string without_title(const std::string& text, const std::string& title) {
  const std::size_t nl = text.find('\n');
  std::string first = trim(std::string_view(text).substr(0, nl));
  while (!first.empty() && (first.front() == ' ' || first.front() == '#' || first.front() == '*')) first.erase(0, 1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '*' || first.back() == ':')) first.pop_back();
  // "## Costs:" was stripped to "Costs" above and matches its title. On a mismatch the text is
  // returned as it came, not even trimmed.
  if (label_of(first) != label_of(title)) return text;
  return nl == std::string::npos ? std::string() : trim(std::string_view(text).substr(nl + 1));
}

}  // namespace

Composition Reasoner::compose(const std::vector<ChatMessage>& conversation, const ComposeOptions& o) {
  check_conversation(conversation, "compose");
  // Created before the engine is driven, so the figures cover the planning too.
  const CallMeter meter(engine);
  const Tokenizer& tok = engine.tokenizer();
  const Sampling sampling = with_bans(o.sampling, tok, false);
  const int n = std::clamp(o.max_sections, 2, 12);
  Composition out;
  // Each return goes through here, so a call cut short still reports its time and engine figures.
  const auto done = [&]() {
    out.engine = meter.stats();
    out.seconds = meter.seconds();
    return out;
  };

  // A caller's plan skips the block below, and with it the filter and the limit: twenty lines give
  // twenty sections.
  std::vector<std::string> lines = o.plan;
  if (lines.empty()) {
    {
      // This scope ends with the plan, so the planner's sequence is free again when the batches
      // are sized.
      Releaser held(engine);
      const std::int32_t s = engine.create();
      if (s == -1) throw std::runtime_error("compose: the engine has no free sequence");
      // Recorded at once, so that an error or early return below still releases it.
      held.ids.push_back(s);
      const std::string ask = "Do not write it yet. Plan it as a document: list its sections in order, " +
                              std::to_string(n) +
                              " at most, one per line, each as 'Section: <title> | <what it covers, in one "
                              "sentence>'. Write nothing else.";
      if (!engine.feed(s, prompt_with(tok, conversation, ask))) return done();
      std::vector<Piece> pieces(1);
      pieces[0].sequence = s;
      pieces[0].max_tokens = o.plan_tokens;
      if (!write_pieces(engine, pieces, sampling)) return done();
      out.tokens += pieces[0].tokens;
      out.plan_text = pieces[0].text;
    }
    // Two lines more than n are read, to make up for an opening and a closing section that the
    // filter may drop. At n = 12, 14 are read and the resize below cuts them back.
    lines = tagged_lines(out.plan_text, "Section:", n + 2);
    if (lines.size() < 2) lines = free_lines(out.plan_text, std::size_t(n + 2));
    std::vector<std::string> middle;
    for (const std::string& l : lines)
      if (!opening_or_closing(title_of(l))) middle.push_back(l);
    // Intro, Costs and Final Thoughts would leave one section, so such a plan stays whole.
    if (middle.size() >= 2) lines = std::move(middle);
    if (lines.size() > std::size_t(n)) lines.resize(std::size_t(n));
  }

  std::string listing;
  for (const std::string& line : lines) {
    const std::size_t sep = line.find_first_of(":|");
    const std::string title = trim(sep == std::string::npos ? line : line.substr(0, sep));
    // Skipped before it gets a number, so the numbers in the listing stay in step with titles and
    // covers.
    if (title.empty()) continue;
    const std::string covers = sep == std::string::npos ? std::string() : trim(line.substr(sep + 1));
    out.titles.push_back(title);
    out.covers.push_back(covers);
    listing += std::to_string(out.titles.size()) + ". " + title + (covers.empty() ? "" : ": " + covers) + "\n";
  }

  if (out.titles.size() < 2) {
    // Empty titles tell the caller that the document is in one piece; plan_text is kept.
    out.titles.clear();
    out.covers.clear();
    Releaser held(engine);
    const std::int32_t s = engine.create();
    if (s == -1) throw std::runtime_error("compose: the engine has no free sequence");
    held.ids.push_back(s);
    if (engine.feed(s, prompt_with(tok, conversation, ""))) {
      std::vector<Piece> pieces(1);
      pieces[0].sequence = s;
      pieces[0].max_tokens = 2 * o.section_tokens;
      // On an interrupt the document stays empty, and tokens keeps what the plan cost.
      if (write_pieces(engine, pieces, sampling)) {
        out.document = pieces[0].text;
        out.tokens += pieces[0].tokens;
      }
    }
    return done();
  }

  // Sized beforehand, so a section that is not reached is an empty string beside its title.
  out.sections.assign(out.titles.size(), std::string());
  // The prompts are alike up to the section number. Text that differs between sections belongs
  // after that point, or the shared part the Fan can feed once shrinks.
  std::vector<std::vector<std::int32_t>> prompts;
  for (std::size_t k = 0; k < out.titles.size(); ++k)
    prompts.push_back(prompt_with(
        tok, conversation,
        "I am having this written as a document, section by section. Its plan:\n" + listing +
            "\nWrite section " + std::to_string(k + 1) + " only: \"" + out.titles[k] +
            "\". Write it as that part of your complete answer to me would read: speak to me, be "
            "practical and specific, and use a short list or a few sub-points where they help. Keep to "
            "what the plan gives this section, so that it does not repeat the others. Do not write the "
            "section's title, an introduction to the document, or closing remarks about the document as "
            "a whole."));
  Fan fan(engine);
  if (!fan.read(prompts, -1)) return done();
  std::size_t written = 0;
  while (written < prompts.size()) {
    const std::size_t remaining = prompts.size() - written;
    // Without the max, a negative count would become a huge one in the cast.
    const std::size_t free = static_cast<std::size_t>(std::max(engine.free_sequences(), 0));
    // The last batch can use the base as a sequence too, hence the + 1. With a base, four free and
    // 12 sections, the batches are 4 and 4, and then 4 + 1 >= 4 makes the third one final.
    const bool final = free + (fan.base != -1 ? 1 : 0) >= remaining;
    // At least one prompt is taken even when nothing is free, so the loop cannot spin on empty
    // batches.
    const std::size_t take = final ? remaining : std::min(remaining, std::max<std::size_t>(free, 1));
    const std::vector<std::vector<std::int32_t>> batch(prompts.begin() + std::ptrdiff_t(written),
                                                       prompts.begin() + std::ptrdiff_t(written + take));
    // Released at the end of the round, so the next count of free sequences includes these again.
    Releaser seqs(engine);
    if (!fan.open(batch, final, seqs.ids, /*speculative=*/0)) return done();
    std::vector<Piece> pieces(seqs.ids.size());
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      pieces[k].sequence = seqs.ids[k];
      pieces[k].max_tokens = o.section_tokens;
    }
    // An interrupt drops this whole batch. Sections of earlier batches stay, and the document
    // stays empty because it is assembled after the loop.
    if (!write_pieces(engine, pieces, sampling)) return done();
    for (const Piece& p : pieces) {
      // The batch was cut from prompts in order, so written is the index of both the section and
      // its title.
      out.sections[written] = without_title(p.text, out.titles[written]);
      out.tokens += p.tokens;
      ++written;
    }
  }
  for (std::size_t k = 0; k < out.titles.size(); ++k) {
    if (k > 0) out.document += "\n\n";
    out.document += "## " + out.titles[k] + "\n\n" + out.sections[k];
  }
  return done();
}

std::vector<double> Reasoner::relevant(const std::vector<ChatMessage>& conversation,
                                       const std::vector<std::string>& notes) {
  check_conversation(conversation, "relevant");
  std::vector<std::string> questions;
  // One question per note, in the order of notes. Trimming lets the quotation marks close right
  // around the note's text.
  for (const std::string& note : notes)
    questions.push_back("Do not answer my message above yet. Here is a note from my files: \"" + trim(note) +
                        "\" Does this note hold information that is needed to answer my message?");
  return check_all(conversation, questions);
}

}  // namespace kelvo::reason
