// part_join.h: the writers' texts of a long answer joined into one answer.
//
// `join_parts` runs after every piece of text a writer produces (and once at
// the end), so the joined answer is current while the parts stream in:
//
//   prose:  trim each text, drop empty ones, join with "\n\n"
//   code:   unfence each text, drop empty ones, join with "\n" and wrap the
//           whole in one fenced block: "```" lang "\n" ... "\n```"
//
// A fence mark is a run of at least three backquotes. Writers of code parts
// are told to write no fences, but models often wrap a part in one anyway;
// `unfence` takes off such a wrapper without losing code:
//   - the opening fence goes only when the first line is a fence line (the
//     mark and an info word such as "python", no other backquote);
//   - the closing fence goes only when the last line is a fence mark alone
//     and it does not close a block that opened inside the text;
//   - any other line, the last one included, is kept whole ("x```" stays).
// The outer fence of a joined code answer is longer than any run of
// backquotes inside it, so fences kept inside (a Markdown file's code
// blocks) cannot close it early.
//
// Single pass, linear in the texts' length; pure, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/prompts/outline.h"

namespace kelvo::runtime::grammar {

// The answer so far from the writers' `texts` (in outline order; their number
// need not match the parts). Only the outline's form and language are read.
// Empty when nothing is kept.
std::string join_parts(const Outline& outline, const std::vector<std::string>& texts);

// One written code part without the fence lines that wrap it, then without
// leading blank lines and trailing white space.
std::string unfence(std::string_view text);

// `text` without its leading blank lines (the indentation of the first kept
// line stays) and without trailing ASCII white space; empty when blank.
std::string trim_blank_lines(std::string_view text);

}  // namespace kelvo::runtime::grammar
