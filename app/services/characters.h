// characters.h: texts cut by user-perceived characters.
//
//   firstCharacters("e\u0301te\u0301", 2)   // "e\u0301t": the accent stays on its e
//
// A character here is an extended grapheme cluster (ICU's character break
// rules): a letter with its combining marks, a flag (two regional
// indicators), an emoji with its skin tone, or a family of emoji joined by
// zero-width joiners counts once and is never split. Texts are UTF-8; an
// invalid byte counts as a character of its own.
//
// Keeps no state; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::app {

// The first `n` characters of `text` (all of it when it has no more).
// Should ICU fail, the cut falls back to code points, which still never
// splits a UTF-8 sequence.
std::string firstCharacters(std::string_view text, std::size_t n);

}  // namespace kelvo::app
