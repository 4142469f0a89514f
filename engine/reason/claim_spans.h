// claim_spans.h: the checkable claims of an answer and how confidently the
// model wrote each of them.
//
//   std::vector<reason::ClaimSpan> spans = reason::claim_spans(answer, "Final answer:");
//   std::vector<reason::SpanSignals> sig =
//       reason::span_signals(spans, traces, answer_offset, full_text.size());
//
// A claim span is a byte range of the answer text of one kind:
//   "result"  what follows the result marker to the end of its line (or, when
//             that is empty, the next non-blank line), decoration trimmed
//             (ASCII white space, '$', '*', '_', '`'); found first
//   "number"  digits joined by ',', '.', '/' or ':' before a digit, with an
//             optional '%'; not a list marker ("1. " at a line start) and not
//             the coefficient of a one-letter unit or variable ("3x")
//   "time"    a number of the form h:mm or hh:mm
//   "name"    capitalised words joined by single spaces ("New York City"),
//             none of them a glue word; one-letter words never start one
// Character classes are ASCII; positions are bytes of the answer as written.
//
// A token trace is one record per token a sample produced, in order; a
// token's text runs from its `offset` to the next trace's (the last one to the
// end of the sample's text). The signals of a span come from the sampled
// (not forced) tokens whose text overlaps it:
//   logprob, entropy, gap     straight from the step that produced the token
//   drop                      the token's logit minus the next step's log
//                             normaliser: how far the model's confidence fell
//                             once the token was in; not taken when text was
//                             inserted between the two steps
//
// Both functions are pure, never fail and may run on several threads at once;
// the glue-word list is sorted once under the language's one-time static
// initialisation and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::reason {

struct ClaimSpan {
  std::string kind;       // "result", "name", "number" or "time"
  std::size_t begin = 0;  // first byte in the answer text
  std::size_t end = 0;    // byte after the span
};

// One produced token. `normalizer` and `gap` are a TokenEvent's `log_norm`
// and `margin`.
struct TokenTrace {
  std::uint64_t offset = 0;  // length of the sample's text before this token's text
  float logprob = 0.0f;
  float entropy = 0.0f;
  float normalizer = 0.0f;
  float logit = 0.0f;
  float gap = 0.0f;           // best logit minus the runner-up's, at most 16
  bool forced = false;        // written without sampling
  bool after_insert = false;  // text was fed outside stepping just before this token
};

// Statistics are 0 when their count is 0.
struct SpanSignals {
  std::string kind;
  std::size_t begin = 0;
  std::size_t end = 0;
  int tokens = 0;  // sampled tokens overlapping the span
  double min_logprob = 0;
  double mean_logprob = 0;
  double max_entropy = 0;
  double min_gap = 0;
  int drops = 0;  // those tokens whose next trace exists and is not after an insert
  double min_drop = 0;
  double max_drop = 0;
  double mean_drop = 0;
};

// The spans of `answer`, by `begin`; equal `begin`s keep the order found (the
// result span first). An empty or colon-only `marker` gives no result span.
std::vector<ClaimSpan> claim_spans(std::string_view answer, std::string_view marker);

// One SpanSignals per span, in order. `offset` is where the answer starts in
// the sample's full text, to which the traces' offsets refer, and
// `text_length` is that full text's length.
std::vector<SpanSignals> span_signals(const std::vector<ClaimSpan>& spans,
                                      const std::vector<TokenTrace>& traces, std::uint64_t offset,
                                      std::uint64_t text_length);

// Whether a lower-case word is one of the 143 words that never start or
// continue a name ("the", "answer", "step", "therefore" ...).
bool glue_word(std::string_view word);

}  // namespace kelvo::reason
