// playbook_choice.cpp: the automatic playbook choice of the opening
// (`Deliberator::choose_playbook`) and the installing of seeds as fixed
// approaches (`Deliberator::fit_seeds`).
//
// The choice reads the model's preference without generating text: the menu
// is fed in two orders to two plain forks of the trunk in one batch, the
// label log-probabilities are read at the next position of each, and the
// per-position mean is removed (scoring::debias). Outcomes:
//
//   no menu playbook, or no labels      nothing, no event
//   forks missing, or a failure while   warning `playbook_choice_failed` {detail};
//   building, feeding or reading        nothing changed
//   StopRun / AnswerNowSignal           rethrown, both forks released
//   read                                `playbook.auto`; on a choice the fixed
//                                       approaches, answer shape and playbook
//
// The random state advances by k draws whether or not the menus are read.
#include "engine/runtime/explore/playbook_choice.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "engine/protocol/json/unicode.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/line_scoring.h"
#include "engine/runtime/prompts/names.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/release_pair.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

// Gives the none option a summary of its own, so that it reads like the playbooks next to it in
// the menu.
constexpr std::string_view kNoneSummary = "weigh the most relevant perspectives freely";

// Decides where a cue may begin or end. Letters of other scripts count, so "é" continues a word,
// while the signs below U+00C0 do not. The replacement character passes as well, so invalid bytes
// beside a cue block a match that needs a boundary there.
bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  // The two single values are the multiplication and division signs, which sit among the accented
  // letters.
  if (cp < 0xC0 || cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2000 && cp <= 0x206F) return false;  // general punctuation
  if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK symbols and punctuation
  return true;
}

// The character starting at byte `pos` (U+FFFD for an invalid sequence).
char32_t char_at(std::string_view s, std::size_t pos) {
  char32_t cp = 0;
  int error = 0;
  text::utf8_next(s, pos, cp, error);
  return cp;
}

// The character ending just before byte `pos` (> 0); U+FFFD when the bytes
// before `pos` do not end a valid character.
char32_t char_before(std::string_view s, std::size_t pos) {
  // Steps back over at most three continuation bytes, as a UTF-8 character has no more than four
  // bytes. For "é" (C3 A9) it starts at A9 and stops at C3.
  std::size_t start = pos - 1;
  for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80;
       ++back) {
    --start;
  }
  char32_t cp = 0;
  int error = 0;
  const std::size_t n = text::utf8_next(s, start, cp, error);
  // The decoded character has to end exactly at `pos`. With "a" and a stray continuation byte, the
  // walk stops at "a", whose length of 1 falls short of `pos`, so the replacement character is
  // returned.
  return start + n == pos ? cp : text::kReplacement;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure steps

CueTexts cue_texts(std::string_view message, std::string_view proposal) {
  // Everything from the attached-file marker on is cut off, so words inside an attached file do
  // not count as cues.
  std::string_view question = message;
  const std::size_t attached = question.find(kAttachedFileMarker);
  if (attached != std::string_view::npos) question = question.substr(0, attached);
  // Built by append: g++ 12 at -O3 warns falsely (-Wrestrict) on the
  // temporaries of a chain of std::string additions.
  std::string spaced;
  spaced.reserve(question.size() + proposal.size() + 3);
  // The spaces give the first and last words a boundary and keep the question's last word apart
  // from the proposal's first.
  spaced.append(" ").append(question).append(" ");
  CueTexts out;
  out.question = grammar::fold_case(spaced);
  // Continues the same buffer, so this text holds the question and the proposal together.
  spaced.append(proposal).append(" ");
  out.with_proposal = grammar::fold_case(spaced);
  return out;
}

// `text` must already be case-folded, as cue_texts returns it, since only the cue is folded here.
// A match has to start at a word boundary, but its end is free unless the cue ends in a space. So
// "plan" matches "planning", "plan " does not, and neither matches "airplane".
bool cue_matches(std::string_view text, std::string_view cue) {
  const std::string folded = grammar::fold_case(cue);
  // Has to be read before the trim below removes the space that asks for a whole word.
  const bool spaced_end = !folded.empty() && grammar::is_trim_space(folded.back());
  const std::string_view c = grammar::trim_view(folded);
  // An empty search string would be found everywhere, so a blank cue is turned away first.
  if (c.empty()) return false;
  // A boundary is asked for only next to a word character. A cue such as ".net" may therefore
  // follow a letter, as in "asp.net".
  const bool check_start = is_word_char(char_at(c, 0));
  const bool check_end = spaced_end && is_word_char(char_before(c, c.size()));
  // After a refused position the search moves on by one byte, not by the cue's length, so an
  // overlapping later match is still found.
  for (std::size_t pos = text.find(c); pos != std::string_view::npos; pos = text.find(c, pos + 1)) {
    if (check_start && pos > 0 && is_word_char(char_before(text, pos))) continue;
    const std::size_t end = pos + c.size();
    if (check_end && end < text.size() && is_word_char(char_at(text, end))) continue;
    return true;
  }
  return false;
}

// The results point into `playbooks`, so that vector must outlive them and stay unchanged.
std::vector<Cand> shortlist(const std::vector<Request::Playbook>& playbooks, const CueTexts& texts) {
  std::vector<Cand> out;
  for (std::size_t i = 0; i < playbooks.size(); ++i) {
    const Request::Playbook& p = playbooks[i];
    // A playbook without seeds has no approach to install, and one with a blank name could not be
    // told apart in the menu.
    if (p.seeds.empty() || grammar::trim_view(p.name).empty()) continue;
    Cand c;
    c.playbook = &p;
    c.index = static_cast<std::int64_t>(i);
    for (const std::string& cue : p.cues) {
      if (cue.empty()) continue;
      // Each cue counts once, however often it occurs.
      if (cue_matches(texts.with_proposal, cue)) ++c.all_hits;
      if (cue_matches(texts.question, cue)) ++c.question_hits;
    }
    out.push_back(c);
  }
  // Any cue hit, even one found only in the proposal, ranks above a suggested playbook without
  // hits, and the rest come last.
  auto group = [](const Cand& c) { return c.all_hits >= 1 ? 0 : c.playbook->suggested ? 1 : 2; };
  // The order matters because the caller cuts the tail off. Within a group, hits in the question
  // come before hits overall, and the position in the request settles what is still equal.
  std::stable_sort(out.begin(), out.end(), [&](const Cand& x, const Cand& y) {
    if (group(x) != group(y)) return group(x) < group(y);
    if (x.question_hits != y.question_hits) return x.question_hits > y.question_hits;
    if (x.all_hits != y.all_hits) return x.all_hits > y.all_hits;
    if (x.playbook->suggested != y.playbook->suggested) return x.playbook->suggested;
    return x.index < y.index;
  });
  return out;
}

// One label is kept for the none option. With 16 labels the limit is 15; a setting of 6 lowers it
// to 6, while 20, 0 or a negative setting leaves 15.
std::int32_t menu_limit(std::size_t labels, std::int32_t playbook_menu) {
  std::int32_t limit = labels > 0 ? static_cast<std::int32_t>(labels) - 1 : 0;
  if (playbook_menu >= 1 && playbook_menu < limit) limit = playbook_menu;
  return limit;
}

// Items 0 to k-1 are the playbooks and k is the none option. No item gets the same position in
// both orders, so a liking for a certain letter can be averaged out.
MenuOrders menu_orders(std::int32_t k, std::uint64_t& rng) {
  const std::int32_t m = k + 1;
  MenuOrders out;
  for (std::int32_t i = 0; i < m; ++i) out.a.push_back(i);
  std::uint64_t x = rng;
  // A Fisher-Yates shuffle with one xorshift step per swap, hence k draws. A state of zero would
  // stay zero, so the caller's state must not be zero.
  for (std::int32_t i = k; i >= 1; --i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const auto j = static_cast<std::size_t>(x % static_cast<std::uint64_t>(i + 1));
    std::swap(out.a[std::size_t(i)], out.a[j]);
  }
  rng = x;
  // Reversing moves every item when the count is even, but would leave the middle one in place
  // when it is odd. Then the order is rotated instead: 0, 1, 2 becomes 2, 0, 1.
  if (m % 2 == 0) {
    out.b.assign(out.a.rbegin(), out.a.rend());
  } else {
    for (std::int32_t i = 0; i < m; ++i) out.b.push_back(out.a[std::size_t((i + m / 2 + 1) % m)]);
  }
  return out;
}

// Letters follow the position while `shown` records the item at each position. That record is what
// later turns a label's probability back into a playbook.
MenuOptions menu_options(const std::vector<std::int32_t>& order, const std::vector<Cand>& menu) {
  MenuOptions out;
  const auto k = static_cast<std::int32_t>(menu.size());
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    const std::int32_t item = order[pos];
    grammar::PlaybookOption o;
    o.letter = std::string(1, static_cast<char>('A' + pos));
    if (item == k) {
      o.name = std::string(grammar::kNoneOfThese);
      o.summary = std::string(kNoneSummary);
    } else {
      o.name = menu[std::size_t(item)].playbook->name;
      o.summary = menu[std::size_t(item)].playbook->summary;
    }
    out.options.push_back(std::move(o));
    out.shown.push_back(item);
  }
  return out;
}

// The model's reading is multiplied by the playbook's own factors, and the none option gets none.
// With readings 0.4 and 0.6 for none, a boost of 1.5, a cue weight of 0.25 and two hits, the
// playbook reaches 0.4 * 1.5 * 1.5 = 0.9. After scaling it has 0.6 against 0.4.
PlaybookDecision decide_playbook(const std::map<std::int32_t, double>& debiased,
                                 const std::vector<Cand>& menu, const PlaybookWeights& weights) {
  const auto k = static_cast<std::int32_t>(menu.size());
  auto read = [&](std::int32_t item) {
    auto it = debiased.find(item);
    return it == debiased.end() ? 0.0 : it->second;
  };
  PlaybookDecision out;
  out.final.resize(std::size_t(k) + 1);
  double sum = 0;
  for (std::int32_t t = 0; t <= k; ++t) {
    double p = read(t);
    if (t < k) {
      const Cand& c = menu[std::size_t(t)];
      if (c.playbook->suggested) p *= weights.boost;
      // Hits beyond the third add nothing, so a long cue list cannot outweigh the model's reading
      // without bound.
      p *= 1 + weights.cue_weight * std::min(c.question_hits, 3);
      p *= c.playbook->learned_weight;
    }
    out.final[std::size_t(t)] = p;
    sum += p;
  }
  // If all weights are 0 everything stays 0, and the strict comparison below then chooses nothing.
  for (double& p : out.final) p = sum > 0 ? p / sum : 0;
  for (std::int32_t t = 0; t < k; ++t) {
    // Strictly greater, so on a tie the playbook earlier in the menu wins. The none option is not
    // a candidate here.
    if (out.best < 0 || out.final[std::size_t(t)] > out.final[std::size_t(out.best)]) out.best = t;
  }
  if (out.best >= 0) {
    const double p = out.final[std::size_t(out.best)];
    // Reaching the floor is not enough: a tie with the none option means no choice.
    out.chosen = p >= weights.floor && p > out.final[std::size_t(k)];
  }
  return out;
}

std::string playbook_key(const Request::Playbook& playbook) {
  return playbook.id.empty() ? playbook.name : playbook.id;
}

// ---------------------------------------------------------------------------
// Deliberator members

std::vector<Seed> Deliberator::fit_seeds(const std::vector<Seed>& seeds, std::string_view origin,
                                         const std::vector<Seed>& existing) const {
  std::vector<Seed> out;
  // Names are compared exactly, so callers of this helper must pass the finished name.
  auto taken = [](const std::vector<Seed>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const Seed& s) { return s.name == name; });
  };
  for (const Seed& s : seeds) {
    std::string name = grammar::sanitize_name(s.name);
    std::string idea = grammar::trim(s.idea);
    if (name.empty() || idea.empty()) continue;
    // Done before the duplicate test, so that "risk" and "risk-view" count as the same approach
    // and the first one stays.
    if (name.find('-') == std::string::npos) name += "-view";
    if (taken(existing, name) || taken(out, name)) continue;
    // One line: the [FORK] block writes each approach on a line of its own.
    std::replace(idea.begin(), idea.end(), '\r', ' ');
    std::replace(idea.begin(), idea.end(), '\n', ' ');
    Seed seed;
    seed.name = std::move(name);
    seed.idea = clip(idea, 40, /*at_sentence=*/true);
    seed.origin = std::string(origin);
    out.push_back(std::move(seed));
  }
  return out;
}

// Approaches, framing and playbook fields are written only at the very end, so each earlier return
// leaves them as they were.
void Deliberator::choose_playbook(Ctx& ctx) {
  RunState& run = *ctx.state;
  const Request& req = run.request;
  const auto start = std::chrono::steady_clock::now();

  // The candidates, and later `chosen`, point into the run's request, which must not change until
  // this function returns.
  std::vector<Cand> menu = shortlist(req.playbooks, cue_texts(req.message, run.proposal));
  const auto limit = static_cast<std::size_t>(menu_limit(menu_letter_tokens.size(), options.playbook_menu));
  // The list is sorted by now, so the cut removes the weakest candidates.
  if (menu.size() > limit) menu.resize(limit);
  if (menu.empty()) return;
  const auto k = static_cast<std::int32_t>(menu.size());
  // Drawn ahead of the try block, so a failure further down cannot alter how far the random state
  // moves.
  const MenuOrders orders = menu_orders(k, rng);

  std::map<std::int32_t, double> debiased;
  std::int32_t first = -1, second = -1;
  // Made while both ids are still -1 and called once they are set, so it works on the variables
  // themselves. This also covers the case where only the first fork was made.
  ReleasePair release_pair(engine, first, second);
  try {
    const MenuOptions shown_a = menu_options(orders.a, menu);
    const MenuOptions shown_b = menu_options(orders.b, menu);
    std::vector<Engine::Feed> feeds(2);
    // The menus are encoded before any fork exists, so a failure here holds up no sequence.
    feeds[0].tokens = encode(grammar::playbook_menu_turn(shown_a.options, shown_a.none_letter));
    feeds[1].tokens = encode(grammar::playbook_menu_turn(shown_b.options, shown_b.none_letter));
    // Counted now because the feeds are moved away below; it is added to the run only once the
    // feed has succeeded.
    const auto read = static_cast<std::int32_t>(feeds[0].tokens.size() + feeds[1].tokens.size());

    first = new_seq(run.trunk, /*speculative=*/false, /*need_speculation=*/true);
    if (first >= 0) second = new_seq(run.trunk, /*speculative=*/false, /*need_speculation=*/true);
    if (first < 0 || second < 0) throw std::runtime_error("no free sequence for choosing a playbook");
    feeds[0].seq = first;
    feeds[1].seq = second;
    feed_all(std::move(feeds));
    run.compare_read += read;

    // Takes one label per menu position. The menu limit guarantees that k + 1 labels exist.
    const std::vector<std::int32_t> labels(menu_letter_tokens.begin(),
                                           menu_letter_tokens.begin() + (k + 1));
    std::vector<scoring::OrderReading> readings(2);
    readings[0].order = shown_a.shown;
    readings[0].logprobs = engine.label_logprobs(first, labels);
    readings[1].order = shown_b.shown;
    readings[1].logprobs = engine.label_logprobs(second, labels);
    // The forks are needed only until the label probabilities are read. If the next step throws,
    // the handler calls this again, so a second call must do no harm.
    release_pair();
    debiased = scoring::debias(readings, nullptr);
  } catch (const StopRun&) {
    // The two signals are caught ahead of the general handler, so neither can end up as a warning.
    release_pair();
    throw;
  } catch (const AnswerNowSignal&) {
    release_pair();
    throw;
  } catch (const std::exception& e) {
    release_pair();
    json::Value w = warning_event(ctx, "playbook_choice_failed",
                                  warning_message("playbook_choice_failed"));
    w.set("detail", e.what());
    ctx.emit(w);
    return;
  }

  PlaybookWeights weights;
  weights.boost = options.playbook_boost;
  weights.cue_weight = options.playbook_cue_weight;
  weights.floor = options.playbook_min;
  const PlaybookDecision decision = decide_playbook(debiased, menu, weights);
  const Request::Playbook* chosen = decision.chosen ? menu[std::size_t(decision.best)].playbook : nullptr;

  json::Value ev = ctx.ev("playbook.auto");
  json::Value probabilities = json::Value::object(), keys = json::Value::array(),
              learned = json::Value::object();
  for (std::int32_t t = 0; t < k; ++t) {
    const Request::Playbook& p = *menu[std::size_t(t)].playbook;
    // These are the shares after weighting, not the model's raw reading.
    probabilities.set(playbook_key(p), round4(decision.final[std::size_t(t)]));
    keys.push(playbook_key(p));
    // A learned weight of 1 changes nothing, so only other weights are listed.
    if (p.learned_weight != 1.0) learned.set(playbook_key(p), round4(p.learned_weight));
  }
  ev.set("options", std::move(probabilities));
  ev.set("none", round4(decision.final[std::size_t(k)]));
  ev.set("shortlist", std::move(keys));
  if (learned.size() > 0) ev.set("learned", std::move(learned));
  // Counts all playbooks of the request, so it can exceed the length of the shortlist.
  ev.set("candidates", static_cast<std::int64_t>(req.playbooks.size()));
  if (chosen) {
    json::Value c = json::Value::object();
    c.set("id", chosen->id);
    c.set("name", chosen->name);
    ev.set("chosen", std::move(c));
  } else {
    ev.set("chosen", nullptr);
  }
  ev.set("latency_s", round3(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
  ctx.emit(ev);
  // The event has gone out by now, so a decision against every playbook is reported too.
  if (!chosen) return;

  // The playbook's seeds lead; an earlier fixed approach (an advisor's) of
  // the same name gives way to the playbook's.
  std::vector<Seed> fixed = fit_seeds(chosen->seeds, "playbook", {});
  // Remembered because `fixed` grows in the loop, while only the playbook's own seeds may replace
  // earlier ones. With playbook seeds risk-view and cost-view and earlier ones cost-view and
  // law-view, the result is risk-view, cost-view, law-view.
  const std::size_t own = fixed.size();
  for (const Seed& s : run.seeds) {
    const bool replaced = std::any_of(fixed.begin(), fixed.begin() + std::ptrdiff_t(own),
                                      [&](const Seed& f) { return f.name == s.name; });
    if (!replaced) fixed.push_back(s);
  }
  run.seeds = std::move(fixed);
  // The list can be empty if no seed of the playbook was usable and there were none before.
  run.framing.fixed_approaches = !run.seeds.empty();
  // A playbook without an answer shape leaves the one already set.
  if (!chosen->answer_shape.empty()) {
    run.framing.answer_shape = clip(chosen->answer_shape, 80, /*at_sentence=*/true);
  }
  run.playbook_id = chosen->id;
  run.playbook_name = chosen->name;
  run.playbook_auto = true;
}

}  // namespace kelvo::runtime
