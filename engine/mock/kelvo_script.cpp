// kelvo_script.cpp: the scripted model's options and vocabulary (its word
// tables are in script_tables.h).
#include "engine/mock/kelvo_script.h"

#include <array>
#include <string_view>
#include <utility>

#include "engine/mock/mock_engine.h"
#include "engine/mock/script_tables.h"
#include "engine/mock/mock_tokenizer.h"

namespace kelvo {
using script::kLineTemplates;
using script::kNameWords;
using script::kPieces;
using script::kTopicWords;
using script::kWordList;
namespace {

// Turns one JSON options text into an immutable script, and builds the engine and tokenizer that
// run on it. The parsed text is read key by key into a struct whose initial values are the
// defaults, so a missing key or a value of the wrong kind leaves its field alone. The engine
// factory passes the same text to the mock engine too, so both sides read one object. The
// vocabulary comes from fixed word tables and ignores the options, which is why the tokenizer can
// be built from an empty object.
std::int32_t low32(std::int64_t v) {
  // Large numbers wrap instead of saturating at 32 bits: 4294967298 is 2^32 + 2 and gives 2.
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
  // The guard keeps the default for other kinds, while a JSON 0 is a number and does switch the
  // bias off.
  if (o["position_bias"].is_number()) opts.position_bias = o["position_bias"].as_number(1.5);
  read_text(o["direct"], opts.direct);
  read_text(o["clarify"], opts.clarify);
  read_int(o["approaches"], opts.approaches);
  opts.misbehave = o["misbehave"].as_bool(false);
  for (const json::Value& e : o["empty_lines"].items()) {
    // Bad elements are stored as 0, not skipped; the set merges duplicates, so [2, "x", 2] gives
    // {0, 2}.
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
  // The temporary script dies at the end of this statement, so its pointer must not be used after
  // the tokenizer is built.
  return make_mock_tokenizer(make_kelvo_script("{}").get());
}

MockVocabulary KelvoScript::vocabulary() const {
  MockVocabulary v;
  // The final + 1 is for the word list, which goes in as a single text.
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
    // Braces matter here: std::string(' ', c) would mean 32 copies of c, since a space converts to
    // the count 32.
    v.pieces.push_back(std::string{' ', c});
  }
  v.pieces.emplace_back("T");
  v.pieces.emplace_back(" T");
  for (char c = '0'; c <= '9'; ++c) v.pieces.push_back(std::string{c});
  return v;
}


}  // namespace kelvo
