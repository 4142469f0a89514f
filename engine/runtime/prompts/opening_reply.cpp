// opening_reply.cpp: approach openers, fork blocks, direct answers and the
// fallback approaches.
#include "engine/runtime/prompts/opening_reply.h"

#include <algorithm>
#include <climits>
#include <set>

#include "engine/runtime/prompts/names.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::runtime::grammar {
namespace {

inline constexpr std::size_t kIdeaMaxBytes = 1200;
inline constexpr std::size_t kQuestionMaxBytes = 300;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at `i` (moving `i` past it), or -1 when no digit is
// there. A number too large for 32 bits reads as INT_MAX rather than wrapping.
std::int32_t read_int(std::string_view s, std::size_t& i) {
  // A sign is not a digit, so "-5" gives -1 just like a missing number; callers can treat any
  // negative result as absent.
  if (i >= s.size() || !is_digit(s[i])) return -1;
  std::int64_t v = 0;
  while (i < s.size() && is_digit(s[i])) {
    // Clamping at every step keeps `v` small enough that v * 10 + 9 fits in 64 bits however many
    // digits follow. The remaining digits are still consumed.
    v = std::min<std::int64_t>(v * 10 + (s[i] - '0'), INT_MAX);
    ++i;
  }
  return static_cast<std::int32_t>(v);
}

// The number right after `key` in `tag`, or -1.
std::int32_t read_key_int(std::string_view tag, std::string_view key) {
  const std::size_t k = tag.find(key);
  if (k == std::string_view::npos) return -1;
  std::size_t i = k + key.size();
  return read_int(tag, i);
}

// The raw value after `key` in an open tag (which ends at its "]"): the text
// between double quotes, or up to the next space or "]".
std::string_view read_key_text(std::string_view tag, std::string_view key) {
  const std::size_t k = tag.find(key);
  if (k == std::string_view::npos) return {};
  std::size_t start = k + key.size();
  if (start < tag.size() && tag[start] == '"') {
    ++start;
    const std::size_t end = tag.find('"', start);
    return tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  }
  std::size_t end = start;
  while (end < tag.size() && tag[end] != ' ' && tag[end] != ']') ++end;
  return tag.substr(start, end - start);
}

// An entry's idea: trimmed; "<...>" unwrapped, a "hypothesis...:" lead-in
// dropped; at most 1200 bytes.
std::string read_idea(std::string_view raw) {
  std::string idea = trim(raw);
  if (idea.size() >= 2 && idea.front() == '<' && idea.back() == '>') {
    idea = idea.substr(1, idea.size() - 2);
    const std::size_t colon = idea.find(':');
    // For example, "<Hypothesis 1: cut costs>" becomes "cut costs". The lead-in is looked for only
    // inside angle brackets; without them the text is kept as it stands.
    if (starts_with_folded(idea, "hypothesis") && colon != std::string::npos) {
      idea.erase(0, colon + 1);
    }
    if (idea.find('<') == std::string::npos) idea = trim(idea);
  }
  if (idea.size() > kIdeaMaxBytes) idea.resize(kIdeaMaxBytes);
  return idea;
}

struct FallbackApproach {
  std::string_view name;
  std::string_view idea;
};

// `synthesise_seeds` picks entries with a literal 4, both for the index and for the numeric
// suffix, so adding or removing one here means changing it there too.
inline constexpr FallbackApproach kFallbacks[] = {
    {"first-principles-minimal",
     "Solve it from first principles with the smallest approach that could work."},
    {"risks-and-failure-modes",
     "Start from what could go wrong and build an answer that holds up under stress."},
    {"practical-trade-offs",
     "Weigh the practical costs and benefits of the main options and pick pragmatically."},
    {"reframe-the-problem", "Change how the problem is posed so the hard part becomes easier."},
};

}  // namespace

// The name's quote is left open on purpose: whatever is appended next becomes the name, and the
// writer of the name has to close the quote and the tag.
std::string approach_open(std::int32_t id) {
  std::string out(kApproachOpenLead);
  out += std::to_string(id);
  out += kApproachNameOpen;
  return out;
}

std::string fork_text(const std::vector<Seed>& seeds) {
  std::string out(kForkTag);
  out += '\n';
  for (const Seed& s : seeds) {
    out += approach_open(s.id);
    out += s.name;
    // Closes the quote and the tag that `approach_open` left open.
    out += "\"] ";
    out += s.idea;
    out += ' ';
    out += kApproachClose;
    out += '\n';
  }
  out += kForkClose;
  return out;
}

std::string direct_answer(std::string_view text) {
  const std::size_t a = text.find(kAnswerTag);
  // Searching for "[FORK" without its bracket also catches headers that carry attributes, such as
  // "[FORK horizon=3]".
  if (a == std::string_view::npos || text.find("[FORK") != std::string_view::npos) return {};
  std::string rest(text.substr(a + kAnswerTag.size()));
  const std::size_t close = rest.find(kAnswerClose);
  // Only the closing tag itself is removed, so text after it stays part of the answer.
  if (close != std::string::npos) rest.erase(close, kAnswerClose.size());
  return trim(rest);
}

// Works in three steps: the header gives the horizon, the text before it the proposal, and the
// loop then reads entries from the body. Header failures return early, before horizon or proposal
// is set; a block without usable entries still returns both, with `ok` false.
ParsedFork parse_fork(std::string_view text, std::int32_t max_entries) {
  ParsedFork out;
  const std::size_t fork = text.find("[FORK");
  if (fork == std::string_view::npos) {
    out.error = "no [FORK] block";
    return out;
  }
  const std::size_t header_end = text.find(']', fork);
  if (header_end == std::string_view::npos) {
    out.error = "unterminated [FORK";
    return out;
  }
  const std::int32_t horizon =
      read_key_int(text.substr(fork, header_end - fork), "horizon=");
  // A missing horizon reads as -1 and leaves the default 0 in place.
  if (horizon >= 0) out.horizon = horizon;
  out.proposal = trim(text.substr(0, fork));
  // "[PROPOSE]" is nine bytes long, and it is removed only at the very start of the trimmed text.
  if (out.proposal.size() > 8 && out.proposal.compare(0, kProposeTag.size(), kProposeTag) == 0) {
    out.proposal = trim(std::string_view(out.proposal).substr(kProposeTag.size()));
  }

  std::string_view body = text.substr(header_end + 1);
  // Without "[/FORK]" the find gives npos and the body runs to the end of the text, so a reply
  // that was cut short still yields its entries.
  body = body.substr(0, body.find(kForkClose));

  // One "[APPROACH" anywhere in the body sets the format for the whole block; "[SEED" tags are
  // then not looked for.
  const bool approaches = body.find("[APPROACH") != std::string_view::npos;
  out.format = approaches ? 2 : 1;
  const std::string_view open = approaches ? "[APPROACH" : "[SEED";
  const std::string_view close = approaches ? kApproachClose : std::string_view("[/SEED]");
  const std::string_view name_key = approaches ? "name=" : "strategy=";
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int32_t>(max_entries, 1));

  std::set<std::int32_t> used;
  std::int32_t largest = 0;
  std::size_t pos = 0;
  while (out.seeds.size() < limit) {
    const std::size_t o = body.find(open, pos);
    if (o == std::string_view::npos) break;
    const std::size_t tag_end = body.find(']', o);
    if (tag_end == std::string_view::npos) break;
    const std::string_view tag = body.substr(o, tag_end + 1 - o);

    const std::size_t idea_start = tag_end + 1;
    const std::size_t close_at = body.find(close, idea_start);
    // An entry ends at its closing tag, at the next opening tag or at the end of the body,
    // whichever comes first. npos is the largest size_t, so a failed find never wins, and a
    // forgotten "[/APPROACH]" cannot swallow the following entry.
    const std::size_t idea_end = std::min({close_at, body.find(open, idea_start), body.size()});
    const bool closed = close_at != std::string_view::npos && idea_end == close_at;

    std::int32_t id = read_key_int(tag, "id=");
    // A missing or repeated id becomes one more than the largest so far: ids 3, 3 and none give 3,
    // 4 and 5. The INT_MAX check keeps the addition from overflowing, since `read_int` can return
    // that value.
    if (id < 0 || used.count(id) != 0) id = largest == INT_MAX ? INT_MAX : largest + 1;
    // The id is recorded before the idea is checked, so an entry that is later skipped still uses
    // up its id.
    used.insert(id);
    largest = std::max(largest, id);

    const std::string_view raw_name = read_key_text(tag, name_key);
    // Approach names are normalised, while the strategy of an older seed entry is only trimmed and
    // keeps its case and spaces.
    std::string name = approaches ? sanitize_name(raw_name) : trim(raw_name);
    if (name.empty()) name = "unspecified";

    std::string idea = read_idea(body.substr(idea_start, idea_end - idea_start));
    // An entry without an idea is skipped and does not count towards `limit`.
    if (!idea.empty()) out.seeds.push_back(Seed{id, std::move(name), std::move(idea), "model"});
    // An unclosed entry resumes at `idea_end`, which may be the next opening tag, so that tag is
    // found on the next pass. Both positions lie beyond the current tag, so the loop always
    // advances.
    pos = closed ? close_at + close.size() : idea_end;
  }
  if (out.seeds.empty()) {
    out.error = "[FORK] block contains no usable entries";
  } else {
    out.ok = true;
  }
  return out;
}

std::vector<Seed> synthesise_seeds(std::string_view question, std::int32_t count) {
  std::string_view q = trim_view(question);
  // The limit applies after trimming, so leading white space does not use up any of the 300 bytes.
  if (q.size() > kQuestionMaxBytes) q = q.substr(0, kQuestionMaxBytes);
  const std::int32_t n = std::max<std::int32_t>(count, 1);
  std::vector<Seed> seeds;
  seeds.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    const FallbackApproach& f = kFallbacks[i % 4];
    Seed s;
    s.id = i + 1;
    s.name = f.name;
    // From the second round on, a suffix keeps the names distinct: i = 4 gives
    // "first-principles-minimal-2" with id 5, and i = 8 gives "-3".
    if (i >= 4) {
      s.name += '-';
      s.name += std::to_string(i / 4 + 1);
    }
    s.idea = f.idea;
    s.idea += " Applied to: ";
    s.idea += q;
    s.origin = "model";
    seeds.push_back(std::move(s));
  }
  return seeds;
}

}  // namespace kelvo::runtime::grammar
