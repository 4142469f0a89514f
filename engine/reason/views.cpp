// views.cpp: the kind of a request, its points of view and its readings.
#include "engine/reason/views.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>

#include "engine/base/tokenizer.h"
#include "engine/reason/reasoner.h"
#include "engine/reason/spread.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::reason {

// Asks the model about a request instead of answering it: what kind it is, from which sides to
// look at it, and what it might mean. Each method validates the conversation, appends an
// instruction that holds back the answer, and turns the output into a small result. The kind comes
// from option probabilities, the views from one sampled list, and the readings from several
// samples grouped by key. The order of these texts is fixed, since their indices are the kind
// values returned.
const char* const kRequestKinds[3] = {
    "a question with one definite answer that can be stated in a few words: a number, a time, a "
    "name or a choice",
    "a request for advice, an explanation, a plan or a piece of writing",
    "a decision the person has to make: which of several courses of action to take, or whether to "
    "do something",
};

RequestKind Reasoner::kind(const std::vector<ChatMessage>& conversation, bool decisions,
                           std::int32_t sequence) {
  check_conversation(conversation, "kind");
  std::vector<std::string> options = {kRequestKinds[0], kRequestKinds[1]};
  if (decisions) options.emplace_back(kRequestKinds[2]);
  const Choice choice =
      choose(conversation, options, 2, "Do not answer the message above. What kind of request is it?",
             sequence);
  RequestKind out;
  out.reused_tokens = choice.reused_tokens;
  // Without one probability per option there is nothing to rank, so the result keeps its defaults
  // apart from reused_tokens.
  if (choice.probabilities.size() != options.size()) return out;
  out.p_question = choice.probabilities[0];
  out.p_request = choice.probabilities[1];
  if (decisions) out.p_decision = choice.probabilities[2];
  if (!decisions) {
    out.kind = choice.best == 0 ? 0 : 1;
    return out;
  }
  // Small models pick poorly among three long options; their probabilities
  // still rank them well enough.
  const std::int32_t hidden = engine.model().hidden_size;
  if (hidden >= 512 && hidden <= 2047) {
    // In this size range a question wins from 0.2 even when it is not the likeliest: 0.25, 0.30
    // and 0.45 give 0. With 0.10, 0.40 and 0.50 the decision wins and gives 2; a tie between the
    // last two gives 1.
    if (out.p_question >= 0.2) {
      out.kind = 0;
    } else {
      out.kind = out.p_decision > out.p_request ? 2 : 1;
    }
  } else {
    out.kind = choice.best == 0 || choice.best == 2 ? choice.best : 1;
  }
  return out;
}

std::vector<std::string> Reasoner::views(const std::vector<ChatMessage>& conversation, int count,
                                         int max_tokens) {
  check_conversation(conversation, "views");
  const Tokenizer& tok = engine.tokenizer();
  const int n = std::clamp(count, 2, 8);
  Releaser held(engine);
  const std::int32_t seq = engine.create();
  if (seq == -1) throw std::runtime_error("views: the engine has no free sequence");
  // None of the returns below gives the sequence back, so it has to be registered here, before the
  // first of them.
  held.ids.push_back(seq);
  const std::string ask = "Do not answer this yet. Name the " + std::to_string(n) +
                          " points of view from which it most needs to be looked at, one per line. "
                          "Each line starts with 'View:' and then completes the phrase 'look at it "
                          "...', for example 'View: from the point of view of cost' or 'View: for "
                          "what could go wrong'.";
  // A failed feed or write yields an empty list, whereas a missing sequence throws.
  if (!engine.feed(seq, prompt_with(tok, conversation, ask))) return {};
  std::vector<Piece> pieces(1);
  pieces[0].sequence = seq;
  pieces[0].max_tokens = max_tokens;
  Sampling sampling;
  sampling.temperature = 0.7f;
  sampling.top_k = 20;
  sampling.top_p = 0.8f;
  if (!write_pieces(engine, pieces, with_bans(sampling, tok, false))) return {};

  std::vector<std::string> out;
  for (const std::string& line : tagged_lines(pieces[0].text, "View:", n)) {
    std::string view = line;
    std::string low = line.substr(0, 11);
    for (char& c : low)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // The phrase is 11 bytes long, so a match guarantees that substr(11) is in range. "Look at it
    // from the cost side" becomes "from the cost side"; a line with nothing after the phrase
    // becomes empty and is dropped next.
    if (low == "look at it ") view = runtime::grammar::trim(std::string_view(line).substr(11));
    // Duplicates are compared after the phrase is stripped, byte for byte, so fewer than n views
    // may come back.
    if (view.empty() || std::find(out.begin(), out.end(), view) != out.end()) continue;
    out.push_back(std::move(view));
  }
  return out;
}

Readings Reasoner::readings(const std::vector<ChatMessage>& conversation, int samples) {
  check_conversation(conversation, "readings");
  const auto began = std::chrono::steady_clock::now();
  std::vector<ChatMessage> copy = conversation;
  // The instruction joins the last message of a copy, which leaves the caller's conversation
  // untouched.
  copy.back().content += "\n\nDo not answer this yet. In one sentence, say exactly what I am asking you for.";
  SpreadOptions o;
  o.samples = std::clamp(samples, 2, 16);
  o.max_tokens = 60;
  // An empty key for any text means that sentences are not grouped by their wording.
  o.key_of = [](const std::string&) { return std::string(); };
  o.ask_agreement = true;
  o.lead_margin = 0;
  const Outcome outcome = spread(copy, o);

  struct Group {
    int count = 0;
    const Candidate* representative = nullptr;
  };
  std::map<std::string, Group> groups;  // ascending key bytes
  for (const Candidate& c : outcome.candidates) {
    if (c.key.empty()) continue;
    Group& g = groups[c.key];
    ++g.count;
    // The likeliest sentence speaks for its group, and on a tie the earlier one stays. The pointer
    // leads into `outcome`, which must outlive the groups.
    if (!g.representative || c.mean_logprob > g.representative->mean_logprob) g.representative = &c;
  }
  std::vector<const Group*> order;
  for (const auto& [key, g] : groups) order.push_back(&g);
  // Stability keeps key order among equal counts: a with 2, b with 3 and c with 2 come out as b,
  // a, c.
  std::stable_sort(order.begin(), order.end(),
                   [](const Group* a, const Group* b) { return a->count > b->count; });
  Readings out;
  for (const Group* g : order) {
    out.readings.push_back(g->representative->text);
    out.counts.push_back(g->count);
  }
  // One dissenting sample is enough: five samples split 4 and 1 count as ambiguous. If no
  // candidate has a key, the lists are empty and this is false.
  out.ambiguous = out.readings.size() >= 2;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return out;
}

}  // namespace kelvo::reason
