// gbnf_fuzz.cpp: the GBNF parser and the matcher.
//
// Input: grammar text, NUL, text to match (root rule "root"), of which the
// first kMaxSentence bytes are matched. On an ambiguous grammar
// (`root ::= [a-z] root*`) one step holds a stack per nesting depth, so the
// matcher's work grows with the cube of the text's length; longer texts would
// only find that again, as timeouts.
// Properties:
//  - compiling fails only with std::invalid_argument (a message, no crash);
//  - matching fails only by refusing, or by one of the documented expansion
//    limits (std::runtime_error: depth or work), after which the matcher is
//    unchanged;
//  - feeding the text whole or one byte at a time agrees: the bytewise feed
//    takes every byte exactly when the whole text is taken, and both end in
//    the same state (complete, can_continue);
//  - a refused byte leaves the matcher as it was.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/base/gbnf_grammar.h"
#include "engine/base/gbnf_matcher.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

namespace {

constexpr std::size_t kMaxSentence = 64;

bool same_state(const gbnf::Matcher& a, const gbnf::Matcher& b) {
  return a.stacks == b.stacks && a.partial == b.partial;
}

bool expansion_limit(const std::runtime_error& e) {
  return std::strcmp(e.what(), gbnf::kMsgExpandDepth) == 0 ||
         std::strcmp(e.what(), gbnf::kMsgExpandWork) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [grammar_text, text] = fuzz::split_at_nul(fuzz::as_text(data, size));
  const std::string_view sentence = text.substr(0, kMaxSentence);

  std::shared_ptr<const gbnf::Grammar> g;
  try {
    g = compile_grammar(grammar_text, "root");
  } catch (const std::invalid_argument& e) {
    FUZZ_CHECK(std::strlen(e.what()) > 0);
    return 0;
  }
  FUZZ_CHECK(g != nullptr);

  gbnf::Matcher whole;
  try {
    whole = gbnf::Matcher(g);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(expansion_limit(e));
    return 0;
  }

  bool whole_ok = false;
  try {
    const gbnf::Matcher before = whole;
    const bool would = whole.accepts(sentence);
    whole_ok = whole.accept(sentence);
    FUZZ_CHECK(would == whole_ok);
    if (!whole_ok) FUZZ_CHECK(same_state(before, whole));
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(expansion_limit(e));
    return 0;
  }

  gbnf::Matcher bytewise(g);
  bool bytewise_ok = true;
  try {
    for (char c : sentence) {
      const gbnf::Matcher before = bytewise;
      if (!bytewise.accept(std::string_view(&c, 1))) {
        FUZZ_CHECK(same_state(before, bytewise));
        bytewise_ok = false;
        break;
      }
    }
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(expansion_limit(e));
    return 0;
  }

  FUZZ_CHECK(whole_ok == bytewise_ok);
  if (whole_ok) {
    FUZZ_CHECK(whole.complete() == bytewise.complete());
    FUZZ_CHECK(whole.can_continue() == bytewise.can_continue());
  }
  return 0;
}
