// script_view.cpp: how the scripted model reads a prompt and forms one step.
//
// The script keeps no state: at every step it re-reads the whole text (prompt
// plus what the model has written so far), decides which kind of prompt the
// turn answers by the exact phrases the deliberation's prompt builders write
// (the builders' own constants, so the two cannot drift apart), computes the
// full reply of that kind and emits the first token of what is still missing.
//
// Kinds, first match on the turn's user message wins:
//   studio_check  studio_combine_note  studio_combine_write  studio_critique
//   studio_rewrite  studio_continue  studio_compose  fact_check  outline  part
//   longform  repair  seam  compare  menu  judge  check  note  answer
//   direct_now  learn  line  understand ("none" without an assistant opener)
#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/tokenizer.h"
#include "engine/mock/kelvo_script.h"
#include "engine/mock/script_find.h"
#include "engine/runtime/prompts/board_prompt.h"
#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/choice_prompts.h"
#include "engine/runtime/prompts/combine_prompts.h"
#include "engine/runtime/prompts/converge_prompt.h"
#include "engine/runtime/prompts/critique_prompts.h"
#include "engine/runtime/prompts/fact_prompts.h"
#include "engine/runtime/prompts/judge_prompts.h"
#include "engine/runtime/prompts/line_prompts.h"
#include "engine/runtime/prompts/names.h"
#include "engine/runtime/prompts/opening_reply.h"
#include "engine/runtime/prompts/outline.h"
#include "engine/runtime/prompts/part_prompts.h"
#include "engine/runtime/prompts/studio_prompts.h"

namespace kelvo {
namespace g = runtime::grammar;
using script::has;
namespace {

// The point where view splits a prompt: what follows its last occurrence is the reply so far, and
// a prompt without it has kind "none".
constexpr std::string_view kAsst = g::kAssistantOpenStandard;

// The first occurrence of the assistant opener directly followed by `tag`.
std::size_t opener_before(std::string_view prompt, std::string_view tag) {
  // Openers followed by something other than the tag are passed over, so replies of other kinds
  // earlier in the conversation don't match.
  for (std::size_t p = prompt.find(kAsst); p != std::string_view::npos;
       p = prompt.find(kAsst, p + 1)) {
    if (prompt.substr(p + kAsst.size()).starts_with(tag)) return p;
  }
  return std::string_view::npos;
}

// The tests are plain substring searches, so a message that holds several phrases gets the kind
// tested first. Moving a test can change the kind of such a message and with it the whole reply.
const char* kind_of(std::string_view user) {
  if (has(user, g::kStudioCheckPhrase)) return "studio_check";
  if (has(user, g::kCombineNotePhrase)) return "studio_combine_note";
  if (has(user, g::kCombineWritePhrase)) return "studio_combine_write";
  if (has(user, g::kCritiquePhrase)) return "studio_critique";
  if (has(user, g::kStudioRewritePhrase)) return "studio_rewrite";
  if (has(user, g::kStudioContinuePhrase)) return "studio_continue";
  if (has(user, g::kComposePhrase)) return "studio_compose";
  // Index 0 is a valid probe and -1 means none, hence the comparison with 0 rather than a truth
  // test.
  if (KelvoScript::fact_check_of(user) >= 0) return "fact_check";
  if (has(user, g::kOutlinePhrase)) return "outline";
  if (has(user, g::kPartPhrase)) return "part";
  if (has(user, g::kLongformPhrase)) return "longform";
  if (has(user, g::kRepairPhrase)) return "repair";
  // The seam phrase alone is not enough; the message must also ask for a bare yes or no.
  if (has(user, g::kSeamPhrase) && has(user, g::kYesNoOnly)) return "seam";
  if (has(user, g::kComparePhrase)) return "compare";
  if (has(user, g::kMenuPhrase)) return "menu";
  if (has(user, g::kJudgePhrase)) return "judge";
  if (KelvoScript::check_of(user) >= 0) return "check";
  if (has(user, g::kNotePhrase)) return "note";
  if (has(user, g::kMeasureOpen)) return "answer";
  if (has(user, g::kDirectNowPhrase)) return "direct_now";
  if (has(user, g::kLearnPhrase)) return "learn";
  if (has(user, g::kLinePhrase) || has(user, g::kBoardOpen) || has(user, g::kContinuePhrase)) {
    return "line";
  }
  // The fallback covers messages with none of the phrases, such as a user's plain question.
  return "understand";
}

}  // namespace

KelvoScript::View KelvoScript::view(std::string_view prompt) const {
  View v;
  // The last opener starts the turn being written; earlier ones belong to finished replies.
  const std::size_t at = prompt.rfind(kAsst);
  if (at == std::string_view::npos) return v;
  v.written = std::string(prompt.substr(at + kAsst.size()));
  v.user = user_before(prompt, at);
  // The hash covers only the text before the opener, so it stays the same while the reply grows.
  // Including the written part would change the script's choices in the middle of a reply.
  v.hash = script_hash(prompt.substr(0, at));
  v.prompt = std::string(prompt);
  // The question is the user message before the first tagged opening reply, so later turns still
  // derive names from the original question. The tags are tried in order: a propose reply is used
  // even if an answer reply stands before it. While no tag has been written yet, the current user
  // message serves as the question.
  std::size_t open = opener_before(prompt, g::kProposeTag);
  if (open == std::string_view::npos) open = opener_before(prompt, g::kAnswerTag);
  if (open == std::string_view::npos) open = opener_before(prompt, g::kClarifyTag);
  v.question = open == std::string_view::npos ? v.user : user_before(prompt, open);
  v.kind = kind_of(v.user);
  return v;
}

std::string KelvoScript::user_before(std::string_view prompt, std::size_t pos) {
  const std::size_t open = prompt.rfind(g::kUserOpen, pos);  // starts at or before pos
  if (open == std::string_view::npos) return {};
  const std::size_t start = open + g::kUserOpen.size();
  // The message ends at the first of the end marker, the context header or pos, so context added
  // after the question is not taken as part of it.
  std::size_t end = pos;
  for (std::string_view stop : {g::kImEnd, g::kContextHeader}) {
    const std::size_t s = prompt.find(stop, start);
    if (s != std::string_view::npos) end = std::min(end, s);
  }
  // Reached when pos falls inside or right after the user opener; without this, end - start could
  // wrap around.
  if (end <= start) return {};
  return std::string(prompt.substr(start, end - start));
}

// An empty result has two meanings: the reply is complete, or the written text has departed from
// it. With full "Yes no" and written "Yes" the rest is " no"; with written "No" it is empty.
std::string KelvoScript::rest_of(std::string_view full, std::string_view written) const {
  if (!full.starts_with(written)) return {};
  return std::string(full.substr(written.size()));
}

// An empty open starts at the beginning, and a close that isn't found runs to the end of the text.
// With "[" and "]", "a[b]c" gives "b" and "a[bc" gives "bc". A missing open or an empty close
// gives an empty string.
std::string KelvoScript::between(std::string_view text, std::string_view open,
                                 std::string_view close) {
  std::size_t start = 0;
  if (!open.empty()) {
    const std::size_t o = text.find(open);
    if (o == std::string_view::npos) return {};
    start = o + open.size();
  }
  if (close.empty()) return {};
  const std::size_t c = text.find(close, start);
  return std::string(
      text.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
}

// Returns the 1-based number of the approach whose line this is, or 0 when there is none. Prompts
// don't carry the number, so it is recovered by generating the names again and comparing.
std::int32_t KelvoScript::line_index(std::string_view prompt) const {
  const View v = view(prompt);
  if (v.kind != "line" && v.kind != "note" && v.kind != "check") return 0;
  const std::string marker = std::string(g::kLinePhrase) + " \"";
  // The search covers the whole prompt, not just the current message, so a note or check turn can
  // find the name in the line turn before it.
  const std::size_t m = prompt.find(marker);
  if (m == std::string_view::npos) return 0;
  const std::size_t start = m + marker.size();
  const std::size_t close = prompt.find('"', start);
  const std::string_view name = prompt.substr(
      start, close == std::string_view::npos ? std::string_view::npos : close - start);
  // The name may appear sanitized or as generated, so both forms are compared. The lowest matching
  // k wins, and a line numbered above 8 is not found.
  for (std::int32_t k = 1; k <= 8; ++k) {
    const std::string generated = name_for(v.question, k);
    if (g::sanitize_name(generated) == name || generated == name) return k;
  }
  return 0;
}

// A positive option overrides the rest. Otherwise the low bit of the hash picks 3 or 4: a hash of
// 6 gives 3, a hash of 7 gives 4.
std::int32_t KelvoScript::approach_count(std::string_view question) const {
  if (opts.approaches > 0) return opts.approaches;
  if (question.empty()) return 4;
  return 3 + static_cast<std::int32_t>(script_hash(question) & 1);
}

std::int32_t KelvoScript::fact_check_of(std::string_view text) {
  for (std::size_t i = 0; i < g::kFactProbes.size(); ++i) {
    if (has(text, g::kFactProbes[i].question)) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// The first check in table order wins, and its index is returned; -1 means the text asks none of
// them.
std::int32_t KelvoScript::check_of(std::string_view text) {
  for (std::size_t i = 0; i < g::kChecks.size(); ++i) {
    if (has(text, g::kChecks[i].question)) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// The two output arguments are left untouched for a prompt of kind "none", so callers must pass
// choice as false, as next does.
std::int32_t KelvoScript::target(std::string_view prompt, const Tokenizer& tokenizer, bool& choice,
                                 std::string& choice_text) const {
  const View v = view(prompt);
  const std::string rest = v.kind == "none" ? std::string() : reply_rest(v, choice, choice_text);
  if (choice) {
    // A check answer's "+" only widens its margin; the token is the bare answer.
    std::string_view answer = choice_text;
    if (answer.ends_with('+')) answer.remove_suffix(1);
    // The bare words are tokens without a leading space, while other answers, such as letters, are
    // looked up with one: "B" becomes " B". This must match the entries that next lists.
    if (answer == "Yes" || answer == "No") return tokenizer.single_token(answer);
    // Built by append: g++ 12 at -O3 warns falsely (-Wrestrict) on " " + string.
    std::string spaced;
    spaced.reserve(answer.size() + 1);
    spaced.append(" ").append(answer);
    return tokenizer.single_token(spaced);
  }
  // Nothing left to write ends the turn.
  if (rest.empty()) return tokenizer.im_end;
  // Only the first token is used. The next step reads the longer prompt again and encodes what
  // remains then.
  const std::vector<std::int32_t> ids = tokenizer.encode(rest, false);
  return ids.empty() ? tokenizer.im_end : ids.front();
}

MockNext KelvoScript::next(std::string_view prompt, const Tokenizer& tokenizer) const {
  bool choice = false;
  std::string choice_text;
  const std::int32_t token = target(prompt, tokenizer, choice, choice_text);
  MockNext out;
  if (!choice) {
    // At the end of the turn text stays empty, which is how the end shows in the result.
    if (token != tokenizer.im_end) out.text = tokenizer.token_bytes(token);
    return out;
  }
  // Options that are not a single token in this tokenizer are skipped, so the list may be shorter
  // than the calls below.
  const auto add = [&](std::string_view text, float logit) {
    const std::int32_t id = tokenizer.single_token(text);
    if (id >= 0) out.logits.push_back({id, logit});
  };
  // The position bias goes to " A" alone, whichever answer is right; the other options start at 0.
  add(" A", static_cast<float>(opts.position_bias));
  for (char c = 'B'; c <= 'P'; ++c) add(std::string{' ', c}, 0.0f);
  add(" T", 0.0f);
  add("Yes", 0.0f);
  add("No", 0.0f);
  out.bias_token = token;
  const std::string_view t = choice_text;
  // A check answer gets 6 with a "+" and 3 without, and any other answer gets 4. "Yes+" therefore
  // has the same token as "Yes" but twice the bias.
  if (t.starts_with("Yes") || t.starts_with("No")) {
    out.bias = t.ends_with('+') ? 6.0f : 3.0f;
  } else {
    out.bias = 4.0f;
  }
  return out;
}

void KelvoScript::before_step(std::string_view prompt) const {
  // The test for a positive throw_line comes first because line_index returns 0 for prompts
  // outside a line, which would otherwise equal a throw_line of 0. It also spares the prompt scan
  // when no throw is set.
  if (opts.throw_line > 0 && line_index(prompt) == opts.throw_line) {
    throw std::runtime_error(opts.throw_text);
  }
}

}  // namespace kelvo
