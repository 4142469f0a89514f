// vote.cpp: answer keys of whole answers, the merge of clock and number keys,
// the groups with their leaders, and the winning group.
#include "engine/reason/vote.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "engine/runtime/answer_keys.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::reason {
namespace {

bool takes_part(const Candidate& c) { return (c.finished || c.cut) && !c.key.empty(); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A key of one clock time, "t:hh:mm": its minutes since midnight.
bool clock_minutes(const std::string& key, int& minutes) {
  if (key.size() != 7 || key.compare(0, 2, "t:") != 0 || key[4] != ':') return false;
  if (!is_digit(key[2]) || !is_digit(key[3]) || !is_digit(key[5]) || !is_digit(key[6])) return false;
  minutes = 60 * ((key[2] - '0') * 10 + (key[3] - '0')) + (key[5] - '0') * 10 + (key[6] - '0');
  return true;
}

// A key of one number, "n:" + "%.9g" text: its value.
bool number_value(const std::string& key, double& x) {
  if (key.compare(0, 2, "n:") != 0 || key.size() == 2 || key.find(',') != std::string::npos) return false;
  const char* begin = key.c_str() + 2;
  char* end = nullptr;
  x = std::strtod(begin, &end);  // the engine keeps the C locale
  return end == key.c_str() + key.size();
}

// The number is that clock time read as hours (within the 0.3 minutes that
// hours rounded to two decimals can be off, so 1.33 is 1:20) or as minutes.
bool same_quantity(int minutes, double x) {
  return std::fabs(60.0 * x - minutes) < 0.31 || std::fabs(x - minutes) < 1e-9;
}

struct Group {
  std::int64_t votes = 0;
  int members = 0;
  int plain = 0;
  double tail_sum = 0;
  int leader = -1;
};

// Whether candidate `i` should lead a group with key `rep` instead of `l`.
bool leads(const Candidate& i, const Candidate& l, const std::string& rep) {
  const bool i_own = i.key == rep, l_own = l.key == rep;
  if (i_own != l_own) return i_own;
  if (i.has_result != l.has_result) return i.has_result;
  if (i.finished != l.finished) return i.finished;
  if (i.plain != l.plain) return i.plain;
  if (i.mean_logprob != l.mean_logprob) return i.mean_logprob > l.mean_logprob;
  return i.index < l.index;
}

// Whether group `g` beats `best`; `best`'s key comes earlier in byte order.
bool beats(const Group& g, const Group& best) {
  if (g.votes != best.votes) return g.votes > best.votes;
  if (g.plain != best.plain) return g.plain > best.plain;
  return g.tail_sum / g.members > best.tail_sum / best.members;
}

std::int32_t clamp_votes(std::int64_t v) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(v, std::numeric_limits<std::int32_t>::max()));
}

// Representatives of the counted keys after merging each single-number key
// with the clock key that states the same quantity. A number that fits two or
// more of the counted clock keys merges with none: joining it to both would
// put two different times in one group and hand one time the other's votes.
std::map<std::string, std::string> representatives(const std::map<std::string, int>& count) {
  std::map<std::string, std::string> rep;
  std::vector<std::pair<std::string, int>> clocks;
  std::vector<std::pair<std::string, double>> numbers;
  for (const auto& [key, n] : count) {
    rep[key] = key;
    int minutes;
    double x;
    if (clock_minutes(key, minutes)) clocks.emplace_back(key, minutes);
    if (number_value(key, x)) numbers.emplace_back(key, x);
  }
  std::erase_if(numbers, [&](const std::pair<std::string, double>& b) {
    return std::count_if(clocks.begin(), clocks.end(), [&](const std::pair<std::string, int>& a) {
             return same_quantity(a.second, b.second);
           }) >= 2;
  });
  auto count_of = [&](const std::string& key) {
    const auto it = count.find(key);
    return it == count.end() ? 0 : it->second;
  };
  // Pairs in ascending key order, the clock key outer, until nothing changes.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [a, minutes] : clocks) {
      for (const auto& [b, x] : numbers) {
        if (!same_quantity(minutes, x)) continue;
        const std::string ra = rep[a], rb = rep[b];
        if (ra == rb) continue;
        const int ca = count_of(ra), cb = count_of(rb);
        const std::string& winner = ca != cb ? (ca > cb ? ra : rb) : std::min(ra, rb);
        for (auto& [key, r] : rep)
          if (r == ra || r == rb) r = winner;
        changed = true;
      }
    }
  }
  return rep;
}

}  // namespace

std::string result_key(const std::string& text, const std::string& marker) {
  const std::string stated = stated_result(text, marker);
  if (!stated.empty()) return normalise_result(stated);
  std::string_view body = runtime::grammar::trim_view(text);
  if (const std::size_t nl = body.rfind('\n'); nl != std::string_view::npos) body.remove_prefix(nl + 1);
  if (body.size() > 160) return "";
  return normalise_result(std::string(body));
}

Tally vote(std::vector<Candidate>& candidates) {
  Tally tally;
  std::map<std::string, int> count;
  int taking_part = 0;
  for (const Candidate& c : candidates) {
    if (!takes_part(c)) continue;
    ++count[c.key];
    ++taking_part;
  }

  if (taking_part == 0) {
    for (Candidate& c : candidates) c.group_votes = 0;
    if (candidates.empty()) return tally;
    tally.winner = 0;
    bool found = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& c = candidates[i];
      if (!c.finished) continue;
      if (!found || c.mean_logprob > candidates[static_cast<std::size_t>(tally.winner)].mean_logprob) {
        tally.winner = static_cast<std::int32_t>(i);
        found = true;
      }
    }
    return tally;
  }

  const std::map<std::string, std::string> rep = representatives(count);
  std::map<std::string, Group> groups;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Candidate& c = candidates[i];
    c.group_votes = 0;
    if (!takes_part(c)) continue;
    const std::string& r = rep.at(c.key);
    Group& g = groups[r];
    g.votes += std::max(c.weight, 1);
    ++g.members;
    if (c.plain) ++g.plain;
    g.tail_sum += c.tail_logprob;
    if (g.leader < 0 || leads(c, candidates[static_cast<std::size_t>(g.leader)], r))
      g.leader = static_cast<int>(i);
  }

  auto best = groups.begin();
  for (auto it = std::next(groups.begin()); it != groups.end(); ++it)
    if (beats(it->second, best->second)) best = it;
  std::int64_t runner_up = 0;
  for (auto it = groups.begin(); it != groups.end(); ++it)
    if (it != best) runner_up = std::max(runner_up, it->second.votes);

  for (Candidate& c : candidates)
    if (takes_part(c)) c.group_votes = clamp_votes(groups.at(rep.at(c.key)).votes);

  tally.winner = best->second.leader;
  tally.winner_votes = clamp_votes(best->second.votes);
  tally.runner_up_votes = clamp_votes(runner_up);
  if (taking_part < 2)
    tally.agreement = Agreement::none;
  else if (best->second.votes <= runner_up || best->second.votes < 2)
    tally.agreement = Agreement::split;
  else
    tally.agreement = Agreement::agreed;
  return tally;
}

const char* agreement_name(Agreement agreement) {
  switch (agreement) {
    case Agreement::agreed:
      return "agreed";
    case Agreement::split:
      return "split";
    default:
      return "none";
  }
}

}  // namespace kelvo::reason
