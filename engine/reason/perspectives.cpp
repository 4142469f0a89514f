// perspectives.cpp: views written together, cross-checked claims, notes and
// the final answer.
#include "engine/reason/perspectives.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "engine/base/tokenizer.h"
#include "engine/reason/chat_templates.h"
#include "engine/reason/reasoner.h"

namespace kelvo::reason {
namespace {

// One section of the notes: its heading and one line per claim of `kind`;
// empty when there is none.
std::string section(const std::vector<Claim>& claims, Claim::Kind kind, const char* heading,
                    const PerspectiveOptions& o) {
  std::string out;
  for (const Claim& c : claims) {
    if (c.kind != kind) continue;
    if (out.empty()) out = std::string(heading) + "\n";
    out += "- " + c.text;
    // Opens a bracket that the end of the loop body closes for the same kinds. A contested claim
    // reads "- c two (seen for risk; disputed for cost)", an agreed one has no bracket.
    if (kind != Claim::Kind::agreed) out += " (seen " + o.views[std::size_t(c.view)];
    if (kind == Claim::Kind::contested) {
      out += "; disputed ";
      bool first = true;
      for (std::size_t w = 0; w < c.verdicts.size(); ++w) {
        // A negative verdict means the view was not asked. Without this test -1.0 would pass as a
        // dispute, and the claim's own view would be listed against it.
        if (c.verdicts[w] < 0 || c.verdicts[w] > o.dispute_at) continue;
        if (!first) out += "; ";
        out += o.views[w];
        first = false;
      }
    }
    out += kind == Claim::Kind::agreed ? "\n" : ")\n";
  }
  return out;
}

}  // namespace

Perspectives Reasoner::perspectives(const std::vector<ChatMessage>& conversation,
                                    const PerspectiveOptions& o) {
  check_conversation(conversation, "perspectives");
  if (o.views.size() < 2) throw std::invalid_argument("perspectives: two or more views are needed");
  const CallMeter meter(engine);
  Perspectives out;
  // Every return after this point goes through here, early ones included, so an interrupted call
  // still reports its time and engine counts along with what was filled in so far.
  const auto done = [&]() {
    out.engine = meter.stats();
    out.seconds = meter.seconds();
    return out;
  };
  const Tokenizer& tok = engine.tokenizer();
  const Sampling sampling = with_bans(o.sampling, tok, false);
  const std::size_t n = o.views.size();

  std::vector<std::vector<std::int32_t>> family;
  for (const std::string& view : o.views) {
    std::string ask = "Look at my question only " + view +
                      ". Work out what matters from there, then end with at most " +
                      std::to_string(o.claims) +
                      " lines that each start with 'Claim:' and each state one specific point I "
                      "should take away.";
    if (o.compact) ask += std::string("\n") + kCompactWorking;
    family.push_back(prompt_with(tok, conversation, ask));
  }
  // The views' prompts alone would also share the words "Look at my question only", and the final
  // writer's prompt, which goes on differently after the question, would then not start with the
  // shared prefix and Fan::open would throw. The plain conversation cuts the prefix back to the
  // question and is dropped again before the views are opened.
  family.push_back(prompt_with(tok, conversation, ""));  // ends the shared prefix at the question
  Fan fan(engine);
  if (!fan.read(family, -1)) return done();
  family.pop_back();

  Releaser views(engine);
  bool fed = false;
  try {
    fed = fan.open(family, /*final=*/false, views.ids, /*speculative=*/0);
  } catch (const std::runtime_error&) {
    // Fan::open puts ids into the list before it feeds. An empty list therefore means that no fork
    // was obtained, which gets this call's own message; otherwise the error came from the feed and
    // is passed on unchanged.
    if (!views.ids.empty()) throw;  // an engine error while feeding
    throw std::runtime_error("perspectives: the engine has too few free sequences for the views");
  }
  if (!fed) return done();
  if (views.ids.size() < n)
    throw std::runtime_error("perspectives: the engine has too few free sequences for the views");

  std::vector<Piece> drafts(n);
  for (std::size_t v = 0; v < n; ++v) {
    drafts[v].sequence = views.ids[v];
    drafts[v].max_tokens = o.view_tokens;
  }
  // On an interrupt the call returns before the drafts are copied, so analyses and claims stay
  // empty.
  if (!write_pieces(engine, drafts, sampling)) return done();
  out.analyses.resize(n);
  for (std::size_t v = 0; v < n; ++v) {
    out.analyses[v] = drafts[v].text;
    out.tokens += drafts[v].tokens;
    for (std::string& line : tagged_lines(drafts[v].text, "Claim:", std::max(o.claims, 1))) {
      Claim c;
      c.view = static_cast<int>(v);
      c.text = std::move(line);
      c.verdicts.assign(n, -1.0);
      out.claims.push_back(std::move(c));
    }
  }

  // Cross-checks on each judging view's own sequence.
  std::vector<Reading> readings;
  std::vector<std::pair<std::size_t, std::size_t>> asked;  // (claim, view)
  for (std::size_t c = 0; c < out.claims.size(); ++c) {
    const std::string question = "Another analysis of my question claims: \"" + out.claims[c].text +
                                 "\" From what you worked out, is that right? Answer Yes or No.";
    for (std::size_t w = 0; w < n; ++w) {
      // A view does not judge its own claim. A draft that is not clean left tokens on its sequence
      // that could not be taken back, so a question there would follow text the draft does not
      // show.
      if (int(w) == out.claims[c].view || !drafts[w].clean) continue;
      // A draft that stopped at its budget has no end token on its sequence, so the question must
      // close that turn first; one that ended by itself already holds it.
      readings.push_back({views.ids[w], ask_turn(tok, question, /*close_turn=*/!drafts[w].ended)});
      asked.emplace_back(c, w);
    }
  }
  if (!readings.empty()) {
    std::vector<double> yes;
    try {
      yes = read_owned_yes(readings);
    } catch (const std::runtime_error& e) {
      // An interrupted or failed read ends the call without notes; errors of
      // the engine itself pass through.
      if (!std::string_view(e.what()).starts_with("read: ")) throw;
      return done();
    }
    // `yes` runs parallel to `readings`, and `asked` was filled in the same steps, so index k
    // leads back to the claim and the view that judged it.
    for (std::size_t k = 0; k < asked.size(); ++k)
      out.claims[asked[k].first].verdicts[asked[k].second] = yes[k];
  }
  // The views are finished with, and their places are given back before the final writer runs. The
  // -1 keeps a released id from staying in the list.
  for (std::int32_t& id : views.ids) {
    engine.release(id);
    id = -1;
  }

  for (Claim& c : out.claims) {
    int judged = 0;
    for (double v : c.verdicts) {
      if (v < 0) continue;
      ++judged;
      if (v >= o.agree_at) ++c.agree;
      if (v <= o.dispute_at) ++c.dispute;
    }
    // One dispute outweighs any number of confirmations. With the default limits of 0.6 and 0.4,
    // verdicts 0.7 and 0.3 make a claim contested, 0.7 and 0.7 agreed, and 0.7 and 0.5 one_view. A
    // claim nobody judged is one_view too, since agree == judged would hold trivially at 0.
    if (c.dispute >= 1) {
      c.kind = Claim::Kind::contested;
    } else if (judged > 0 && c.agree == judged) {
      c.kind = Claim::Kind::agreed;
    } else {
      c.kind = Claim::Kind::one_view;
    }
  }
  out.notes = section(out.claims, Claim::Kind::agreed, "Agreed from every point of view:", o) +
              section(out.claims, Claim::Kind::contested, "Contested:", o) +
              section(out.claims, Claim::Kind::one_view,
                      "Seen from one point of view, neither confirmed nor disputed by the others:", o);

  // Each claim falls into exactly one section, so the notes are empty only when there are no
  // claims, and then no answer is written.
  if (o.answer && !out.notes.empty()) {
    std::string ask =
        "Notes for answering my question, from several separate analyses of it compared point by "
        "point.\n" +
        out.notes +
        "\nNow answer my question directly, to me. Lead with what to do, built on the points every "
        "analysis supports. Where a point is contested, say when each side applies. Do not mention "
        "the analyses or the points of view, or that anything was agreed or contested.";
    if (!o.instruction.empty()) ask += " " + o.instruction;
    Releaser writer(engine);
    // As the last and only prompt of a final opening, this one takes over the fan's base sequence
    // instead of a fork, so it needs no free sequence.
    if (!fan.open({prompt_with(tok, conversation, ask)}, /*final=*/true, writer.ids, /*speculative=*/1))
      return done();
    std::vector<Piece> final_draft(1);
    final_draft[0].sequence = writer.ids[0];
    final_draft[0].max_tokens = o.answer_tokens;
    // An interrupted final draft is dropped: neither its partial text nor its tokens reach the
    // record.
    if (write_pieces(engine, final_draft, sampling)) {
      out.answer = final_draft[0].text;
      out.tokens += final_draft[0].tokens;
    }
  }
  return done();
}

}  // namespace kelvo::reason
