// kelvo_script.cpp: the scripted model's options, word tables and vocabulary.
//
// The tables are part of the script's output: approach names, topics and line
// sentences are built from them, so a change here changes every mock run and
// every recording made with one.
#include "engine/mock/kelvo_script.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "engine/mock/mock_engine.h"
#include "engine/mock/mock_tokenizer.h"

namespace kelvo {
namespace {

// Approach names are built from these words, by index.
constexpr std::array<std::string_view, 50> kNameWords = {
    "cost",     "first",   "principles", "risk",    "user",     "value",      "outcome",
    "floor",    "seat",    "based",      "simple",  "growth",   "data",       "market",
    "test",     "incremental", "bold",   "pilot",   "hybrid",   "tiered",     "long",
    "term",     "quick",   "win",        "safety",  "margin",   "demand",     "evidence",
    "expert",   "customer", "team",      "budget",  "scale",    "local",      "staged",
    "rollout",  "fallback", "plan",      "measure", "adapt",    "constraint", "model",
    "trust",    "speed",   "quality",    "share",   "partner",  "build",      "buy",
    "delay"};

constexpr std::array<std::string_view, 17> kTopicWords = {
    "cost",         "risk",        "timing",        "demand",     "the budget",
    "the team",     "the evidence", "the first month", "customer value", "the margin",
    "the fallback", "trust",       "the main constraint", "growth", "quality",
    "the schedule", "the baseline"};

// Line sentences; "{n}" is the approach name, "{a}" and "{b}" are topics.
constexpr std::array<std::string_view, 10> kLineTemplates = {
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
constexpr std::array<std::string_view, 40> kPieces = {
    ".",        ",",         ":",         ";",          "?",        "!",       "\"",
    "\n",       "\n\n",      " (",        ")",          " -",       "-",       "'",
    " a",       "=",         "[",         "]",          "/",        "[ANSWER]", "[PROPOSE]",
    "[CLARIFY]", "[FORK]",   "[/FORK]",   "[APPROACH",  " id=",     " name=\"", "\"]",
    "[/APPROACH]", "[NOTE]", "[/NOTE]",   "[BOARD]",    "[/BOARD]", "[MEASURE]", "[/MEASURE]",
    ". ",       ", ",        "...",       " percent",   " ten"};

// The words of the deliberation's prompts and replies (184, one space apart).
constexpr std::string_view kWordList =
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

// The assistant opener with an empty think block: where the model's own
// writing begins in a prompt.
[[maybe_unused]] const std::string kAsst = "<|im_start|>assistant\n<think>\n\n</think>\n\n";

std::int32_t low32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

void read_int(const json::Value& v, std::int32_t& field) {
  if (v.is_number()) field = low32(v.as_int(0));
}

void read_text(const json::Value& v, std::string& field) {
  if (v.is_string()) field = v.as_string();
}

}  // namespace

KelvoScript::Opts read_kelvo_options(const json::Value& o) {
  KelvoScript::Opts opts;
  read_int(o["prefer"], opts.prefer);
  if (o["position_bias"].is_number()) opts.position_bias = o["position_bias"].as_number(1.5);
  read_text(o["direct"], opts.direct);
  read_text(o["clarify"], opts.clarify);
  read_int(o["approaches"], opts.approaches);
  opts.misbehave = o["misbehave"].as_bool(false);
  for (const json::Value& e : o["empty_lines"].items()) {
    opts.empty_lines.insert(e.is_number() ? low32(e.as_int(0)) : 0);
  }
  read_int(o["throw_line"], opts.throw_line);
  read_text(o["throw_text"], opts.throw_text);
  read_text(o["inject"], opts.inject);
  read_text(o["answer_tail"], opts.answer_tail);
  read_int(o["reject_line"], opts.reject_line);
  read_text(o["playbook"], opts.playbook);
  read_text(o["judge"], opts.judge);
  read_int(o["line_sentences"], opts.line_sentences);
  read_text(o["fact_ungrounded"], opts.fact_ungrounded);
  read_text(o["fact_transient"], opts.fact_transient);
  read_text(o["fact_duplicate"], opts.fact_duplicate);
  read_text(o["fact_conflict"], opts.fact_conflict);
  read_int(o["fanout_parts"], opts.fanout_parts);
  read_text(o["fanout_form"], opts.fanout_form);
  read_text(o["outline"], opts.outline);
  read_text(o["longform"], opts.longform);
  read_int(o["seam_fail"], opts.seam_fail);
  opts.part_headings = o["part_headings"].as_bool(true);
  read_int(o["studio_edits"], opts.studio_edits);
  opts.studio_misquote = o["studio_misquote"].as_bool(false);
  read_text(o["studio_no"], opts.studio_no);
  return opts;
}

std::shared_ptr<const KelvoScript> make_kelvo_script(std::string_view options_text) {
  const json::Value options = json::parse_or_null(options_text.empty() ? "{}" : options_text);
  return std::make_shared<const KelvoScript>(read_kelvo_options(options));
}

std::unique_ptr<Engine> make_kelvo_mock_engine(std::string_view options_text) {
  return make_mock_engine(options_text, make_kelvo_script(options_text));
}

std::unique_ptr<Tokenizer> make_kelvo_mock_tokenizer() {
  return make_mock_tokenizer(make_kelvo_script("{}").get());
}

MockVocabulary KelvoScript::vocabulary() const {
  MockVocabulary v;
  v.texts.reserve(kNameWords.size() + kTopicWords.size() + kLineTemplates.size() + 1);
  for (std::string_view w : kNameWords) v.texts.emplace_back(w);
  for (std::string_view w : kTopicWords) v.texts.emplace_back(w);
  for (std::string_view t : kLineTemplates) v.texts.emplace_back(t);
  v.texts.emplace_back(kWordList);

  // A name word and its closing quote in one token lets an approach name end
  // in the same step as its last word.
  for (std::string_view w : kNameWords) v.pieces.push_back(std::string(w) + '"');
  for (std::string_view p : kPieces) v.pieces.emplace_back(p);
  // Every letter a menu or a comparison can ask for, and the tie letter.
  for (char c = 'A'; c <= 'P'; ++c) {
    v.pieces.push_back(std::string{c});
    v.pieces.push_back(std::string{' ', c});
  }
  v.pieces.emplace_back("T");
  v.pieces.emplace_back(" T");
  for (char c = '0'; c <= '9'; ++c) v.pieces.push_back(std::string{c});
  return v;
}

// Reading prompts and forming replies is not part of this build yet: a step
// fails with this message rather than writing text the deliberation would
// misread as the model's.
MockNext KelvoScript::next(std::string_view, const Tokenizer&) const {
  throw std::runtime_error("mock: the scripted model's replies are not available in this build yet");
}

}  // namespace kelvo
