// replies_fuzz.cpp: the readers of model output: outlines, [FORK] blocks,
// learned facts, and the stated result of an answer with its key.
//
// Input: one control byte, then the reply text. The byte's bits pick the
// limits (outline parts 0..15, fork entries 1..8, facts 0..7) and the result
// marker, so one input reaches every reader with several settings.
// Properties: no reader throws or crashes, and each keeps its documented
// promises:
//  - an accepted outline has the form, count, numbering, titles, contracts
//    and budgets its header promises, and `outline_text` of it reads back to
//    the same parts;
//  - a fork that is ok has 1..max_entries seeds, and an error exactly when
//    it is not ok;
//  - facts are at most `limit`, each 3..kFactMaxBytes bytes, without "[" or
//    "<";
//  - a result key is empty or begins with "u:", "t:", "n:" or "w:".
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/answer_keys.h"
#include "engine/runtime/prompts/fact_prompts.h"
#include "engine/runtime/prompts/opening_reply.h"
#include "engine/runtime/prompts/outline.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;
using namespace kelvo::runtime::grammar;

namespace {

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void check_outline(std::string_view text, std::int32_t max_parts) {
  const Outline o = parse_outline(text, max_parts);
  FUZZ_CHECK(o.ok == o.error.empty());
  if (!o.ok) return;
  FUZZ_CHECK(o.form == "prose" || o.form == "code");
  const auto n = static_cast<std::int32_t>(o.parts.size());
  FUZZ_CHECK(n >= 2 && n <= max_parts);
  std::set<std::string> titles;
  for (std::int32_t i = 0; i < n; ++i) {
    const OutlinePart& p = o.parts[static_cast<std::size_t>(i)];
    FUZZ_CHECK(p.id == i + 1);
    FUZZ_CHECK(!p.title.empty() && !p.contract.empty());
    FUZZ_CHECK(p.tokens >= kPartTokensMin && p.tokens <= kPartTokensMax);
    FUZZ_CHECK(titles.insert(lowered(p.title)).second);
  }
  const Outline back = parse_outline(outline_text(o), max_parts);
  FUZZ_CHECK(back.ok);
  FUZZ_CHECK(back.form == o.form && back.parts.size() == o.parts.size());
  for (std::size_t i = 0; i < o.parts.size(); ++i) {
    FUZZ_CHECK(back.parts[i].title == o.parts[i].title);
    FUZZ_CHECK(back.parts[i].tokens == o.parts[i].tokens);
  }
}

void check_fork(std::string_view text, std::int32_t max_entries) {
  const ParsedFork f = parse_fork(text, max_entries);
  FUZZ_CHECK(f.ok == f.error.empty());
  if (f.ok) FUZZ_CHECK(!f.seeds.empty() && f.seeds.size() <= static_cast<std::size_t>(max_entries));
  (void)direct_answer(text);
}

void check_facts(std::string_view text, std::int32_t limit) {
  const std::vector<std::string> remembered = {"Lives in Lyon", "has two cats"};
  const std::vector<std::string> facts = parse_facts(text, remembered, limit);
  FUZZ_CHECK(facts.size() <= static_cast<std::size_t>(std::max(limit, 0)));
  for (const std::string& f : facts) {
    FUZZ_CHECK(f.size() >= 3 && f.size() <= kFactMaxBytes);
    FUZZ_CHECK(f.find('[') == std::string::npos && f.find('<') == std::string::npos);
  }
}

void check_result(const std::string& text, const std::string& marker) {
  const std::string stated = reason::stated_result(text, marker);
  for (const std::string* s : {&stated, &text}) {
    const std::string key = reason::normalise_result(*s);
    FUZZ_CHECK(key.empty() || key.rfind("u:", 0) == 0 || key.rfind("t:", 0) == 0 ||
               key.rfind("n:", 0) == 0 || key.rfind("w:", 0) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::string text(fuzz::as_text(data + 1, size - 1));
  static const char* const kMarkers[] = {"Final answer:", "Answer", "RESULT::", ""};

  check_outline(text, control & 0x0f);
  check_fork(text, 1 + ((control >> 4) & 0x07));
  check_facts(text, (control >> 1) & 0x07);
  check_result(text, kMarkers[control >> 6]);
  return 0;
}
