// converge_prompt.cpp: the final-answer prompt.
#include "engine/runtime/prompts/converge_prompt.h"

#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/line_prompts.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::runtime::grammar {
namespace {

// "the approach \"{name}\": {idea}\n{text}\n\n" after its lead-in.
void append_shown_line(std::string& m, const ConvergeLine& line) {
  m += quote(line.seed.name);
  m += "\": ";
  m += quote(line.seed.idea);
  m += '\n';
  m += quote(line.text);
  m += "\n\n";
}

}  // namespace

std::string converge_turn(const ConvergeLine& winner, const std::vector<ConvergeLine>& drawn_on,
                          const std::vector<ConvergeLine>& set_aside, bool direct, bool blend,
                          std::string_view layout) {
  if (direct) {
    std::string request(kDirectNowPhrase);
    request += '.';
    return opening_increment(request);
  }
  std::string m(kMeasureOpen);
  m += '\n';
  m += kMainBasis;
  append_shown_line(m, winner);
  for (const ConvergeLine& d : drawn_on) {
    m += "Also worth drawing on: the approach \"";
    append_shown_line(m, d);
  }
  if (!set_aside.empty()) {
    m += "Other approaches considered and set aside:\n";
    for (const ConvergeLine& s : set_aside) {
      m += "- \"";
      m += quote(s.seed.name);
      m += "\": ";
      m += quote(s.seed.idea);
      if (!s.reason.empty()) {
        m += " Set aside because ";
        m += quote(s.reason);
        m += '.';
      }
      if (!s.notes.empty()) {
        m += " Note: ";
        m += quote(s.notes.back());
      }
      m += '\n';
    }
  }
  m += kMeasureClose;
  m += '\n';
  if (layout.empty()) {
    m += "When the question asks for a decision or choice, state a clear recommendation, the "
         "strongest arguments for and against the real options, the key assumptions, and what "
         "would change the advice.\n";
  } else {
    m += "Lay the answer out like this: ";
    m += quote(trim_view(layout));
    m += " Leave out any part of this layout that my question does not ask for.\n";
  }
  if (blend) {
    m += "Now write the final answer to my question, addressed to me, as your own advice. Weigh "
         "all of the above: lead with what the main basis supports, bring in what the others add, "
         "and where they pull in different directions say which consideration should win for me "
         "and why, and what would change the advice. Respect what the set-aside approaches ruled "
         "out.";
  } else {
    m += "Now write the final answer to my question, addressed to me, as your own advice. Build "
         "it on the main basis; work in what is sound from the others where it adds something or "
         "corrects it; respect what the set-aside approaches ruled out.";
  }
  m += " Organise it around my question, not around the material above: do not name the "
       "approaches or walk through them one by one, and do not mention lines, approaches, "
       "perspectives, notes, scores or this process. Begin with the substance itself, not with a "
       "sentence announcing what the answer will cover. Answer in the language of my question.";
  return opening_increment(m);
}

}  // namespace kelvo::runtime::grammar
