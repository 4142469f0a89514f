// note_text.cpp: note part cleaning and joining.
#include "engine/runtime/prompts/note_text.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "engine/runtime/prompts/quote.h"

namespace kelvo::runtime::grammar {
namespace {

// The 1,067 lower-case lead-in phrases, longest first. Two different phrases of
// one length can never both begin a text, so ties need no order.
std::vector<std::string> build_lead_ins() {
  // Every subject is combined with every verb, qualifier and joiner, grammatical or not: 12 * 14 *
  // 2 * 3 = 1008 phrases. The 4 extras and the 11 * 5 open-problem phrases bring the total to
  // 1067, so a change to any table here must also change the reserve and the assert.
  static constexpr std::string_view kSubjects[] = {
      "this line",         "our line",          "my line",
      "your line",         "the line",          "this current line",
      "our current line",  "my current line",   "your current line",
      "we",                "i",                 "it"};
  static constexpr std::string_view kVerbs[] = {
      "has established", "have established", "establishes", "established", "has shown",
      "have shown",      "shows",            "has found",   "have found",  "found",
      "has determined",  "determined",       "concludes",   "has concluded"};
  static constexpr std::string_view kQualifiers[] = {"", " so far"};
  static constexpr std::string_view kJoiners[] = {" that ", " ", ": "};
  static constexpr std::string_view kExtra[] = {"established that ", "established so far that ",
                                                "so far, ", "so far "};
  static constexpr std::string_view kOpenSubjects[] = {
      "the main open problem",  "the open problem",      "the main problem",
      "my main open problem",   "our main open problem", "an open problem",
      "the key open question",  "the main open question", "the open question",
      "the remaining open problem", "the main challenge"};
  static constexpr std::string_view kLinks[] = {" is that ", " is ", " remains ", " here is ", ": "};

  std::vector<std::string> list;
  list.reserve(1067);
  for (std::string_view s : kSubjects)
    for (std::string_view v : kVerbs)
      for (std::string_view q : kQualifiers)
        for (std::string_view j : kJoiners) {
          std::string p(s);
          p += ' ';
          p += v;
          p += q;
          p += j;
          list.push_back(std::move(p));
        }
  for (std::string_view e : kExtra) list.emplace_back(e);
  for (std::string_view p : kOpenSubjects)
    for (std::string_view l : kLinks) {
      std::string t(p);
      t += l;
      list.push_back(std::move(t));
    }
  assert(list.size() == 1067);
  // Longest first matters because shorter phrases are prefixes of longer ones: if "we found " were
  // tried before "we found that ", the text would keep a stray "that".
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return list;
}

const std::vector<std::string>& lead_ins() {
  // Built on the first call and only read afterwards; C++ makes the initialisation of a local
  // static thread-safe, so concurrent first callers are fine.
  static const std::vector<std::string> list = build_lead_ins();
  return list;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The order of the labels is free, because none is a prefix of another: "open:" and "open
// problem:" already differ at their fifth character.
std::size_t label_length(std::string_view s) {
  static constexpr std::string_view kLabels[] = {"found:",        "open:",    "established:",
                                                 "open problem:", "finding:", "note:"};
  for (std::string_view label : kLabels) {
    if (starts_with_folded(s, label)) return label.size();
  }
  return 0;
}

}  // namespace

std::size_t list_number_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  // Digits that run to the end of the text, as in "2024", are content and not a list number.
  if (i == 0 || i >= s.size() || (s[i] != '.' && s[i] != ')')) return 0;
  if (i + 1 < s.size() && !is_trim_space(s[i + 1])) return 0;  // "3.5 million" is a number
  return i + 1;
}

std::string clean_note_part(std::string_view part) {
  const std::vector<std::string>& phrases = lead_ins();
  std::string_view out = trim_view(part);
  // Every pass removes at least one byte, so the loop ends. "2) - Found: we found that ..." loses
  // 2, 1 and 6 bytes in three passes, with a trim after each so that the next marker is at the
  // front.
  while (!out.empty()) {
    std::size_t drop = list_number_length(out);
    if (drop == 0 && (out[0] == '"' || out[0] == '*' || out[0] == '-')) drop = 1;
    if (drop == 0) drop = label_length(out);
    if (drop == 0) break;
    out = trim_view(out.substr(drop));
  }
  for (const std::string& p : phrases) {
    // The size test applies to each phrase, so a shorter one can still match. In "we found that
    // it" (16 bytes), "we found that " would need 18, so "we found " is dropped instead and "that
    // it" remains.
    if (out.size() >= p.size() + 4 && starts_with_folded(out, p)) {
      out = trim_view(out.substr(p.size()));
      // Stops after one phrase, so a second lead-in stays in the text; labels and markers
      // uncovered here are not peeled either.
      break;
    }
  }
  std::string result(out);
  // Bytes outside a..z are left alone, so a part starting with a digit or a UTF-8 letter such as
  // "é" is unchanged.
  if (!result.empty() && result[0] >= 'a' && result[0] <= 'z') {
    result[0] = static_cast<char>(result[0] - 'a' + 'A');
  }
  return result;
}

std::string note_text(std::string_view found, std::string_view open) {
  const std::string_view f = trim_view(found), o = trim_view(open);
  // Also covers two empty parts, where `f` is empty and the result is "".
  if (o.empty()) return std::string(f);
  std::string out(f);
  out += f.empty() ? "Open problem: " : " Open problem: ";
  out += o;
  return out;
}

}  // namespace kelvo::runtime::grammar
