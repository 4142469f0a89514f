// part_prompts.cpp: writer, long-form and seam turns.
#include "engine/runtime/prompts/part_prompts.h"

#include <cassert>

#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::runtime::grammar {
namespace {

// "End of part {i + 1}:\n{end}\n\nStart of part {i + 2}:\n{start}"
void append_passages(std::string& u, std::size_t index, std::string_view end,
                     std::string_view start) {
  // Both seam builders call this, so the question and the repair request show the passages in one
  // layout.
  u += kSeamEnd;
  u += std::to_string(index + 1);
  u += ":\n";
  // Quoting keeps a marker inside a passage from ending the turn early: "<|im_end|>" comes out as
  // "(im_end)".
  u += quote(end);
  u += "\n\n";
  u += kSeamStart;
  u += std::to_string(index + 2);
  u += ":\n";
  u += quote(start);
}

}  // namespace

std::string part_turn(const Outline& outline, std::size_t index) {
  const std::size_t n = outline.parts.size();
  assert(index < n);
  // This must come before parts[index] is read, because the assert vanishes under NDEBUG. With an
  // empty outline n is 0, so every index returns here.
  if (index >= n) return {};
  const OutlinePart& p = outline.parts[index];
  std::string u(kPartPhrase);
  u += std::to_string(index + 1);
  u += " of ";
  u += std::to_string(n);
  u += " only: \"";
  u += quote(p.title);
  u += "\". It covers: ";
  u += quote(p.contract);
  u += '\n';
  // The guard keeps index - 1 from wrapping around at 0. The neighbour's number is plain index,
  // since part i counted from 0 is part i + 1 for the model: index 1 says "It follows part 1".
  if (index > 0) {
    const OutlinePart& q = outline.parts[index - 1];
    u += "It follows part ";
    u += std::to_string(index);
    u += " (\"";
    u += quote(q.title);
    u += "\"), which covers: ";
    u += quote(q.contract);
    u += '\n';
  }
  // The last part gets no such sentence: with n = 3 and index 2, 3 < 3 is false. An outline of one
  // part names neither neighbour.
  if (index + 1 < n) {
    const OutlinePart& r = outline.parts[index + 1];
    u += "Part ";
    u += std::to_string(index + 2);
    u += " (\"";
    u += quote(r.title);
    u += "\") comes right after it and covers: ";
    u += quote(r.contract);
    u += '\n';
  }
  // join_parts makes the same exact comparison, so writers are told to leave out fences just when
  // the join adds the outer one. A form such as "Code" falls to the prose branch, the only one
  // that states the token budget.
  if (outline.form == "code") {
    u += kPartCodePhrase;
    u += " of this part, exactly as it continues the file: no code fences, no explanation and "
         "nothing that belongs to another part. Use the names the plan gives.";
  } else {
    u += "Write only this part, as it will appear in the final answer, in about ";
    u += std::to_string(p.tokens);
    u += " tokens: no introduction or conclusion for the whole answer unless this part is one, "
         "nothing that belongs to another part, no plan and no tags. If the answer has section "
         "headings, start with this part's heading. Write in the language of my question.";
  }
  // Titles and contracts were quoted one by one before this point, so the turn markers are added
  // around text that is already defused. Quoting the finished turn instead would break its own
  // markers.
  return opening_increment(u);
}

std::string longform_turn() {
  std::string u = "Before you answer: is what I asked for ";
  u += kLongformPhrase;
  u += ", such as a document, guide, plan, report or complete program, rather than a short "
       "answer? ";
  u += kYesNoOnly;
  return follow_up_increment(u);
}

std::string seam_turn(std::size_t index, std::string_view end, std::string_view start) {
  // Index 3 gives "4" and "5". The seam index is that of the left part, and no outline is at hand
  // to check that a right part exists, so the caller must pass an index that has a successor.
  const std::string left = std::to_string(index + 1), right = std::to_string(index + 2);
  std::string u(kSeamHead);
  u += left;
  u += ' ';
  u += kSeamPhrase;
  u += ' ';
  u += right;
  u += " begins in the joined answer.\n\n";
  append_passages(u, index, end, start);
  u += "\n\nDoes the start of part ";
  u += right;
  u += " follow on from the end of part ";
  u += left;
  u += " without a gap and without repeating it? A new section with its own heading is fine. ";
  u += kYesNoOnly;
  return opening_increment(u);
}

std::string seam_repair_turn(std::size_t index, std::string_view end, std::string_view start) {
  std::string u = "The end of part ";
  u += std::to_string(index + 1);
  u += " and the start of part ";
  u += std::to_string(index + 2);
  u += " below ";
  u += kRepairPhrase;
  // The request asks for text, not a verdict, so kYesNoOnly is left out here; its absence also
  // separates this turn from seam_turn.
  u += ": there is a gap, a repetition or a restart. Rewrite the two passages as one passage that "
       "reads continuously, keeping their content and formatting. Write only the rewritten "
       "passage.\n\n";
  append_passages(u, index, end, start);
  return opening_increment(u);
}

}  // namespace kelvo::runtime::grammar
