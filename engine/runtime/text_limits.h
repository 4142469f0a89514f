// text_limits.h: bounding texts by tokens and tidying the end of generated text.
//
//   excerpt(tok, line_text, 300, false)   // "first 100 tokens … last 200 tokens"
//   clip(tok, fact, 60, true)             // cut to 60 tokens, back to a sentence end
//   ran_out(ended, failed, n, limit, full, text, true)   // cut at a limit? tidy the end
//   cut_at_control_tag(text)              // "... \n[ANSWER] x" -> "... \n"
//
// Token counts are the tokenizer's `encode` with special tokens recognised.
// Pieces of a text cut at a token boundary are rebuilt from the tokens' raw
// bytes and never start or end inside a UTF-8 character: a character split by
// the cut is dropped (rather than becoming U+FFFD), then the piece is made
// valid UTF-8 as `Tokenizer::decode` does. Text helpers use ASCII white space
// (space, \t, \n, \v, \f, \r).
//
// All functions are pure functions of their arguments and the tokenizer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo {
class Tokenizer;
}

namespace kelvo::runtime {

// The tags at which an answer stream is cut. "[APPROACH" has no closing
// bracket, so it matches an opening approach tag with attributes.
inline constexpr std::array<std::string_view, 10> kControlTags = {
    "[MEASURE]", "[/MEASURE]", "[APPROACH", "[/APPROACH]", "[FORK]",
    "[/FORK]",   "[ANSWER]",   "[/ANSWER]", "[PROPOSE]",   "[CLARIFY]",
};

inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// `text` unchanged when it has at most n tokens; otherwise, with tail_only,
// "…" and its last n tokens, else its first n/3 tokens, " … " and its last
// n - n/3 tokens.
std::string excerpt(const Tokenizer& tokenizer, const std::string& text, std::int32_t n,
                    bool tail_only);

// The trimmed text, or when it has more than n tokens its first n tokens:
// with at_sentence cut back to the last ". " "! " or "? " when that lies past
// a third of the cut (kept without ellipsis), otherwise trimmed with "…".
std::string clip(const Tokenizer& tokenizer, const std::string& text, std::int32_t n,
                 bool at_sentence);

// True when a finished stream ran out: it neither ended with an end token nor
// failed, and reached its limit or the context end. Then, with trim, `text` is
// cut back to the later of its last line feed and its last sentence end, when
// that keeps at least half of it, and trimmed.
bool ran_out(bool ended, bool failed, std::int32_t count, std::int32_t limit, bool context_full,
             std::string& text, bool trim);

// Cuts `text` at the earliest control tag (the tag and everything after it go;
// white space before it stays) and returns true; false when there is none.
bool cut_at_control_tag(std::string& text);

// Token limit of an answer stream on a sequence of `length` tokens: the room
// left before the context end less 64, or `answer_ceiling` when positive and
// smaller; never below 16.
std::int32_t answer_limit(std::int32_t context_max, std::int32_t length,
                          std::int32_t answer_ceiling);

}  // namespace kelvo::runtime
