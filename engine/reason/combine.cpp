// combine.cpp: note streams, the writer, the tool-call vote and the refusal
// of repeated calls.
#include "engine/reason/combine.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string_view>

#include "engine/base/tokenizer.h"
#include "engine/protocol/json/json.h"
#include "engine/reason/chat_templates.h"
#include "engine/reason/spread.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::reason {

// Must not be empty: combine reads the first entry to measure the prefix its prompts share.
const std::vector<std::string> kLinesOfAttack = {
    "Before you advise, check the numbers: redo the key calculations from the figures given.",
    "Before you advise, question the evidence: what was compared with what, what is missing from "
    "the data, and what else could explain the result.",
    "Before you advise, follow the dependencies and the timing: what has to happen before what, "
    "and what does everything rely on.",
    "Before you advise, think about incentives: how will the people affected react, including in "
    "ways that defeat the purpose.",
    "Before you advise, consider what else the same money, time or capacity could be used for.",
    "Before you advise, look at the worst cases and how often they happen, not the average.",
    "Before you advise, argue the opposite of what the person believes, as strongly as the facts "
    "allow.",
    "Before you advise, imagine it is a year later and this went badly: what was the cause.",
};

std::vector<std::string> call_keys(const std::string& text, const std::string& trigger) {
  std::vector<std::string> keys;
  // An empty trigger would be found at the same position again and again, and the loop below would
  // not end.
  if (trigger.empty() || text.size() < trigger.size()) return keys;
  for (std::size_t p = text.find(trigger); p != std::string::npos;
       p = text.find(trigger, p + trigger.size())) {
    const std::size_t open = text.find('{', p + trigger.size());
    if (open == std::string::npos || open + 1 == text.size()) break;
    int depth = 1;
    std::size_t close = open + 1;
    // Depth counts nested braces: over {"a":{"b":1}} it goes 1, 2, 1, 0, so the object ends at the
    // outer brace.
    for (; close < text.size(); ++close) {
      if (text[close] == '{') ++depth;
      if (text[close] == '}' && --depth == 0) break;
    }
    if (close >= text.size()) break;
    const std::string object = text.substr(open, close - open + 1);
    const json::Value value = json::parse_or_null(object);
    // The text starts with '{', so a null value can only mean that it did not parse.
    if (!value.is_null()) {
      // Writing the parsed value out again removes differences in layout, so {"a": 1} and {"a":1}
      // count as the same call.
      keys.push_back(value.dump());
    } else {
      std::string bare;
      for (char c : object)
        if (c != '\t' && c != '\n' && c != '\r' && c != ' ') bare += c;
      keys.push_back(std::move(bare));
    }
  }
  return keys;
}

// Positions count from the start of everything received, and a second call with the same or a
// smaller position passes nothing. Without a sink the position still advances.
void HeldText::emit(std::size_t upto) {
  if (emitted < upto && sink) sink(held.substr(emitted, std::min(upto, held.size()) - emitted));
  emitted = std::max(emitted, upto);
}

void HeldText::push(const std::string& piece) {
  // Text is kept even after the trigger was seen, so that combine can pass on the whole rest once
  // the call is accepted.
  held += piece;
  if (stopped) return;
  // Searching from emitted is enough: a beginning of the trigger is held back, so no occurrence
  // can start in text already passed on.
  const std::size_t found = held.find(trigger, emitted);
  if (found != std::string::npos) {
    emit(found);
    stopped = true;
    return;
  }
  // The longest end of `held` that could begin the trigger waits.
  std::size_t h = std::min(trigger.empty() ? 0 : trigger.size() - 1, held.size() - emitted);
  // With the trigger "<tool_call>" and "a <to" received, h falls from 5 to 3, where "<to" matches;
  // "a " goes out and "<to" waits for the next piece.
  for (; h > 0; --h)
    if (held.compare(held.size() - h, h, trigger, 0, h) == 0) break;
  emit(held.size() - h);
}

namespace {

constexpr std::size_t kNoteBytes = 2400;

// key_finding searches for the label asked for here, so the two have to change together.
const char* const kKeyFindingAsk =
    "After your answer, add one last line that starts with 'Key finding:' and states, in one "
    "sentence, the most important thing I have missed, if there is one.";

// Changes ASCII letters only and keeps the byte length, so a position found in the result also
// holds in the original text.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// At most the first 2400 bytes of a note, cut back to a character boundary,
// and " [...]" where it was cut.
std::string note_excerpt(const std::string& text) {
  if (text.size() <= kNoteBytes) return text;
  // text[cut] is the first byte dropped. If it is a UTF-8 continuation byte the cut moves back, so
  // a character at bytes 2399 to 2401 is left out whole.
  std::size_t cut = kNoteBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + " [...]";
}

// The finding of a key-finding note: its last "Key finding:" line without
// spaces and asterisks at its ends; empty when there is none.
std::string key_finding(const std::string& text) {
  const std::size_t p = lower(text).rfind("key finding:");
  if (p == std::string::npos) return "";
  // 12 is the length of "key finding:".
  std::string f = text.substr(p + 12);
  f = f.substr(0, f.find('\n'));
  const std::size_t first = f.find_first_not_of(" *");
  if (first == std::string::npos) return "";
  return f.substr(first, f.find_last_not_of(" *") - first + 1);
}

std::vector<std::int32_t> writer_prompt_tokens(const Tokenizer& tok, const std::vector<ChatMessage>& m) {
  return tok.encode(chat_text(tok, m, /*add_generation_prompt=*/true, /*thinking=*/false, ""),
                    /*special=*/true);
}

// Gives each text the same empty key; combine compares the streams' calls itself, after the
// spread.
std::string no_key(const std::string&) { return std::string(); }

}  // namespace

Combined Reasoner::combine(const std::vector<ChatMessage>& conversation, const CombineOptions& o) {
  check_conversation(conversation, "combine");
  if (o.sampling.grammar)
    throw std::invalid_argument(
        "combine: the streams write free text; a grammar for the writer goes in "
        "CombineOptions::grammar");
  if (!o.grammar && !o.trigger.empty())
    throw std::invalid_argument("combine: a grammar trigger without a grammar");
  const CallMeter meter(engine);
  Combined out;
  // The normal returns go through here, so the engine figures and the time cover the work up to
  // that exit.
  const auto done = [&]() {
    out.engine = meter.stats();
    out.seconds = meter.seconds();
    return out;
  };

  std::vector<ChatMessage> work = conversation;
  if (!o.instruction.empty()) work.back().content += "\n\n" + o.instruction;
  // Taken after the instruction is added but before the key-finding request, so the writer's
  // prompt, built from this, does not ask for a 'Key finding:' line.
  const std::string question = work.back().content;
  if (o.key_findings) work.back().content = question + "\n\n" + kKeyFindingAsk;
  const Tokenizer& tok = engine.tokenizer();

  SpreadOptions streams;
  streams.samples = std::max(o.streams, 1);
  streams.max_tokens = o.note_tokens;
  streams.sampling = o.sampling;
  streams.variants = o.lines_of_attack.empty() ? kLinesOfAttack : o.lines_of_attack;
  streams.key_of = no_key;
  streams.lead_margin = 0;
  // Only the fallback: the shared prefix sequence takes its place below when it could be fed.
  streams.keep = o.sequence;

  // The prefix that stream 0's prompt and every writer prompt with notes share.
  Releaser prefix(engine);
  std::int32_t prefix_reused = 0;
  {
    // p1 stands in for the writer's prompt: both prompts with notes continue the question with
    // "Before you answer:". If that wording changes in one place only, the measured prefix no
    // longer fits.
    std::vector<ChatMessage> p1 = conversation;
    p1.back().content = question + "\n\nBefore you answer:";
    std::vector<ChatMessage> p2 = work;
    p2.back().content += "\n\n" + streams.variants[0];
    const std::vector<std::int32_t> t1 = writer_prompt_tokens(tok, p1);
    const std::vector<std::int32_t> t2 = writer_prompt_tokens(tok, p2);
    // Compared as tokens, not as text, since the text at the point where the prompts part may be
    // split into tokens differently.
    const std::size_t n = common_prefix({t1, t2}).size();
    // The prefix must be shorter than both prompts, so that each still has at least one token of
    // its own to feed.
    if (n > 0 && n < t2.size() && n < t1.size()) {
      std::int32_t reused = 0;
      bool fed = true;
      const std::int32_t seq =
          open_prompt(engine, o.sequence, t1, static_cast<std::int32_t>(n), reused, fed);
      // A sequence whose feeding was not completed is released at once, and the streams go on from
      // the caller's sequence.
      if (seq != -1 && !fed) {
        engine.release(seq);
      } else if (seq != -1) {
        // From here on the Releaser owns the sequence; it has to outlive both the streams and the
        // writer, which start from it.
        prefix.ids.push_back(seq);
        prefix_reused = reused;
        streams.keep = seq;
      }
    }
  }
  const auto count = [&](const Outcome& oc) {
    out.tokens += oc.tokens;
    // With a prefix of its own, combine counts only what that prefix took from the caller's
    // sequence, not the tokens it fed itself. If 300 of 500 prefix tokens were reused, each spread
    // adds 300.
    out.reused_tokens += prefix.ids.empty() ? oc.reused_tokens : prefix_reused;
  };

  const Outcome notes = spread(work, streams);
  count(notes);
  std::string block;
  int numbered = 0;
  for (const Candidate& c : notes.candidates) {
    out.notes.push_back(c.text);
    if (o.key_findings) {
      std::string finding = key_finding(c.text);
      // Very short findings such as "None." are dropped; the note itself stays in out.notes.
      if (finding.size() >= 12) {
        block += "- ";
        block += finding;
        block += '\n';
        out.findings.push_back(std::move(finding));
      }
    } else if (!c.text.empty()) {
      // Built by append: g++ 12 -O3 warns falsely (-Wrestrict) on the chain.
      block += '[';
      // Only notes with text are numbered, so after an empty first note the second one is [1] and
      // the numbers can differ from the positions in out.notes.
      block += std::to_string(++numbered);
      block += "] ";
      block += note_excerpt(c.text);
      block += "\n\n";
    }
  }

  const bool tool = o.grammar && !o.trigger.empty();
  std::set<std::string> earlier;  // keys of the calls already made
  if (tool) {
    // Counts streams that contain the trigger at all, whether or not a valid call follows;
    // validity is checked only in the vote.
    for (const Candidate& c : notes.candidates)
      if (c.text.find(o.trigger) != std::string::npos) ++out.calls_in_notes;
    const std::string last = runtime::grammar::trim(conversation.back().content);
    const std::size_t m = conversation.size();
    // Either sign is enough: the last message starts with the results marker, or the message
    // before it is an assistant's tool call. The test of m comes first because m - 2 is unsigned.
    if ((!o.results_marker.empty() && last.starts_with(o.results_marker)) ||
        (m >= 2 && conversation[m - 2].role == "assistant" &&
         conversation[m - 2].content.find(o.trigger) != std::string::npos)) {
      out.have_results = true;
    } else {
      // With 8 streams and a share of 0.5, 4 calls are enough (4 <= 4) and 3 are not. A share of 0
      // is met even without a call.
      out.must_call = !notes.candidates.empty() &&
                      o.call_share * double(notes.candidates.size()) <= double(out.calls_in_notes);
    }
    // When this set stays empty, nothing is refused later and the writer's text goes to the caller
    // unfiltered.
    if (o.no_repeats)
      for (const ChatMessage& msg : conversation)
        if (msg.role == "assistant")
          for (std::string& key : call_keys(msg.content, o.trigger)) earlier.insert(std::move(key));
  }
  // An interrupt during the streams ends here with the notes gathered so far and no answer text.
  if (notes.stopped_by == "interrupted") return done();

  if (out.must_call) {
    struct Group {
      std::string key, call;
      int votes = 0;
      double score = 0;
    };
    std::vector<Group> groups;
    for (const Candidate& c : notes.candidates) {
      const std::size_t at = c.text.find(o.trigger);
      if (at == std::string::npos) continue;
      const std::string call = runtime::grammar::trim(std::string_view(c.text).substr(at));
      // Only text that the grammar accepts as a call may vote, because the winner is returned as
      // it stands.
      if (written_under(o.grammar, o.trigger, call) != Written::call) continue;
      const std::vector<std::string> keys = call_keys(call, o.trigger);
      // One repeated call among several is enough to exclude the stream's whole vote.
      if (keys.empty() ||
          std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return earlier.count(k) > 0; }))
        continue;
      std::string key;
      // Streams vote together only when they make the same calls in the same order.
      for (const std::string& k : keys) key += (key.empty() ? "" : "\n") + k;
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.key == key; });
      if (g == groups.end()) {
        groups.push_back({key, call, 1, c.mean_logprob});
      } else {
        ++g->votes;
        // The group keeps the wording of its member with the highest mean log probability; on a
        // tie the earlier one stays.
        if (c.mean_logprob > g->score) {
          g->call = call;
          g->score = c.mean_logprob;
        }
      }
    }
    // More votes come first, then the higher score; the stable sort leaves full ties in stream
    // order.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
      return a.votes != b.votes ? a.votes > b.votes : a.score > b.score;
    });
    // Needs two votes and a clear lead: 3 against 2 wins, while 2 against 2 or a single vote goes
    // on to the writer.
    if (!groups.empty() && groups[0].votes >= 2 && groups[0].votes > (groups.size() > 1 ? groups[1].votes : 0)) {
      out.text = groups[0].call;
      out.written = Written::call;
      if (o.on_text) o.on_text(out.text);
      return done();
    }
  }

  // The writer's prompt.
  std::string content = question;
  if (!block.empty() && o.key_findings) {
    content = question +
              "\n\nBefore you answer: several quick looks at this each named one thing I may have "
              "missed. Some of them may be wrong.\n" +
              block +
              "\nCheck each against the facts and figures in my message. Then answer my question, "
              "building your answer around the ones that hold and saying nothing of the ones that "
              "do not. Do not mention this list.";
  } else if (!block.empty()) {
    content = question +
              "\n\nBefore you answer: several people have each looked at this from one angle. "
              "Their notes follow.\n\n" +
              block +
              "Now answer my question yourself. Treat the notes as leads, not as authority. Where a "
              "note finds something in my own facts or figures that I have missed, check it against "
              "what I wrote, and if it holds, build your answer around it. Leave out whatever my "
              "facts do not support. Do not mention the notes or the people who wrote them.";
  }
  // The notes are left out here: the writer is made to open a call, not to answer from them.
  if (out.must_call) {
    content = question;
  } else if (out.have_results) {
    if (!o.results_prompt.empty()) content += "\n\n" + o.results_prompt;
  } else if (tool && !o.call_prompt.empty()) {
    content += "\n\n" + o.call_prompt;
  }
  work.back().content = content;

  SpreadOptions writer;
  writer.samples = 1;
  writer.max_tokens = o.answer_tokens;
  writer.sampling = o.sampling;
  writer.sampling.grammar = o.grammar;
  writer.sampling.trigger = o.trigger;
  writer.key_of = no_key;
  writer.keep = prefix.ids.empty() ? o.sequence : prefix.ids[0];
  HeldText held;
  // Only a call can be refused, and only if earlier calls are known; otherwise pieces go straight
  // through.
  const bool hold = !earlier.empty() && o.on_text != nullptr;
  if (hold) {
    held.sink = o.on_text;
    held.trigger = o.trigger;
  }
  const auto text_step = [&](const std::string& piece) {
    if (hold) {
      held.push(piece);
    } else if (o.on_text) {
      o.on_text(piece);
    }
  };
  std::string prefill;
  if (out.must_call) {
    prefill = o.trigger + "\n";
    writer.prefill = prefill;
    writer.sampling.trigger.clear();  // the grammar governs from the first token
    // The prefill is not part of what the writer streams, so it is passed on by hand. When text is
    // held it contains the trigger, and nothing goes out until the call is accepted.
    text_step(prefill);
  }
  if (o.on_text) writer.on_text = [&](int, const std::string& piece) { text_step(piece); };
  const Outcome first = spread(work, writer);
  count(first);
  // first.text starts behind the prefill, which is put back so that the grammar check and the keys
  // see the whole call.
  out.text = prefill + first.text;
  out.written = written_under(o.grammar, o.trigger, out.text);

  bool repeat = false;
  // An interrupted writing is kept as it is, since a second one would go on working after the
  // interrupt.
  if (!earlier.empty() && out.written == Written::call && first.stopped_by != "interrupted")
    for (const std::string& key : call_keys(out.text, o.trigger)) repeat = repeat || earlier.count(key) > 0;
  if (!repeat) {
    // Passes on the call held back so far, or an end that looked like the start of a trigger and
    // was none.
    if (hold) held.emit(held.held.size());
    return done();
  }

  // A repeat of a call already made: write again without the call opener.
  out.repeated_call = true;
  // Text that already went out cannot be taken back: if the writer sent a sentence before the
  // refused call, the caller has seen more than the kept text.
  out.stream_matches = held.emitted == 0;
  if (!o.repeat_prompt.empty()) work.back().content += "\n\n" + o.repeat_prompt;
  SpreadOptions again = writer;
  // Undoes what must_call set: with the prefill left in, the second writing would open with a call
  // again.
  again.prefill.clear();
  again.sampling.trigger = o.trigger;
  const std::vector<std::int32_t> opener = tok.encode(o.trigger, /*special=*/false);
  // Only an opener that is one token can be banned by itself; banning the pieces of a longer one
  // would also forbid them in ordinary text.
  if (opener.size() == 1) {
    const Sampling banned = with_bans(again.sampling, tok, false);
    // The list is shared and const, so the opener is added to a copy that keeps the bans already
    // in force.
    std::vector<std::int32_t> list = banned.banned ? *banned.banned : std::vector<std::int32_t>();
    list.push_back(opener[0]);
    again.sampling.banned = std::make_shared<const std::vector<std::int32_t>>(std::move(list));
  }
  // The copied callback leads to the HeldText that stopped at the first trigger and would pass
  // nothing on, so the second writing goes directly to the caller.
  again.on_text = nullptr;
  if (o.on_text) again.on_text = [&](int, const std::string& piece) { o.on_text(piece); };
  const Outcome second = spread(work, again);
  count(second);
  out.text = second.text;
  out.written = written_under(o.grammar, o.trigger, out.text);
  return done();
}

}  // namespace kelvo::reason
