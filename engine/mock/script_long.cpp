// script_long.cpp: the scripted model's long-answer and writing-studio
// replies: the outline, its parts, seam checks and repairs, the long-piece
// decision, and the studio's compose, rewrite, continue, critique, edit check
// and combine replies.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mock/kelvo_script.h"
#include "engine/mock/script_find.h"
#include "engine/mock/script_tables.h"
#include "engine/runtime/prompts/combine_prompts.h"
#include "engine/runtime/prompts/critique_prompts.h"
#include "engine/runtime/prompts/outline.h"
#include "engine/runtime/prompts/part_prompts.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/prompts/studio_prompts.h"

namespace kelvo {
namespace g = runtime::grammar;
using script::has;
using script::kTopicWords;
namespace {

// Used as the quote when studio_misquote is set, so that the suggestion cites text the document
// does not hold.
constexpr std::string_view kMisquote = "This sentence is not in the document at all.";
// Words of a request for a long piece, in the lower-cased question.
constexpr std::string_view kLongformCues[] = {"write", "guide", "document"};

// The decimal number at the start of `text`, read like atoi (0 without digits).
std::int32_t leading_number(std::string_view text) {
  // atoi needs a terminated string and a view has no terminator, so up to 12 bytes are copied
  // first. Leading spaces count towards the 12.
  return static_cast<std::int32_t>(std::atoi(std::string(text.substr(0, 12)).c_str()));
}

// The number right after `marker` in `text`; 0 when either is missing.
std::int32_t number_after(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  return at == std::string_view::npos ? 0 : leading_number(text.substr(at + marker.size()));
}

std::string upper_first(std::string text) {
  // The cast to unsigned char is required: toupper is undefined for negative values other than
  // EOF, which bytes from 0x80 up can become as plain char.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

std::string lower_first(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The critic's candidate sentences: pieces of the document's lines cut after
// every ". ", trimmed; 16 bytes or longer, with a space, not a heading.
std::vector<std::string> candidates(std::string_view document) {
  std::vector<std::string> out;
  const auto keep = [&](std::string_view piece) {
    const std::string_view t = g::trim_view(piece);
    if (t.size() >= 16 && has(t, " ") && !t.starts_with('#')) out.emplace_back(t);
  };
  std::size_t line_start = 0;
  // Ends because the last line sets line_end to the document's size, which moves line_start one
  // past it. An empty document gives one empty line, which keep drops.
  while (line_start <= document.size()) {
    std::size_t line_end = document.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = document.size();
    const std::string_view line = document.substr(line_start, line_end - line_start);
    std::size_t piece = 0;
    for (std::size_t dot = line.find(". "); dot != std::string_view::npos;
         dot = line.find(". ", piece)) {
      // Cuts just after the full stop, so "One two. Three" yields "One two." and leaves " Three",
      // whose leading space keep trims away.
      keep(line.substr(piece, dot + 1 - piece));
      piece = dot + 1;
    }
    keep(line.substr(piece));
    line_start = line_end + 1;
  }
  return out;
}

}  // namespace

// The same question and options give the same outline, because the topics come from the question's
// hash. Part counts outside 2 to 8 are clamped, so 12 gives 8 and 1 gives 2.
std::string KelvoScript::outline_full(std::string_view question) const {
  g::Outline outline;
  const bool code = opts.fanout_form == "code";
  outline.form = code ? "code" : "prose";
  outline.lang = code ? "javascript" : "";
  const std::int32_t count = std::clamp(opts.fanout_parts, 2, 8);
  const std::uint64_t h = script_hash(question);
  constexpr std::int32_t kBudgets[] = {150, 300, 500, 800};
  for (std::int32_t i = 1; i <= count; ++i) {
    // Since 3 and 17 share no factor, successive parts land on different entries: with h % 17
    // equal to 5, parts 1 to 4 take entries 8, 11, 14 and 0.
    const std::string topic(kTopicWords[(h + 3 * static_cast<std::uint64_t>(i)) % 17]);
    g::OutlinePart part;
    part.id = i;
    part.title = opts.outline == "empty_title" ? std::string() : upper_first(topic);
    // Ids start at 1, so part 1 gets 300, part 2 gets 500, part 3 gets 800 and part 4 wraps round
    // to 150.
    part.tokens = kBudgets[i % 4];
    part.contract = "It covers " + topic + " in plain steps.";
    outline.parts.push_back(std::move(part));
  }
  return g::outline_text(outline);
}

// Reads the part's number and title back out of the user message. Without the part phrase they
// fall back to 0 and "part", so a reply is still produced.
std::string KelvoScript::part_full(std::string_view user) const {
  const std::size_t at = user.find(g::kPartPhrase);
  const std::int32_t n =
      at == std::string_view::npos ? 0 : leading_number(user.substr(at + g::kPartPhrase.size()));
  std::string title = "part";
  if (at != std::string_view::npos) {
    const std::size_t open = user.find('"', at);
    // A missing opening quote passes its npos on to close, so one check covers both quotes and the
    // title keeps its default.
    const std::size_t close = open == std::string_view::npos ? open : user.find('"', open + 1);
    if (close != std::string_view::npos)
      title = std::string(user.substr(open + 1, close - open - 1));
  }
  if (has(user, g::kPartCodePhrase)) {
    // The part number goes into the function's name, so differently numbered parts define
    // different functions.
    const std::string k = std::to_string(n);
    return "function part" + k + "() {\n  return " + k + ";\n}";
  }
  std::string out;
  if (opts.part_headings) out = "## " + title + "\n\n";
  out += studio_sentences(title, static_cast<std::uint64_t>(n), 3);
  return out;
}

// Joins the two sides of a seam with one space. The end text runs from the line after its marker
// to the last blank line before the start marker, so blank lines inside it survive; the start text
// is everything after its marker's line.
std::string KelvoScript::repair_full(std::string_view user) {
  const std::size_t end_at = user.find(g::kSeamEnd);
  const std::size_t start_at = user.find(g::kSeamStart);
  if (end_at == std::string_view::npos || start_at == std::string_view::npos) return {};
  const std::size_t end_line = user.find('\n', end_at);
  const std::size_t end_from = end_line == std::string_view::npos ? 0 : end_line + 1;
  const std::size_t gap = user.rfind("\n\n", start_at);  // the last one starting at or before
  const std::size_t end_to = gap == std::string_view::npos ? user.size() : gap;
  // If the markers come in an unexpected order, end_to can lie before end_from. The unsigned
  // difference would then wrap, so the end text is taken as empty.
  const std::string_view end_text =
      end_to > end_from ? user.substr(end_from, end_to - end_from) : std::string_view();
  const std::size_t start_line = user.find('\n', start_at);
  const std::string_view start_text =
      user.substr(start_line == std::string_view::npos ? 0 : start_line + 1);
  return g::trim(end_text) + " " + g::trim(start_text);
}

std::string KelvoScript::studio_critique_full(const View& v) const {
  const std::string document = between(v.user, g::kDocumentOpen, g::kDocumentClose);
  const std::int32_t limit = leading_number(between(v.user, g::kEditLimitLead, " "));
  const std::int32_t edits = opts.studio_edits > 0 ? opts.studio_edits : 2;
  // The smaller of the wanted edits and the prompt's limit wins, but never less than 1. A limit
  // that is missing or 0 counts as 3, so the defaults give 2, and studio_edits 5 with limit 1
  // gives 1.
  const std::int32_t count = std::max(1, std::min(edits, limit > 0 ? limit : 3));
  const std::vector<std::string> pool = candidates(document);
  const std::string voice = studio_voice(v.user);
  const std::uint64_t h = script_hash(voice);
  const std::string find = std::string(g::kEditFind) + " ";
  std::string out;
  // An empty pool yields no suggestions at all, even with studio_misquote, and the reply is just
  // the closing line.
  for (std::int32_t i = 0; i < count && !pool.empty(); ++i) {
    const std::string quote = opts.studio_misquote
                                  ? std::string(kMisquote)
                                  : pool[(h + 3 * static_cast<std::uint64_t>(i)) % pool.size()];
    // Skips a sentence already quoted, so fewer than count suggestions may come out, and a
    // misquote appears once. The newline makes the match cover the whole quote, not just the
    // beginning of a longer one.
    if (has(out, find + quote + "\n")) continue;
    out += find + quote + "\n";
    out += std::string(g::kEditReplace) + " In short, " + lower_first(quote) + "\n";
    out += std::string(g::kEditWhy) + " It reads more directly from the " + voice +
           " point of view.\n\n";
  }
  out += g::kEditsDone;
  return out;
}

// Answers in one of two ways: yes/no kinds set choice and choice_text and return an empty string,
// the others return text and leave both untouched, so the caller must initialise them. An unlisted
// kind leaves full empty.
std::string KelvoScript::long_rest(const View& v, bool& choice, std::string& choice_text) const {
  const std::string_view k = v.kind;
  const auto pick = [&](bool yes) {
    choice = true;
    choice_text = yes ? "Yes" : "No";
    return std::string();
  };
  const std::string voice = studio_voice(v.user);
  std::string full;
  if (k == "outline") {
    full = outline_full(v.question);
  } else if (k == "part") {
    full = part_full(v.user);
  } else if (k == "repair") {
    full = repair_full(v.user);
  } else if (k == "seam") {
    // Answers No only for the seam whose number equals seam_fail. A prompt without a number counts
    // as seam 0.
    return pick(number_after(v.user, g::kSeamHead) != opts.seam_fail);
  } else if (k == "longform") {
    if (opts.longform == "yes") return pick(true);
    // Only "yes" and "auto" are special; whatever else the option holds means No.
    if (opts.longform != "auto") return pick(false);
    std::string lower(v.question);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool yes = false;
    // Cues match as substrings, so "rewrite" also counts as "write".
    for (std::string_view cue : kLongformCues) yes = yes || has(lower, cue);
    return pick(yes);
  } else if (k == "studio_compose") {
    const std::string brief = g::trim(between(v.user, g::kWhatToWrite, "\n\n"));
    std::string title;
    int spaces = 0;
    for (char c : brief) {
      // Stops before the sixth space is added, which leaves six words when they are singly spaced.
      // Full stops and newlines are dropped without a space in their place.
      if (c == ' ' && ++spaces == 6) break;
      if (c != '\n' && c != '.') title += c;
    }
    title = g::trim(upper_first(title));
    if (title.empty()) title = "Draft";
    full = "# " + title + "\n\n" + studio_sentences(voice, 1, 3) + "\n\n" +
           studio_sentences(voice, 2, 3);
  } else if (k == "studio_rewrite") {
    const std::string selection = g::trim(between(v.user, g::kSelectedOpen, g::kSelectedClose));
    full = studio_sentences(voice, 19, 1);
    if (selection.size() >= 91) full += " " + studio_sentences(voice, 23, 1);
  } else if (k == "studio_continue") {
    const std::string label(g::kLengthLabel);
    if (has(v.user, label + std::string(g::kLengthSentence))) {
      full = studio_sentences(voice, 7, 1);
    } else if (has(v.user, label + std::string(g::kLengthSection))) {
      full = studio_sentences(voice, 7, 3) + "\n\n" + studio_sentences(voice, 8, 3);
    } else {
      full = studio_sentences(voice, 7, 3) + "\n\n" + studio_sentences(voice, 9, 1);
    }
  } else if (k == "studio_critique") {
    full = studio_critique_full(v);
  } else if (k == "studio_check") {
    const std::string replacement = between(v.user, "\n" + std::string(g::kCheckWith), "\"");
    // The empty option must be tested first: an empty string is found in every text, so has alone
    // would turn each answer into No.
    return pick(opts.studio_no.empty() || !has(replacement, opts.studio_no));
  } else if (k == "studio_combine_note") {
    const std::string x = between(v.user, "(", ")");
    full = "Brings a crisp framing of " +
           std::string(kTopicWords[x.empty() ? 4 : script_hash(x) % 17]) + " with concrete detail.";
  } else if (k == "studio_combine_write") {
    if (has(v.user, g::kCombineContinuation) || has(v.user, g::kCombineReplacement)) {
      full = studio_sentences("combined", 11, 2);
    } else {
      full = "# Combined draft\n\n" + studio_sentences("combined", 11, 3) + "\n\n" +
             studio_sentences("combined", 12, 2);
    }
  }
  // Each branch builds the whole reply, and v.written is what the prompt has already opened of it.
  // Only the remainder is returned, so that the two together read as the full text.
  return rest_of(full, v.written);
}

}  // namespace kelvo
