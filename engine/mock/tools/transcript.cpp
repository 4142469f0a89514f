// transcript.cpp: the formats of each event type in the transcript.
#include "engine/mock/tools/transcript.h"

#include <string_view>

namespace kelvo {
namespace {

// Turns the run's events into transcript text, or passes them on as JSON lines. The call operator
// takes one event at a time and picks a format by its `type`; longer formats have their own
// methods, and a type without one prints nothing. State carries over between events: `fork` names
// the strategies that later summaries show, deltas gather until their line is done, and two flags
// track how the answer is being written. Formats that start a timed line call `stamp` first, since
// it ends a streamed answer still open.
constexpr const char* kIndent = "           ";  // eleven spaces
// Counted in bytes; the ellipsis that `excerpt` adds comes on top, so a cut summary takes up to
// 163 bytes.
constexpr std::size_t kExcerptBytes = 160;

// The pointer borrows from the string inside the event, so it must be used while the event lives.
// Printing through `%s` needs no copy.
const char* text(const json::Value& ev, std::string_view key) {
  return ev[key].as_string().c_str();
}
double number(const json::Value& ev, std::string_view key) { return ev[key].as_number(0); }
long long integer(const json::Value& ev, std::string_view key) { return ev[key].as_int(0); }
bool flag(const json::Value& ev, std::string_view key) { return ev[key].as_bool(false); }
// Tells a member that is present, even as null, from one that is absent, which the lenient readers
// above cannot do.
bool has(const json::Value& ev, std::string_view key) { return ev.find(key) != nullptr; }
// Keeps the low 32 bits, going through the unsigned type: 4294967297 becomes 1 and -1 stays -1.
// `fork`, `branch.done` and `collapse` must cut ids the same way, or their strategy lookups would
// miss.
std::int32_t id32(const json::Value& v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.as_int(0)));
}

}  // namespace

std::string Printer::excerpt(const std::string& text, std::size_t limit) {
  std::string out = text;
  // Runs before the cut and swaps byte for byte, so the length does not change and `limit` counts
  // the same bytes either way.
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  // A text of exactly `limit` bytes is kept whole; one more byte brings the cut and the ellipsis.
  if (out.size() > limit) {
    out.resize(limit);
    out += "\xE2\x80\xA6";
  }
  return out;
}

void Printer::stamp(const json::Value& event) {
  // Without this the stamp would land on the end of the answer text. Clearing the flag also tells
  // a later `reflect.done` that the line is already closed.
  if (open_line) {
    std::fputc('\n', out_);
    open_line = false;
  }
  std::fprintf(out_, "[%6.2fs] ", number(event, "t"));
}

void Printer::print_score(const json::Value& ev) {
  stamp(ev);
  std::fprintf(out_, "comparison (%s, %s%s, %.2fs):", text(ev, "stage"), text(ev, "method"),
               flag(ev, "fallback") ? ", fallback" : "", number(ev, "latency_s"));
  // The probabilities continue the line begun above, in the order the event holds them; with none,
  // the line ends after the colon.
  for (const json::Member& m : ev["probabilities"].members()) {
    std::fprintf(out_, " %s=%.3f", m.first.c_str(), m.second.as_number(0));
  }
  std::fputc('\n', out_);
  // Here the member name is the line id and its value holds the four marks; `quality` is printed
  // after the arrow.
  for (const json::Member& m : ev["checks"].members()) {
    const json::Value& c = m.second;
    std::fprintf(out_, "%schecks %s: answers %.2f, sound %.2f, specific %.2f \xE2\x86\x92 %.2f\n",
                 kIndent, m.first.c_str(), number(c, "answers"), number(c, "sound"),
                 number(c, "specific"), number(c, "quality"));
  }
  for (const json::Value& r : ev["rejected"].items()) {
    std::fprintf(out_, "%sset aside: line %lld (%s)\n", kIndent, integer(r, "id"), text(r, "reason"));
  }
}

void Printer::print_result(const json::Value& ev) {
  stamp(ev);
  const json::Value& t = ev["timings"];
  std::fprintf(out_,
               "done in %.2fs (understand %.2f, explore %.2f, compare %.2f, answer %.2f); %lld "
               "tokens generated\n",
               number(t, "total_s"), number(t, "understand_s"), number(t, "explore_s"),
               number(t, "compare_s"), number(t, "converge_s"),
               integer(ev["tokens"], "generated_total"));
  std::fprintf(out_, "%sengine: %s\n", kIndent, ev["engine_stats"].dump().c_str());
  std::fprintf(out_, "%srates:  %s\n", kIndent, ev["rates"].dump().c_str());
  std::fprintf(out_, "%sprefix: %s\n", kIndent, ev["prefix"].dump().c_str());
  // Tests for presence and not for a value: an explicit null prints `fanout: null`, while an
  // absent member prints no line.
  if (has(ev, "fanout")) std::fprintf(out_, "%sfanout: %s\n", kIndent, ev["fanout"].dump().c_str());
}

void Printer::operator()(const json::Value& ev) {
  // Returns before any state is touched, so in this mode `texts`, `strategies` and `failed` stay
  // as they were.
  if (json_lines) {
    std::fprintf(out_, "%s\n", ev.dump().c_str());
    std::fflush(out_);
    return;
  }
  const std::string& type = ev["type"].as_string();
  bool flush = true;

  if (type == "meta") {
    stamp(ev);
    std::fprintf(out_, "model %s on %s\n", text(ev, "model"), text(ev, "device"));
  } else if (type == "cycle.start") {
    stamp(ev);
    std::fprintf(out_, "question (%s, budget %.0fs, up to %lld lines, %s): %s\n", text(ev, "effort"),
                 number(ev, "budget_s"), integer(ev, "max_lines"), text(ev, "coupling"),
                 text(ev, "task"));
  } else if (type == "direct") {
    stamp(ev);
    std::fprintf(out_, "answering directly (%s)\n", text(ev, "reason"));
  } else if (type == "propose.done") {
    stamp(ev);
    std::fprintf(out_, "understood (%s, %lld tokens)\n", text(ev, "mode"), integer(ev, "tokens"));
  } else if (type == "fork") {
    stamp(ev);
    const json::Elements& seeds = ev["seeds"].items();
    std::fprintf(out_, "%zu perspectives (%s):\n", seeds.size(), text(ev, "source"));
    for (const json::Value& seed : seeds) {
      std::fprintf(out_, "%s%lld. %s \xE2\x80\x94 %s\n", kIndent, integer(seed, "id"),
                   text(seed, "strategy"), text(seed, "hypothesis"));
      // Remembered for `branch.done` and `collapse`, which carry only an id. A repeated id takes
      // the newer strategy.
      strategies[id32(seed["id"])] = seed["strategy"].as_string();
    }
  } else if (type == "round.start") {
    stamp(ev);
    std::fprintf(out_, "round %lld: %zu lines, budget %lld tokens each\n", integer(ev, "round"),
                 ev["live"].items().size(), integer(ev, "budget_tokens"));
  } else if (type == "branch.delta") {
    // Only gathers the text and prints nothing; the excerpt appears with `branch.done`. The key is
    // the full decimal id, not the 32-bit one.
    texts[std::to_string(integer(ev, "id"))] += ev["text"].as_string();
  } else if (type == "branch.done") {
    stamp(ev);
    const std::int32_t id = id32(ev["id"]);
    std::string& line_text = texts[std::to_string(integer(ev, "id"))];
    std::fprintf(out_, "line %d (%s) round %lld: %s, %lld tokens, entropy %.3f | %s\n",
                 static_cast<int>(id), strategies[id].c_str(), integer(ev, "round"),
                 text(ev, "status"), integer(ev, "tokens"), number(ev, "entropy_mean"),
                 excerpt(line_text, kExcerptBytes).c_str());
    // Emptied so that the next round of the same line shows its own text only. The reference
    // clears the map entry itself.
    line_text.clear();
  } else if (type == "note") {
    stamp(ev);
    std::fprintf(out_, "note from line %lld: %s\n", integer(ev, "id"), text(ev, "text"));
  } else if (type == "score") {
    print_score(ev);
  } else if (type == "playbook.auto") {
    stamp(ev);
    const json::Value& chosen = ev["chosen"];
    // `chosen` is null when no playbook was picked; anything but an object prints as "none".
    std::fprintf(out_, "playbook: %s (none %.2f)", chosen.is_object() ? text(chosen, "name") : "none",
                 number(ev, "none"));
    for (const json::Member& m : ev["options"].members()) {
      std::fprintf(out_, " %s=%.2f", m.first.c_str(), m.second.as_number(0));
    }
    std::fputc('\n', out_);
  } else if (type == "baseline.done") {
    stamp(ev);
    std::fprintf(out_, "single-pass answer written beside the lines: %lld tokens (%.2fs alone)\n",
                 integer(ev, "tokens"), number(ev, "alone_s"));
  } else if (type == "judge") {
    stamp(ev);
    // Presence decides, not type: `"skipped":7` still counts as skipped, with an empty reason.
    if (has(ev, "skipped")) {
      std::fprintf(out_, "judge skipped: %s\n", text(ev, "skipped"));
    } else {
      std::fprintf(out_, "judge: %s (deliberation %.2f, single %.2f, tie %.2f, %s, %.2fs)\n",
                   text(ev, "verdict"), number(ev, "p_deliberation"), number(ev, "p_single"),
                   number(ev, "p_tie"), flag(ev, "consistent") ? "consistent" : "inconsistent",
                   number(ev, "latency_s"));
    }
  } else if (type == "board") {
    stamp(ev);
    std::fprintf(out_, "notes exchanged (%lld tokens read)\n", integer(ev, "tokens"));
  } else if (type == "prune") {
    stamp(ev);
    std::fprintf(out_, "line %lld set aside early (p=%.3f)\n", integer(ev, "id"), number(ev, "p"));
  } else if (type == "collapse") {
    stamp(ev);
    std::fprintf(out_, "chose line %lld (%s), %s\n", integer(ev, "winner"),
                 strategies[id32(ev["winner"])].c_str(), text(ev, "clarity"));
  } else if (type == "outline") {
    stamp(ev);
    const json::Elements& parts = ev["parts"].items();
    std::fprintf(out_, "writing in %zu parts (%s), %lld at once:\n", parts.size(), text(ev, "form"),
                 integer(ev, "lanes"));
    for (const json::Value& p : parts) {
      std::fprintf(out_, "%s%lld. %s (%lld tokens) \xE2\x80\x94 %s\n", kIndent, integer(p, "id"),
                   text(p, "title"), integer(p, "tokens"), text(p, "contract"));
    }
  } else if (type == "reflect.delta") {
    // One delta with a `part` switches the answer to parts. Its text is dropped here because
    // `reflect.done` brings the whole.
    if (has(ev, "part")) {
      in_parts = true;
      flush = false;
    } else {
      // Only the first delta of a stretch writes the line feed, which sets the answer off by a
      // blank line; later ones continue the same line.
      if (!open_line) {
        std::fputc('\n', out_);
        open_line = true;
      }
      std::fputs(text(ev, "text"), out_);
    }
  } else if (type == "reflect.done") {
    // Parts are checked first because their text has not been shown yet. A streamed answer is
    // already on screen, so it only gets its closing line feeds. If a stamp closed it earlier,
    // neither branch runs and nothing is printed.
    if (in_parts) {
      std::fprintf(out_, "\n%s\n\n", text(ev, "text"));
      open_line = false;
      in_parts = false;
    } else if (open_line) {
      std::fputs("\n\n", out_);
      open_line = false;
    }
  } else if (type == "memory.suggest") {
    stamp(ev);
    const json::Elements& facts = ev["facts"].items();
    std::fprintf(out_, "remember? %zu of %lld suggested%s\n", facts.size(), integer(ev, "candidates"),
                 flag(ev, "checked") ? "" : " (unchecked)");
    for (const json::Value& f : facts) std::fprintf(out_, "%s- %s\n", kIndent, f.as_string().c_str());
    if (has(ev, "probes")) std::fprintf(out_, "%sprobes %s\n", kIndent, ev["probes"].dump().c_str());
  } else if (type == "result") {
    print_result(ev);
  } else if (type == "warning") {
    stamp(ev);
    std::fprintf(out_, "warning: %s\n", text(ev, "message"));
  } else if (type == "error") {
    stamp(ev);
    std::fprintf(out_, "error: %s\n", text(ev, "message"));
    // The only place that sets it, and nothing here resets it, so one error marks the whole run.
    failed = true;
  } else if (type == "stopped") {
    stamp(ev);
    std::fputs("stopped\n", out_);
  }
  if (flush) std::fflush(out_);
}

}  // namespace kelvo
