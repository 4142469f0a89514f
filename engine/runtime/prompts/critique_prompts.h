// critique_prompts.h: the studio's critique and its Yes/No check of each edit.
//
// The shared prompt shows the document once; each critic forks it and is
// asked for edits in a fixed format, one edit as three lines, edits separated
// by a blank line, the reply closed by "Done":
//
//   Find: {the exact passage copied from the document}
//   Replace: {its replacement; blank to delete it}
//   Why: {one short reason}
//
//   Done
//
// Every edit read back is then put to the model as a Yes/No question
// (`studio_check_turn`) on a fresh fork of the same shared prompt. Pieces
// shared with the other studio prompts are in studio_prompts.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::runtime::grammar {

// The labels of the edit format, as the critique turn names them and the
// studio reads them back.
inline constexpr std::string_view kEditFind = "Find:";
inline constexpr std::string_view kEditReplace = "Replace:";
inline constexpr std::string_view kEditWhy = "Why:";
inline constexpr std::string_view kEditsDone = "Done";

// Phrases by which a reader of prompts (the scripted model) tells the turns
// apart and finds their pieces.
inline constexpr std::string_view kCritiquePhrase = "as the critic for ";
inline constexpr std::string_view kEditLimitLead = "Propose at most ";
inline constexpr std::string_view kStudioCheckPhrase = "A reviewer suggests this edit.";
inline constexpr std::string_view kCheckWith = "With: \"";

// The document to review (quoted as it is) and, when not blank, what it is for.
std::string studio_critique_shared(std::string_view document, std::string_view brief);

// One critic's request for at most max(max_edits, 1) edits.
std::string studio_critique_turn(std::string_view name, std::string_view instruction,
                                 std::int32_t max_edits);

// Whether making one suggested edit improves the document. `find` and
// `replace` are shown as they are (quoted, untrimmed); a blank `why` is left out.
std::string studio_check_turn(std::string_view find, std::string_view replace,
                              std::string_view why);

}  // namespace kelvo::runtime::grammar
