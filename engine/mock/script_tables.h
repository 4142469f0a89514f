// script_tables.h: the scripted model's fixed word tables.
//
// The tables are part of the script's output: approach names, topics and line
// sentences are built from them, so a change here changes every mock run and
// every recording made with one. Internal to engine/mock.
#pragma once

#include <array>
#include <string_view>

namespace kelvo::script {

// Approach names are built from these words, by index.
inline constexpr std::array<std::string_view, 50> kNameWords = {
    "cost",     "first",   "principles", "risk",    "user",     "value",      "outcome",
    "floor",    "seat",    "based",      "simple",  "growth",   "data",       "market",
    "test",     "incremental", "bold",   "pilot",   "hybrid",   "tiered",     "long",
    "term",     "quick",   "win",        "safety",  "margin",   "demand",     "evidence",
    "expert",   "customer", "team",      "budget",  "scale",    "local",      "staged",
    "rollout",  "fallback", "plan",      "measure", "adapt",    "constraint", "model",
    "trust",    "speed",   "quality",    "share",   "partner",  "build",      "buy",
    "delay"};

inline constexpr std::array<std::string_view, 17> kTopicWords = {
    "cost",         "risk",        "timing",        "demand",     "the budget",
    "the team",     "the evidence", "the first month", "customer value", "the margin",
    "the fallback", "trust",       "the main constraint", "growth", "quality",
    "the schedule", "the baseline"};

// Line sentences; "{n}" is the approach name, "{a}" and "{b}" are topics.
inline constexpr std::array<std::string_view, 10> kLineTemplates = {
    "From the {n} angle, the first step is to look at {a} and {b}.",
    "This means the key numbers are {a} and {b}, which set the range of sensible options.",
    "A risk here is that {a} changes faster than expected, so the plan needs a check after the "
    "first month.",
    "If that holds, the answer leans toward {a} with a clear limit on {b}.",
    "Concretely, start small, measure {a}, and expand only when the evidence supports it.",
    "The weak point of this view is {b}, which it can only estimate.",
    "Compared with the obvious choice, this approach costs more at first but protects {a}.",
    "One way to test it quickly is a small trial where {a} is tracked every week.",
    "The trade-off is simple: more control over {a} in exchange for slower progress on {b}.",
    "In numbers, a ten percent change in {a} moves the result more than doubling {b}."};

// Pieces that become single tokens: punctuation and the control tags of the
// deliberation's reply formats.
inline constexpr std::array<std::string_view, 40> kPieces = {
    ".",        ",",         ":",         ";",          "?",        "!",       "\"",
    "\n",       "\n\n",      " (",        ")",          " -",       "-",       "'",
    " a",       "=",         "[",         "]",          "/",        "[ANSWER]", "[PROPOSE]",
    "[CLARIFY]", "[FORK]",   "[/FORK]",   "[APPROACH",  " id=",     " name=\"", "\"]",
    "[/APPROACH]", "[NOTE]", "[/NOTE]",   "[BOARD]",    "[/BOARD]", "[MEASURE]", "[/MEASURE]",
    ". ",       ", ",        "...",       " percent",   " ten"};

// The words of the deliberation's prompts and replies (184, one space apart).
inline constexpr std::string_view kWordList =
    "Established that drives the outcome open problem how to early Here is short answer "
    "In short build on considered approaches main basis this question answer recommend "
    "because which means also worth noting the best option is Option Approach Note lines "
    "reasoning about Question Below are each from a different Reply with letter only "
    "Develop work it out concretely perspective Write note colleagues findings verdict "
    "recommendation continue your line keep own Use what helps where contradicts resolve "
    "explicitly take further make more concrete answer my directly now without listing "
    "Kelvo careful assistant works through hard questions exploring several perspectives "
    "parallel before answering start every reply with either has one clear weighing "
    "alternatives would add nothing then defensible sentences analysis followed by entry "
    "per genuinely idea name yourself two to four lowercase hyphenated words specific "
    "must be not rephrasings never pad list always write language of record previous "
    "deliberation conversation for decide depends on what matters most here and there is "
    "no single right weigh option should we price per pilot or my is capital France "
    "Paris yes no it Yes No Found Open None these";

}  // namespace kelvo::script
