// fact_select.cpp: term extraction, term matching, overlap scoring, and the
// two selections built on them.
#include "engine/runtime/services/fact_select.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string_view>
#include <unordered_set>

namespace kelvo::runtime::memory {
namespace {

// Stop words, lower-case ASCII. The Polish ones are written without
// diacritics because terms are folded before the lookup. The source list
// repeats "now", "one" and "teraz"; the set holds 265 words.
constexpr std::string_view kStopWords[] = {
    // English and general words.
    "about", "above", "after", "again", "against", "all", "also", "and", "any", "are", "because",
    "been", "before", "being", "below", "between", "both", "but", "can", "could", "did", "does",
    "doing", "don", "down", "during", "each", "few", "for", "from", "further", "had", "has",
    "have", "having", "her", "here", "hers", "him", "his", "how", "into", "its", "itself", "just",
    "more", "most", "myself", "nor", "not", "now", "off", "once", "only", "other", "our", "ours",
    "ourselves", "out", "over", "own", "same", "she", "should", "some", "such", "than", "that",
    "the", "their", "theirs", "them", "then", "there", "these", "they", "this", "those",
    "through", "too", "under", "until", "very", "was", "were", "what", "when", "where", "which",
    "while", "who", "whom", "why", "will", "with", "would", "you", "your", "yours", "yourself",
    "shall", "may", "might", "must", "let", "per", "via", "yes", "one", "two", "get", "got",
    "make", "made", "want", "wants", "need", "needs", "think", "know", "like", "much", "many",
    "really", "thing", "things", "way", "ways", "help", "please", "tell", "advice", "best",
    "good", "better", "next", "still", "even", "well", "something", "anything", "everything",
    "else", "today", "right", "sure", "maybe", "options", "option", "idea", "ideas", "question",
    // Polish words.
    "ale", "albo", "aby", "bardzo", "bez", "beda", "bedzie", "byc", "byl", "byla", "bylo",
    "byly", "czy", "czyli", "czym", "czego", "dla", "dlaczego", "gdy", "gdzie", "ich", "ile",
    "inne", "inny", "innych", "jak", "jaka", "jaki", "jakie", "jego", "jej", "jest", "jestem",
    "jestesmy", "jeszcze", "juz", "kazdy", "kiedy", "ktora", "ktore", "ktory", "ktorzy", "lub",
    "mam", "mamy", "miedzy", "mnie", "moge", "mozna", "moze", "moj", "moja", "moje", "mojej",
    "mojego", "moi", "nad", "nam", "nas", "nasz", "nasza", "nasze", "naszej", "naszego", "nasi",
    "nie", "oni", "ona", "oraz", "pod", "przed", "przez", "przy", "sie", "sobie", "swoj",
    "swoja", "swoje", "tak", "takze", "tego", "tej", "ten", "teraz", "tez", "tym", "tylko",
    "wiec", "wszystko", "wszyscy", "zeby", "lepiej", "dobrze", "dobry", "powinienem",
    "powinnam", "powinnismy", "powinni", "warto", "chce", "chcemy", "potrzebuje", "mysle",
    "sens", "opcja", "opcje", "pytanie", "rada", "dzis", "jakis", "jakas", "cos", "czegos",
};

// The function-local static is built on the first call, and C++ makes that initialisation
// thread-safe. The views point into string literals, which live for the whole program, so the set
// owns no text and a lookup copies none.
const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> set(std::begin(kStopWords),
                                                        std::end(kStopWords));
  return set;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool has_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return is_digit(c); });
}

// The ASCII letter of a two-byte Polish letter (either case), or 0.
char fold_polish(unsigned char lead, unsigned char next) {
  struct Fold {
    unsigned char lead, next;
    char ascii;
  };
  static constexpr Fold kFolds[] = {
      {0xC4, 0x85, 'a'}, {0xC4, 0x84, 'a'},  // ą Ą
      {0xC4, 0x87, 'c'}, {0xC4, 0x86, 'c'},  // ć Ć
      {0xC4, 0x99, 'e'}, {0xC4, 0x98, 'e'},  // ę Ę
      {0xC5, 0x82, 'l'}, {0xC5, 0x81, 'l'},  // ł Ł
      {0xC5, 0x84, 'n'}, {0xC5, 0x83, 'n'},  // ń Ń
      {0xC3, 0xB3, 'o'}, {0xC3, 0x93, 'o'},  // ó Ó
      {0xC5, 0x9B, 's'}, {0xC5, 0x9A, 's'},  // ś Ś
      {0xC5, 0xBA, 'z'}, {0xC5, 0xB9, 'z'},  // ź Ź
      {0xC5, 0xBC, 'z'}, {0xC5, 0xBB, 'z'},  // ż Ż
  };
  // A return of 0 can mean "no match" because no entry folds to a zero byte. Both cases map to the
  // lower-case letter, so the caller needs no further lowering.
  for (const Fold& f : kFolds)
    if (f.lead == lead && f.next == next) return f.ascii;
  return 0;
}

// Bytes of the character a lead byte starts; a continuation byte or F8..FF
// counts as one.
std::size_t lead_length(unsigned char b) {
  // The length comes from the lead byte alone; the bytes after it are not checked. The caller must
  // clamp the result to what is left of the text.
  if (b >= 0xC0 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF7) return 4;
  return 1;
}

// Collects terms while a text is scanned; `end` finishes the current one.
struct TermBuilder {
  std::vector<std::string> out;
  std::string current;

  void end() {
    // Sizes are counted in bytes, so a single three-byte character passes on its own. "ok" is
    // dropped, while "a4" and "50" pass through the digit rule.
    bool keep = current.size() >= 3 || (current.size() >= 2 && has_digit(current));
    if (keep && !stop_words().count(current) &&
        std::none_of(out.begin(), out.end(),
                     [&](const std::string& t) { return same_term(t, current); }))
      out.push_back(current);
    // Clearing also happens for a rejected term, or its bytes would run into the next one. Ending
    // with nothing collected is harmless, so consecutive separators need no special case.
    current.clear();
  }
};

// A space, comma or full stop inside a digit group ("1,000", "1 000 000"):
// after a digit, followed by exactly three digits.
bool joins_digit_group(std::string_view s, std::size_t pos, const std::string& current) {
  // Looking at the collected term rather than the text lets groups chain: in "1 000 000" the term
  // is already "1000" at the second space, so it joins again.
  if (current.empty() || !is_digit(current.back())) return false;
  // The last digit needed sits at pos + 3, so this check keeps the loop below inside the text.
  if (pos + 3 >= s.size()) return false;
  for (std::size_t j = pos + 1; j <= pos + 3; ++j)
    if (!is_digit(s[j])) return false;
  // A fourth digit means the run is no thousands group. In "3.14159" the stop is followed by 141
  // and then 5, so the term ends there and "14159" starts a new one.
  return pos + 4 == s.size() || !is_digit(s[pos + 4]);
}

void add_terms(std::vector<Weighted>& query, std::string_view text, double weight) {
  for (std::string& t : terms(text)) {
    // The lookup is by exact bytes, not same_term, so "budget" from one text and "budgets" from
    // another stay separate entries. That does not count a fact twice, as overlap takes only the
    // largest matching weight.
    auto it = std::find_if(query.begin(), query.end(),
                           [&](const Weighted& w) { return w.term == t; });
    if (it != query.end())
      it->weight = std::max(it->weight, weight);
    else
      query.push_back({std::move(t), weight});
  }
}

std::vector<std::vector<std::string>> documents_of(const std::vector<std::string>& facts) {
  std::vector<std::vector<std::string>> docs;
  docs.reserve(facts.size());
  // A fact without content terms still adds an empty list, which keeps document i lined up with
  // fact i for the scores.
  for (const std::string& f : facts) docs.push_back(terms(f));
  return docs;
}

// Indexes 0..n-1 ordered by score, highest first; ties keep list order.
std::vector<std::int32_t> by_score(const std::vector<double>& score) {
  std::vector<std::int32_t> order(score.size());
  std::iota(order.begin(), order.end(), 0);
  // The sort must be stable, since select and nearest rely on list order among equal scores: 0.5,
  // 2, 0.5 gives 1, 0, 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int32_t a, std::int32_t b) { return score[a] > score[b]; });
  return order;
}

}  // namespace

std::vector<std::string> terms(std::string_view s) {
  TermBuilder b;
  const std::size_t n = s.size();
  std::size_t pos = 0;
  // Each branch moves pos forward by at least one byte, so the scan ends on malformed UTF-8 too.
  // The order of the branches matters: digit groups are tried before ASCII separators, and Polish
  // letters before the general non-ASCII case.
  while (pos < n) {
    const unsigned char c = s[pos];
    if (is_ascii_alnum(c)) {
      b.current += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
      ++pos;
    } else if ((c == ' ' || c == ',' || c == '.') && joins_digit_group(s, pos, b.current)) {
      ++pos;  // the separator is dropped; the term goes on
    } else if (c < 0x80) {
      // Any other ASCII byte ends the term, the apostrophe included: "don't" splits into "don", a
      // stop word, and "t", which is too short.
      b.end();
      ++pos;
    } else if (char folded = pos + 1 < n ? fold_polish(c, s[pos + 1]) : 0) {
      b.current += folded;
      pos += 2;
    } else if (c == 0xC2) {
      // U+0080..U+00BF: Latin-1 punctuation, symbols, the no-break space.
      b.end();
      // The clamp covers a text that ends in the middle of a character, where pos + 2 would pass
      // the end.
      pos = std::min(pos + 2, n);
    } else if (c == 0xE2 && pos + 1 < n && (unsigned char)s[pos + 1] >= 0x80 &&
               (unsigned char)s[pos + 1] <= 0x83) {
      // U+2000..U+20FF: general punctuation, super- and subscripts, currency.
      b.end();
      pos = std::min(pos + 3, n);
    } else {
      // Bytes are copied unchanged, with no case folding, so a capital É and a small é give
      // different terms. The clamp keeps a cut-off character to the bytes present.
      std::size_t len = std::min(lead_length(c), n - pos);
      b.current.append(s.substr(pos, len));
      pos += len;
    }
  }
  // The last term has no separator after it, so it is finished here.
  b.end();
  // A member of a local object is not moved implicitly on return, so the move is spelled out to
  // avoid copying the list.
  return std::move(b.out);
}

// The rule is symmetric but not transitive: "car" matches both "cards" and "carts", which do not
// match each other. What terms keeps can therefore depend on word order: "car cards carts" leaves
// one term, "cards carts car" leaves two.
bool same_term(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Equality is tested first, so equal numbers still match. Past that point a digit rules out a
  // match, as a shared prefix says nothing about numbers: "10" is not "100".
  if (a.empty() || b.empty() || has_digit(a) || has_digit(b)) return false;
  const std::size_t m = std::min(a.size(), b.size()), big = std::max(a.size(), b.size());
  std::size_t k = 0;
  while (k < m && a[k] == b[k]) ++k;
  if (k >= 6) return true;
  // "work" and "worker" share k = 4 with m = 4 and differ by 2 in length, so they match.
  // "planning" and "planner" share 5 with m = 7, and 5 + 1 is below 7.
  return k >= 3 && big - m <= 2 && k + 1 >= m;
}

std::vector<double> overlap(const std::vector<std::vector<std::string>>& documents,
                            const std::vector<Weighted>& query, std::int32_t smoothing) {
  const std::int64_t n = std::int64_t(documents.size());
  std::vector<double> score(documents.size(), 0.0);
  for (std::size_t i = 0; i < documents.size(); ++i) {
    for (const std::string& t : documents[i]) {
      double w = 0;
      bool matched = false;
      for (const Weighted& q : query) {
        if (!same_term(q.term, t)) continue;
        w = matched ? std::max(w, q.weight) : q.weight;
        matched = true;
      }
      // Written as !(w > 0) so that a NaN weight is skipped as well.
      if (!matched || !(w > 0)) continue;
      // Document i holds t itself, so the count includes it. It is recounted for each matched term
      // by scanning all documents, so the cost grows quickly with long fact lists.
      std::int64_t df = 0;
      for (const auto& doc : documents)
        if (std::any_of(doc.begin(), doc.end(),
                        [&](const std::string& u) { return same_term(u, t); }))
          ++df;
      // With 5 documents, 2 of them holding the term, weight 1 and smoothing 0, this adds ln(5 /
      // 2), about 0.92.
      score[i] += w * std::log(double(n + smoothing) / double(std::max<std::int64_t>(df, 1)));
    }
  }
  return score;
}

std::vector<Weighted> query_terms(std::string_view question,
                                  const std::vector<grammar::HistoryTurn>& history) {
  std::vector<Weighted> query;
  add_terms(query, question, 1.0);
  int users = 0;
  // The walk runs from the newest turn back. A user turn that yields no terms still uses up one of
  // the two places.
  for (auto it = history.rbegin(); it != history.rend() && users < 2; ++it) {
    if (it->role != "user") continue;
    add_terms(query, it->content, 0.5);
    ++users;
  }
  return query;
}

Selection select(const std::vector<std::string>& facts, const std::vector<std::int32_t>& costs,
                 std::int32_t budget, std::string_view question,
                 const std::vector<grammar::HistoryTurn>& history, double position_weight) {
  const std::size_t n = facts.size();
  // One cost per fact; a missing cost counts as 0 rather than reading past the list.
  auto cost = [&](std::size_t i) -> std::int64_t { return i < costs.size() ? costs[i] : 0; };
  Selection s;
  s.relevance.assign(n, 0.0);
  // The sum is 64-bit so that many 32-bit costs cannot overflow it.
  std::int64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += cost(i);
  if (total <= budget) {
    s.chosen.resize(n);
    std::iota(s.chosen.begin(), s.chosen.end(), 0);
    return s;
  }

  s.by_relevance = true;
  // With smoothing 0 a term found in every fact scores ln(N / N) = 0, so it cannot influence the
  // ranking.
  s.relevance = overlap(documents_of(facts), query_terms(question, history), 0);
  std::vector<double> priority(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Five facts get 1, 0.75, 0.5, 0.25 and 0. A single fact is handled apart because n - 1 would
    // divide by zero.
    double place = n > 1 ? 1 - double(k) / double(n - 1) : 1;
    priority[k] = s.relevance[k] + position_weight * place;
  }

  std::vector<bool> taken(n, false);
  std::int64_t used = 0;
  for (std::int32_t i : by_score(priority)) {
    // With costs 10, 30, 10, a budget of 20 and the second fact ranked best, that one is passed
    // over and the other two fill the budget.
    if (used + cost(i) > budget) continue;  // a later, cheaper fact may still fit
    used += cost(i);
    taken[i] = true;
  }
  // Walking by index rather than by rank is what makes both lists ascending and puts each fact in
  // exactly one of them.
  for (std::size_t i = 0; i < n; ++i) (taken[i] ? s.chosen : s.left_out).push_back(std::int32_t(i));
  return s;
}

std::vector<std::int32_t> nearest(const std::vector<std::string>& facts, std::string_view text,
                                  std::int32_t k) {
  std::vector<Weighted> query;
  add_terms(query, text, 1.0);
  // Smoothing 1 keeps a term found in every fact above zero: with two facts it adds ln(3 / 2).
  // Under 0 such facts would be filtered out below.
  std::vector<double> score = overlap(documents_of(facts), query, 1);
  std::vector<std::int32_t> out;
  for (std::int32_t i : by_score(score))
    if (score[i] > 0) out.push_back(i);
  if (out.size() >= 2) {
    // The list is sorted, so trimming from the back is enough. Scores of 3.47, 2.77 and 0.69 give
    // a half of about 1.73, and only the last is dropped.
    const double half = score[out.front()] / 2;
    while (out.size() > 1 && score[out.back()] < half) out.pop_back();
  }
  // A negative k is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned limit.
  if (out.size() > std::size_t(std::max(k, 0))) out.resize(std::size_t(std::max(k, 0)));
  return out;
}

}  // namespace kelvo::runtime::memory
