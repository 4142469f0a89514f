// labels.cpp: closed answers read from next-token probabilities instead of
// being sampled, and the digit tokens banned after a calculator value.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>

#include "engine/base/tokenizer.h"
#include "engine/reason/reasoner.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::reason {
namespace {

// Cuts every sequence of `lengths` back when it goes out of scope, so that an
// interrupt or an error of a feed leaves them as they were; `failed` tells
// whether a cut was refused.
struct CutBack {
  explicit CutBack(Engine& engine_in) : engine(engine_in) {}
  CutBack(const CutBack&) = delete;
  CutBack& operator=(const CutBack&) = delete;
  // After an explicit `cut` the list is empty and this does nothing. An exception leaving a
  // destructor would end the program, so it is swallowed.
  ~CutBack() {
    try {
      cut();
    } catch (...) {  // an error is already on its way out
    }
  }
  bool cut() {
    bool ok = true;
    // `truncate` stands before `ok` so that one refusal does not keep the remaining sequences from
    // being cut.
    for (const auto& [seq, n] : lengths) ok = engine.truncate(seq, n) && ok;
    lengths.clear();
    return ok;
  }
  Engine& engine;
  // Pairs of a sequence and the length to cut it back to.
  std::vector<std::pair<std::int32_t, std::int32_t>> lengths;
};

}  // namespace

// The result has one entry per label, in the same order. "Yes" has four distinct spellings, "YES"
// has six. A label without a single-token spelling gets an empty list and later the probability 0;
// only when all lists are empty is it an error.
std::vector<std::vector<std::int32_t>> label_forms(const Tokenizer& tokenizer,
                                                   const std::vector<std::string>& labels) {
  std::vector<std::vector<std::int32_t>> forms;
  forms.reserve(labels.size());
  bool any = false;
  for (const std::string& label : labels) {
    const std::string_view t = runtime::grammar::trim_view(label);
    std::vector<std::int32_t> ids;
    if (!t.empty()) {
      std::string low(t);
      for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      std::string cap = low;
      if (cap[0] >= 'a' && cap[0] <= 'z') cap[0] = char(cap[0] - 'a' + 'A');
      const std::string plain(t);
      for (const std::string& v : {plain, " " + plain, low, " " + low, cap, " " + cap}) {
        const std::int32_t id = tokenizer.single_token(v);
        if (id >= 0) ids.push_back(id);
      }
      // `unique` drops only neighbours, hence the sort. An id left in twice would have its weight
      // counted twice.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    any = any || !ids.empty();
    forms.push_back(std::move(ids));
  }
  if (!any) throw std::invalid_argument("read: no label is a single token");
  return forms;
}

// A softmax over the label tokens alone, summed per label: if two forms of "Yes" and one of "No"
// have equal logits, the result is 2/3 and 1/3. The logits are those at the sequence's present
// end, so the text must have been fed before.
std::vector<double> label_probs(const Engine& engine, std::int32_t sequence,
                                const std::vector<std::vector<std::int32_t>>& forms) {
  std::vector<std::vector<float>> logits(forms.size());
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < forms.size(); ++i) {
    for (std::int32_t id : forms[i]) {
      const float l = engine.logit(sequence, id);
      logits[i].push_back(l);
      // A NaN fails this comparison and so never becomes the maximum.
      if (l > m) m = l;
    }
  }
  std::vector<double> probs(forms.size(), 0.0);
  if (!(m > -std::numeric_limits<float>::infinity())) return probs;  // nothing to weigh
  double total = 0;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    for (float l : logits[i]) {
      // With the maximum subtracted, the largest exponential is 1 and none can overflow.
      const float d = l - m;
      if (!std::isnan(d)) probs[i] += std::exp(static_cast<double>(d));
    }
    total += probs[i];
  }
  if (total > 0 && std::isfinite(total)) {
    for (double& p : probs) p /= total;
  } else {
    // An infinite maximum ends here: infinity minus itself is NaN and is skipped, the other terms
    // are 0, and so is the total.
    std::fill(probs.begin(), probs.end(), 0.0);
  }
  return probs;
}

// Leaves the given sequences as they are by feeding forks, as many at a time as there are free
// sequences: five readings with two free go as 2, 2 and 1. Results keep the order of the readings.
std::vector<std::vector<double>> Reasoner::read(const std::vector<Reading>& readings,
                                                const std::vector<std::string>& labels) {
  const Tokenizer& tok = engine.tokenizer();
  const auto forms = label_forms(tok, labels);
  std::vector<std::vector<double>> out;
  out.reserve(readings.size());
  std::size_t at = 0;
  while (at < readings.size()) {
    const std::int32_t free = engine.free_sequences();
    if (free <= 0) throw std::runtime_error("read: the engine has no free sequence");
    const std::size_t batch = std::min(readings.size() - at, std::size_t(free));
    // Declared inside the loop so that the forks of one batch are released before the next batch
    // asks for free sequences.
    Releaser forks(engine);
    std::vector<Engine::Feed> feeds;
    for (std::size_t k = 0; k < batch; ++k) {
      const Reading& r = readings[at + k];
      const std::int32_t f = engine.fork(r.sequence);
      if (f == -1) throw std::runtime_error("read: unknown sequence, or none free");
      forks.ids.push_back(f);
      std::vector<std::int32_t> tokens = tok.encode(r.text, /*special=*/true);
      // A fork with no text to add is not fed; its probabilities are read where the original
      // sequence stands.
      if (!tokens.empty()) feeds.push_back({f, std::move(tokens)});
    }
    if (!engine.feed(feeds)) throw std::runtime_error("read: interrupted");
    for (std::int32_t f : forks.ids) out.push_back(label_probs(engine, f, forms));
    at += batch;
  }
  return out;
}

// Needs no free sequence, since the texts are fed to the given sequences themselves. Round `j`
// takes the j-th reading of each sequence: readings on 7, 7 and 9 take two rounds, first 7 and 9,
// then 7 again.
std::vector<std::vector<double>> Reasoner::read_owned(const std::vector<Reading>& readings,
                                                      const std::vector<std::string>& labels) {
  const Tokenizer& tok = engine.tokenizer();
  const auto forms = label_forms(tok, labels);
  std::map<std::int32_t, std::vector<std::size_t>> by_sequence;  // ascending ids
  for (std::size_t i = 0; i < readings.size(); ++i) by_sequence[readings[i].sequence].push_back(i);
  std::map<std::int32_t, std::int32_t> length;
  for (const auto& [seq, list] : by_sequence) {
    // Done for every sequence before the first feed, so an unknown one is reported while none has
    // been extended.
    if (!engine.checkpoint(seq)) throw std::runtime_error("read: unknown sequence");
    length[seq] = engine.length(seq);
  }
  std::vector<std::vector<double>> out(readings.size());
  for (std::size_t j = 0;; ++j) {
    std::vector<Engine::Feed> feeds;
    std::vector<std::size_t> read_now;
    CutBack cut(engine);
    for (const auto& [seq, list] : by_sequence) {
      if (j >= list.size()) continue;
      feeds.push_back({seq, tok.encode(readings[list[j]].text, /*special=*/true)});
      read_now.push_back(list[j]);
      // Noted before the feed, so that an exception from it or from `label_probs` still cuts the
      // sequences back.
      cut.lengths.emplace_back(seq, length[seq]);
    }
    if (feeds.empty()) break;
    const bool fed = engine.feed(feeds);
    if (fed) {
      for (std::size_t i : read_now) out[i] = label_probs(engine, readings[i].sequence, forms);
    }
    // The cut comes after the probabilities are read and before an interrupt is reported. It is
    // called explicitly because the destructor would hide a refusal.
    if (!cut.cut()) throw std::runtime_error("read: a sequence could not be cut back");
    if (!fed) throw std::runtime_error("read: interrupted");
  }
  return out;
}

std::vector<double> Reasoner::read_yes(const std::vector<Reading>& readings) {
  std::vector<double> out;
  for (const auto& p : read(readings, {"Yes", "No"})) out.push_back(p[0]);
  return out;
}

std::vector<double> Reasoner::read_owned_yes(const std::vector<Reading>& readings) {
  std::vector<double> out;
  for (const auto& p : read_owned(readings, {"Yes", "No"})) out.push_back(p[0]);
  return out;
}

// The vocabulary is scanned on the first call only. A token counts by its first byte, so one that
// starts with a space before its digit is not in the list.
TokenIdList Reasoner::no_digits(const TokenIdList& extra) {
  if (!digit_tokens) {
    const Tokenizer& tok = engine.tokenizer();
    auto digits = std::make_shared<std::vector<std::int32_t>>();
    for (std::int32_t id = 0; id < tok.vocab_size(); ++id) {
      const std::string bytes = tok.token_bytes(id);
      if (!bytes.empty() && bytes[0] >= '0' && bytes[0] <= '9') digits->push_back(id);
    }
    digit_tokens = std::move(digits);
  }
  // A copy, so that `extra` does not get into the list kept for later calls.
  auto list = std::make_shared<std::vector<std::int32_t>>(*digit_tokens);
  if (extra) list->insert(list->end(), extra->begin(), extra->end());
  return list;
}

// Relies on the "read: " prefix of the messages thrown in `read_owned`: changing one there would
// turn its false into an exception here. Other errors pass through, among them the
// std::invalid_argument of `label_forms`. On false, `yes` is unchanged.
bool Reasoner::read_checks(const std::vector<Reading>& readings, std::vector<double>& yes) {
  try {
    yes = read_owned_yes(readings);
  } catch (const std::runtime_error& e) {
    if (!std::string_view(e.what()).starts_with("read: ")) throw;
    return false;
  }
  return true;
}

}  // namespace kelvo::reason
