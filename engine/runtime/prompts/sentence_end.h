// sentence_end.h: does a generated text stop at a sentence boundary?
//
// Stop rules of generation. Both ignore trailing spaces and tabs and are false
// for an empty or blank text.
//
//   text             ends_sentence   ends_sentence_clean
//   "It works: "     true            false   (a colon opens more)
//   "Wait…"          true            false
//   "Step 3."        true            false   (a list number)
//   "See e.g."       true            false   (an abbreviation)
//   "John F."        true            false   (an initial)
//   "In 2019."       true            true    (a year or an amount)
//   "(see above)."   true            true
#pragma once

#include <string_view>

namespace kelvo::runtime::grammar {

// True after a line break, ".", "!", "?" or ":", after ")", '"' or "*" that
// follows ".", "!" or "?", and after "。" or "…".
bool ends_sentence(std::string_view text);

// The stricter test: a line break, "!", "?", "。", a closer after ".", "!"
// or "?", or a full stop that does not end a list number, an abbreviation or
// an initial.
bool ends_sentence_clean(std::string_view text);

}  // namespace kelvo::runtime::grammar
