// replay.cpp: content texts, streams and the earliest divergence of two runs.
#include "engine/mock/tools/replay.h"

#include <cmath>
#include <cstddef>
#include <map>
#include <string_view>
#include <utility>

namespace kelvo::runtime::replay {
namespace {

constexpr char kUs = '\x1f';  // joins the pieces of a content text
// Counts bytes, not characters. The three-byte ellipsis that clip adds comes on top, so a clipped
// text can reach 243 bytes.
constexpr std::size_t kClipBytes = 240;
constexpr const char* kNoMoreEvents = "(no more events)";

// J(k): compact JSON of member k, "null" when absent.
std::string j(const json::Value& ev, std::string_view key) { return ev[key].dump(); }

// S(k): member k when it is a string, else the empty text.
const std::string& s(const json::Value& ev, std::string_view key) { return ev[key].as_string(); }

// substr stops at the end of the text, so a text shorter than the head simply compares unequal,
// with no separate length check.
bool starts_with(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

// first_run stops at these types. content gives each of them a non-empty text, so the terminal
// event is itself always compared.
bool is_terminal(const std::string& type) {
  return type == "result" || type == "stopped" || type == "error";
}

std::string stream_of(const json::Value& ev) {
  const std::string& type = s(ev, "type");
  // The id goes in as JSON, so the number 1 and the string "1" make two different streams, and a
  // missing id gives "line null".
  if (type == "branch.delta") return "line " + j(ev, "id");
  if (type == "propose.delta") return "understand";
  if (type == "reflect.delta") return "answer";
  return "";
}

// An event without a numeric `n` counts 0 tokens, so main-stream events that carry none leave the
// token totals alone.
int tokens_of(const json::Value& ev) { return static_cast<int>(ev["n"].as_int(0)); }

std::string shown(const Item& item) {
  return clip(s(*item.event, "type") + ": " + item.content);
}

double round6(double x) { return std::round(x * 1e6) / 1e6; }

// Raises `max` to the largest difference between the recorded and replayed
// `probabilities` of a matching `score` pair (a key the replay lacks counts 0).
void measure_probabilities(const json::Value& recorded, const json::Value& replayed, double& max) {
  const json::Value& theirs = replayed["probabilities"];
  // compare calls this only after the contents matched, and a score's content lists its keys. Only
  // the values can differ here, so walking the recorded keys is enough.
  for (const json::Member& m : recorded["probabilities"].members()) {
    const double d = std::fabs(m.second.as_number(0) - theirs[m.first].as_number(0));
    if (d > max) max = d;
  }
}

}  // namespace

std::string phase_of(const json::Value& event) {
  const json::Value& t = event["type"];
  // An event without a string type falls into the same phase as an unknown type, the default at
  // the end.
  if (!t.is_string()) return "result";
  const std::string& type = t.as_string();
  if (type == "cycle.start" || starts_with(type, "propose.") || type == "playbook.auto" ||
      type == "direct" || type == "fork") {
    return "understand";
  }
  if (type == "round.start" || starts_with(type, "branch.") || type == "baseline.done") {
    return "lines";
  }
  if (type == "note" || type == "board" || type == "prune") return "notes";
  if (type == "score" || type == "collapse") return "compare";
  if (starts_with(type, "reflect.")) return "answer";
  if (type == "memory.suggest") return "learn";
  return "result";
}

std::string content(const json::Value& ev) {
  const std::string& type = s(ev, "type");
  const std::string us(1, kUs);
  if (type == "cycle.start") return s(ev, "task") + us + s(ev, "effort");
  if (type == "propose.delta" || type == "reflect.delta") return s(ev, "text") + us + j(ev, "n");
  if (type == "propose.done") return s(ev, "mode") + us + s(ev, "text");
  if (type == "playbook.auto") {
    const json::Value& chosen = ev["chosen"];
    // An automatic choice of nothing still yields a text, "none", so a run that chose a playbook
    // differs from one that did not.
    return chosen.is_object() ? s(chosen, "id") : std::string("none");
  }
  if (type == "direct") return s(ev, "reason");
  if (type == "fork") {
    std::string out = s(ev, "source");
    for (const json::Value& seed : ev["seeds"].items()) {
      out += us + j(seed, "id") + " " + s(seed, "strategy") + ": " + s(seed, "hypothesis");
    }
    return out;
  }
  if (type == "round.start") {
    return j(ev, "round") + " budget " + j(ev, "budget_tokens") + " live " + j(ev, "live");
  }
  if (type == "branch.start") return j(ev, "id") + " round " + j(ev, "round");
  if (type == "branch.delta") return j(ev, "id") + us + s(ev, "text") + us + j(ev, "n");
  if (type == "branch.done") {
    return j(ev, "id") + " round " + j(ev, "round") + " " + s(ev, "status") + " " +
           j(ev, "tokens");
  }
  if (type == "note") return j(ev, "id") + " round " + j(ev, "round") + ": " + s(ev, "text");
  if (type == "board") return j(ev, "round") + " " + j(ev, "delivered");
  if (type == "prune") return j(ev, "id");
  if (type == "score") {
    // The keys are listed in member order and without their values: {"2":0.3,"1":0.7} adds " 2 1".
    // Other numbers still match, while another key, or another order of the keys, makes the texts
    // differ.
    std::string out = s(ev, "stage") + " " + s(ev, "method");
    if (ev["fallback"].as_bool(false)) out += " fallback";
    for (const json::Member& m : ev["probabilities"].members()) out += " " + m.first;
    return out + " rejected " + j(ev, "rejected");
  }
  if (type == "collapse") return "winner " + j(ev, "winner") + " blended " + j(ev, "blended");
  if (type == "reflect.done") return s(ev, "text") + us + j(ev, "basis");
  if (type == "memory.suggest") return j(ev, "facts");
  if (type == "baseline.done") return j(ev, "tokens") + " " + j(ev, "ok");
  if (type == "result") return s(ev, "mode") + " " + j(ev, "winner_branch") + us + s(ev, "answer");
  if (type == "stopped") return "stopped";
  if (type == "error") return s(ev, "code") + ": " + s(ev, "message");
  return "";
}

std::vector<Item> first_run(const std::vector<json::Value>& events) {
  std::vector<Item> items;
  // The index counts every event, including those without content, so a reported position can be
  // looked up directly in the original list.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json::Value& ev = events[i];
    std::string text = content(ev);
    if (!text.empty()) items.push_back(Item{static_cast<int>(i), &ev, std::move(text)});
    // Tested after the push, so the terminal event is kept and whatever follows it, such as a
    // follow-up run in the same list, is ignored.
    if (is_terminal(s(ev, "type"))) break;
  }
  return items;
}

std::string clip(std::string text) {
  for (char& c : text) {
    if (c == kUs) c = '|';
  }
  if (text.size() <= kClipBytes) return text;
  // text[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte (binary
  // 10xxxxxx) the cut would split a character, so it moves back to the lead byte. With a
  // three-byte character at bytes 238 to 240, cut goes 240, 239, 238 and the whole character is
  // dropped.
  std::size_t cut = kClipBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "\xE2\x80\xA6";
}

Report compare(const std::vector<json::Value>& recorded, const std::vector<json::Value>& replayed) {
  // Splits both first runs into streams, walks each pair of streams to its first mismatch and
  // keeps the mismatch at the smallest recorded position. The items point into the two argument
  // lists, which must stay alive during the call; the report holds its own strings and does not
  // depend on them afterwards.
  const std::vector<Item> rec = first_run(recorded);
  const std::vector<Item> rep = first_run(replayed);
  Report report;
  report.recorded_events = static_cast<int>(rec.size());
  report.replayed_events = static_cast<int>(rep.size());

  // Streams by name; std::map orders names by bytes, as the comparison needs.
  std::map<std::string, std::vector<const Item*>> rec_streams, rep_streams;
  // The maps hold pointers into rec and rep. Both vectors are const and stay in scope, so the
  // pointers remain valid.
  for (const Item& item : rec) rec_streams[stream_of(*item.event)].push_back(&item);
  for (const Item& item : rep) rep_streams[stream_of(*item.event)].push_back(&item);
  std::vector<std::string> order;
  for (const auto& entry : rec_streams) order.push_back(entry.first);
  for (const auto& entry : rep_streams) {
    if (rec_streams.count(entry.first) == 0) order.push_back(entry.first);
  }
  // One past the last recorded content event. A stream whose recorded side ran out is placed here,
  // so a mismatch at an actual recorded event takes precedence over it.
  const int end = rec.empty() ? 0 : rec.back().index + 1;
  // Stands in for a stream that one side lacks, so the loop below needs no special case for it.
  static const std::vector<const Item*> kNone;
  int taken_at = 0;  // recorded position of the divergence taken; valid once !identical

  for (const std::string& name : order) {
    const auto r_at = rec_streams.find(name);
    const auto p_at = rep_streams.find(name);
    const std::vector<const Item*>& r = r_at == rec_streams.end() ? kNone : r_at->second;
    const std::vector<const Item*>& p = p_at == rep_streams.end() ? kNone : p_at->second;

    int tokens_recorded = 0;
    for (const Item* item : r) tokens_recorded += tokens_of(*item->event);
    int matched = 0;
    std::size_t i = 0;
    for (; i < r.size() && i < p.size(); ++i) {
      const json::Value& a = *r[i]->event;
      const json::Value& b = *p[i]->event;
      // The type is compared too because different types can share a text: a `direct` event with
      // the reason "stopped" reads the same as a `stopped` event.
      if (s(a, "type") != s(b, "type") || r[i]->content != p[i]->content) break;
      ++report.compared;
      matched += tokens_of(a);
      if (s(a, "type") == "score") measure_probabilities(a, b, report.max_p_delta);
    }
    // Both sides must be used up. If one is a prefix of the other, the loop ends without a
    // mismatch but the streams still differ.
    const bool same = i == r.size() && i == p.size();
    if (!name.empty()) report.streams.push_back({name, matched, tokens_recorded, same});
    if (same) continue;

    // The streams differ at i, so at least one side still has an event there. If the recorded side
    // ended, p[i] exists and describes the divergence instead.
    const bool r_ended = i >= r.size();
    const int at = r_ended ? end : r[i]->index;
    if (!report.identical && at >= taken_at) continue;
    report.identical = false;
    taken_at = at;
    Report::Divergence& d = report.divergence;
    const json::Value& ev = r_ended ? *p[i]->event : *r[i]->event;
    d.index = r_ended ? -1 : r[i]->index;
    d.type = s(ev, "type");
    d.phase = phase_of(ev);
    d.stream = name;
    d.stream_tokens = matched;
    d.recorded = r_ended ? std::string(kNoMoreEvents) : shown(*r[i]);
    d.replayed = i >= p.size() ? std::string(kNoMoreEvents) : shown(*p[i]);
  }
  return report;
}

json::Value Report::to_json() const {
  json::Value out = json::Value::object();
  out.set("identical", identical);
  out.set("compared", compared);
  out.set("recorded_events", recorded_events);
  out.set("replayed_events", replayed_events);
  // Rounded only for output, 0.1234567 becoming 0.123457; the field in the report keeps full
  // precision.
  out.set("max_p_delta", round6(max_p_delta));
  if (!identical) {
    json::Value d = json::Value::object();
    d.set("index", divergence.index);
    d.set("phase", divergence.phase);
    d.set("type", divergence.type);
    if (!divergence.stream.empty()) {
      d.set("stream", divergence.stream);
      d.set("stream_tokens", divergence.stream_tokens);
    }
    d.set("recorded", divergence.recorded);
    d.set("replayed", divergence.replayed);
    out.set("divergence", std::move(d));
  }
  json::Value list = json::Value::array();
  for (const Stream& st : streams) {
    json::Value e = json::Value::object();
    e.set("stream", st.stream);
    e.set("identical", st.identical);
    e.set("tokens_matched", st.tokens_matched);
    e.set("tokens_recorded", st.tokens_recorded);
    list.push(std::move(e));
  }
  out.set("streams", std::move(list));
  return out;
}

}  // namespace kelvo::runtime::replay
