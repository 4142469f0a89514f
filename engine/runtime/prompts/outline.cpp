// outline.cpp: the outline prompt, writer and parser.
#include "engine/runtime/prompts/outline.h"

#include <algorithm>
#include <limits>

#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::runtime::grammar {
namespace {

// Turns an outline into tagged text and back, and builds the prompt that asks a model for one. The
// parser scans forward with plain substring searches, copies each entry into a part and hands the
// finished list to check_parts, so a broken tag is reported before any fault in the values. Writer
// and prompt share the tag constants and part_open with the parser's expectations; a change to one
// form has to be made on both sides. There is no shared mutable state, and results are returned by
// value.
constexpr std::string_view kTitleKey = "title=\"";
constexpr std::string_view kTokensKey = "tokens=";
constexpr std::string_view kLangKey = "lang=\"";
// An entry id is read while it stays at most this, so at most four digits.
constexpr std::int32_t kIdReadLimit = 999;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes outside A-Z pass through unchanged, so UTF-8 text survives; accented letters are not
// folded.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// A budget as C's atoi reads one (white space, one sign, digits, the rest
// ignored; 0 without digits), except that a value beyond 32 bits saturates
// instead of overflowing.
std::int32_t read_budget(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_trim_space(s[i])) ++i;
  bool negative = false;
  // One sign at most is taken: "+-5" stops at the "-" and reads as 0.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t v = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    // Capping at every digit keeps v * 10 + 9 far inside 64 bits however long the number is. The
    // cap is one above the 32-bit maximum because 2147483648 negated is the 32-bit minimum;
    // "4294967596" stops at 2147483648 and is returned as 2147483647.
    v = std::min<std::int64_t>(v * 10 + (s[i] - '0'), kMax + 1);
  }
  if (negative) return static_cast<std::int32_t>(-v);
  return static_cast<std::int32_t>(std::min(v, kMax));
}

// The language between the quotes of lang="..." inside `header` (from the
// form's closing quote to the header's "]"): lowered, and only a-z, 0-9, "-",
// "#" and "+" kept; empty when the key or its closing quote is missing.
std::string read_lang(std::string_view header) {
  const std::size_t k = header.find(kLangKey);
  if (k == std::string_view::npos) return {};
  const std::size_t start = k + kLangKey.size();
  // The search stays inside the header, so an unclosed value cannot borrow a quote from the first
  // entry's title.
  const std::size_t end = header.find('"', start);
  if (end == std::string_view::npos) return {};
  std::string lang;
  for (char c : header.substr(start, end - start)) {
    c = ascii_lower(c);
    // Other characters are dropped, not replaced: "C++ / Qt-6" becomes "c++qt-6".
    if ((c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '#' || c == '+') lang += c;
  }
  return lang;
}

std::string part_message(std::size_t n, const char* what) {
  std::string m = "part ";
  m += std::to_string(n);
  m += what;
  return m;
}

// The first defect of the parts read, or empty.
std::string check_parts(const std::vector<OutlinePart>& parts, std::int32_t max_parts) {
  // Both count checks come before any look at a single part. With max_parts below 2 no outline can
  // pass, since two parts already exceed it.
  if (parts.size() < 2) return "the outline has fewer than two parts";
  // Widening to a signed type keeps a negative max_parts negative; compared as unsigned it would
  // become a huge limit.
  if (static_cast<std::int64_t>(parts.size()) > max_parts) {
    return "the outline has more than " + std::to_string(max_parts) + " parts";
  }
  std::vector<std::string> titles;
  for (std::size_t n = 1; n <= parts.size(); ++n) {
    const OutlinePart& p = parts[n - 1];
    // Ids must equal positions, which rules out gaps, duplicates and reordering in one comparison:
    // ids 1 and 3 fail at n = 2.
    if (p.id != static_cast<std::int64_t>(n)) {
      return "the parts are not numbered 1 to " + std::to_string(parts.size());
    }
    if (p.title.empty()) return part_message(n, " has no title");
    if (p.contract.empty()) return part_message(n, " says nothing about what it covers");
    // A part whose budget was not found still holds 0 and is rejected here.
    if (p.tokens < kPartTokensMin || p.tokens > kPartTokensMax) {
      return part_message(n, " has no usable budget");
    }
    std::string lowered = ascii_lowered(p.title);
    if (std::find(titles.begin(), titles.end(), lowered) != titles.end()) {
      return "two parts have the same title";
    }
    titles.push_back(std::move(lowered));
  }
  return {};
}

}  // namespace

std::int32_t Outline::total_tokens() const {
  std::int64_t sum = 0;
  // The sum is taken in 64 bits and clamped afterwards, because an outline that was not accepted
  // may hold any budgets.
  for (const OutlinePart& p : parts) sum += p.tokens;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::string part_open(std::int32_t id) {
  std::string out(kPartOpen);
  out += std::to_string(id);
  out += " title=\"";
  return out;
}

std::string outline_turn(std::int32_t max_parts) {
  std::string q = "Before you write the answer, ";
  q += kOutlinePhrase;
  q += " and then joined in order. Write the plan in exactly this form:\n"
       "[OUTLINE form=\"prose\"]\n"
       "[PART id=1 title=\"...\" tokens=300] One sentence: what this part covers. [/PART]\n"
       "[PART id=2 title=\"...\" tokens=500] ... [/PART]\n"
       "[/OUTLINE]\n"
       "Use 2 to ";
  // Raising the limit to 2 keeps the prompt from asking for "2 to 1" parts.
  q += std::to_string(std::max(max_parts, 2));
  q += " parts: the real sections of the answer, in reading order, without overlaps. When what I "
       "asked for is one program or file (a single-file page, a script, a module), write "
       "[OUTLINE form=\"code\" lang=\"...\"] instead: then every part is a consecutive piece of "
       "that one file, and the answer is the file. tokens is the rough length of the part: 150, "
       "300, 500 or 800. For code, each part's sentence names the functions, classes, ids or "
       "variables it defines and those it uses from other parts.";
  // The opening tag goes after the wrapped question, so it begins the model's reply. The generated
  // text therefore lacks it, and it must be put back in front before parse_outline can find the
  // block.
  std::string out = follow_up_increment(q);
  out += kOutlineOpen;
  return out;
}

// Checks nothing, not even `ok`. For the text to read back unchanged, a title must hold no quote
// and a sentence no part or outline tag.
std::string outline_text(const Outline& outline) {
  std::string out(kOutlineOpen);
  out += outline.form;
  out += '"';
  if (outline.form == "code" && !outline.lang.empty()) {
    out += " lang=\"";
    out += outline.lang;
    out += '"';
  }
  out += "]\n";
  for (const OutlinePart& p : outline.parts) {
    out += part_open(p.id);
    out += p.title;
    out += "\" tokens=";
    out += std::to_string(p.tokens);
    out += "] ";
    out += p.contract;
    out += ' ';
    out += kPartClose;
    out += '\n';
  }
  out += kOutlineClose;
  return out;
}

Outline parse_outline(std::string_view text, std::int32_t max_parts) {
  constexpr std::size_t npos = std::string_view::npos;
  Outline o;
  const std::size_t head = text.find(kOutlineOpen);
  if (head == npos) {
    o.error = "no [OUTLINE] block";
    return o;
  }
  const std::size_t form_start = head + kOutlineOpen.size();
  const std::size_t form_end = text.find('"', form_start);
  if (form_end == npos) {
    o.error = "the outline has no form";
    return o;
  }
  // Spaces around the form are forgiven but case is not. `o.form` is set after the check, so an
  // unknown form leaves the default "prose" in place.
  const std::string form = trim(text.substr(form_start, form_end - form_start));
  if (form != "code" && form != "prose") {
    o.error = "unknown form \"" + form + "\"";
    return o;
  }
  o.form = form;
  const std::size_t head_end = text.find(']', form_end);
  if (head_end == npos) {
    o.error = "the outline's header is not closed";
    return o;
  }
  o.lang = read_lang(text.substr(form_end, head_end - form_end));
  // npos is the largest size_t, so a missing close tag makes the end of the text the limit.
  const std::size_t outline_end = std::min(text.find(kOutlineClose, head_end), text.size());

  std::size_t pos = head_end + 1;
  // Testing pos against the size first keeps the unsigned subtraction from wrapping.
  while (pos < text.size() && text.size() - pos >= kPartOpen.size()) {
    const std::size_t open = text.find(kPartOpen, pos);
    if (open == npos || open >= outline_end) break;
    OutlinePart part;
    std::size_t i = open + kPartOpen.size();
    // The limit bounds the value well below overflow: "12345" stops at 1234, and the search for
    // the title skips the leftover digit. Without digits the id stays 0 and fails the numbering
    // check.
    while (i < text.size() && is_digit(text[i]) && part.id <= kIdReadLimit) {
      part.id = part.id * 10 + (text[i++] - '0');
    }
    const std::size_t title_key = text.find(kTitleKey, i);
    const std::size_t first_close = text.find(']', i);
    // Requiring the title before the first "]" stops an entry without one from taking the title of
    // the next entry.
    if (title_key == npos || first_close == npos || first_close < title_key) {
      o.error = "a part has no title";
      return o;
    }
    const std::size_t title_start = title_key + kTitleKey.size();
    const std::size_t title_end = text.find('"', title_start);
    if (title_end == npos) {
      o.error = "a title is not closed";
      return o;
    }
    part.title = trim(text.substr(title_start, title_end - title_start));
    // Searching from the title's closing quote lets a title contain "]".
    const std::size_t entry_end = text.find(']', title_end);
    if (entry_end == npos) {
      o.error = "a part's header is not closed";
      return o;
    }
    // The key counts just between the title and the header's "]"; a budget placed before the
    // title, or one in a later entry, is not used.
    const std::size_t tokens_key = text.find(kTokensKey, title_end);
    if (tokens_key != npos && tokens_key < entry_end) {
      const std::size_t from = tokens_key + kTokensKey.size();
      part.tokens = read_budget(text.substr(from, entry_end - from));
    }
    // The sentence ends at the entry's close, the next entry or the end of
    // the outline. An entry whose header runs past "[/OUTLINE]" (inside its
    // title) gets an empty sentence rather than one that ends before it starts.
    const std::size_t start = entry_end + 1;
    const std::size_t close = text.find(kPartClose, entry_end);
    const std::size_t end =
        std::max(start, std::min({close, text.find(kPartOpen, entry_end), outline_end}));
    part.contract = trim(text.substr(start, end - start));
    o.parts.push_back(std::move(part));
    // The close tag is stepped over if it ended the sentence; otherwise reading resumes at the
    // next entry or the outline's end. As `end` lies beyond this entry's opening, each round moves
    // forward.
    pos = (close != npos && end == close) ? close + kPartClose.size() : end;
  }
  // Reached when the tags themselves could be read. The parts stay in the result even if this
  // check rejects them.
  o.error = check_parts(o.parts, max_parts);
  o.ok = o.error.empty();
  return o;
}

}  // namespace kelvo::runtime::grammar
