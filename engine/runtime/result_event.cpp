// result_event.cpp: `Deliberator::emit_result`, the last event of every run
// that produced an answer.
//
//   learning (right away, or deferred to a later `learn` command)
//   -> unknown flag -> `result`, members in the order of result_event.h
//   -> the request record released after the receipt -> sink
//
// Learning right away runs before the event is made, so `memory.suggest`
// comes first. A learning step that fails or is stopped costs only the
// learning: it reports `skipped` and the run still ends with its `result`,
// so a finished answer is never lost. Any other failure (engine statistics,
// receipt) propagates before the sink is called: no partial `result` is ever
// sent, and the run entry sends `error` instead.
#include "engine/runtime/result_event.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/answer_keys.h"
#include "engine/runtime/line_scoring.h"
#include "engine/runtime/services/receipt.h"
#include "engine/runtime/request_record.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/text_limits.h"

namespace kelvo::runtime {
namespace {

using Line = Deliberator::Line;
using RunState = Deliberator::RunState;

// The three byte limits are for the text cut_bytes keeps; the ellipsis comes on top.
constexpr std::size_t kRecordQuestionBytes = 160;
constexpr std::size_t kRecordNoteBytes = 140;
constexpr std::size_t kRecordQuestionsBytes = 300;
constexpr int kEntropyWindow = 32;

bool contains(const std::vector<std::int32_t>& ids, std::int32_t id) {
  for (std::int32_t i : ids) {
    if (i == id) return true;
  }
  return false;
}

// A deliberation that produced lines to report (not a direct answer, not a
// run whose lines all failed).
bool deliberated(const RunState& run) {
  return run.mode == "deliberation" && !run.all_lines_failed;
}

json::Value strings(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const std::string& s : items) out.push(s);
  return out;
}

// The first match wins, so a line's part in the answer outranks its fate: one that the checks
// rejected but the answer drew on is labelled `drawn on`.
const char* record_label(const RunState& run, const Line& line) {
  if (line.seed.id == run.basis) return "chosen";
  if (contains(run.drawn_on, line.seed.id)) return "drawn on";
  if (line.status == "failed") return "failed";
  if (line.rejected) return "set aside by the checks";
  return "set aside";
}

// Learning right away. `learn` reports its own failures as `skipped`; one
// that still escapes (or a stop that reaches here) is reported the same way
// rather than ending the run without its result.
void learn_or_skip(Deliberator& d, Deliberator::Ctx& ctx) {
  std::string skipped;
  try {
    d.learn(ctx);
    return;
  } catch (const StopRun&) {
    // The stop has done its work by ending the learning. The engine's interrupt and the flag are
    // both cleared, so the steps still to come for the result do not run into it.
    d.engine.clear_interrupt();
    d.stop.store(false);
    skipped = "stopped";
  } catch (const std::exception& e) {
    skipped = std::string("failed: ") + e.what();
  }
  RunState& run = *ctx.state;
  // Whatever learning left half done is thrown away. `learned` is set all the same, so emit_result
  // does not try again for this state and writes an empty `memory_suggestions` list.
  run.learned = true;
  run.suggested_facts.clear();
  run.fact_report = FactReport{};
  json::Value ev = ctx.ev("memory.suggest");
  ev.set("skipped", skipped);
  ev.set("facts", json::Value::array());
  ev.set("candidates", 0);
  ev.set("checked", false);
  ctx.emit(ev);
}

json::Value engine_stats_delta(const EngineStats& now, const EngineStats& start) {
  json::Value out = json::Value::object();
  out.set("passes", now.passes - start.passes);
  out.set("rows", now.rows - start.rows);
  out.set("tokens_fed", now.tokens_fed - start.tokens_fed);
  out.set("tokens_sampled", now.tokens_sampled - start.tokens_sampled);
  out.set("gpu_s", round3(now.gpu_seconds - start.gpu_seconds));
  // Not subtracted like the others: a peak is a maximum, and the difference of two maxima says
  // nothing about the rows of a pass.
  out.set("peak_rows_per_pass", now.peak_rows_per_pass);
  out.set("drafted", now.drafted - start.drafted);
  out.set("draft_kept", now.draft_kept - start.draft_kept);
  return out;
}

json::Value token_counts(const RunState& run) {
  json::Value out = json::Value::object();
  out.set("prefix", run.prompt_count);
  out.set("understand", run.understand_tokens);
  json::Value lines = json::Value::object();
  // Widened at the first term so that the sum is carried in 64 bits. With 10 for understanding, 5
  // for notes, 20 for the answer and lines of 100 and 80 it ends at 215. The prefix, board and
  // compare counts are reported but not added.
  std::int64_t total = std::int64_t(run.understand_tokens) + run.note_tokens + run.answer_tokens;
  for (const Line& line : run.lines) {
    lines.set(std::to_string(line.seed.id), line.tokens);
    total += line.tokens;
  }
  out.set("lines", std::move(lines));
  out.set("notes", run.note_tokens);
  out.set("board_read", run.board_tokens);
  out.set("compare_read", run.compare_read);
  out.set("answer", run.answer_tokens);
  out.set("generated_total", total);
  return out;
}

}  // namespace

// The limit is on the bytes kept; a cut text also carries the ellipsis. With limit 4, "abc" and a
// two-byte character make five bytes: the byte at index 4 is the character's second half, so the
// end moves back to 3 and "abc" remains. Text of exactly the limit is returned whole, which also
// ensures that text[end] exists in the loop.
std::string cut_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // The first byte left out continues a character: that character goes too.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += kEllipsis;
  return out;
}

// One form of sentence per kind of outcome. The message, notes and clarifying questions are cut to
// their limits, while seed names go in whole.
std::string result_record(const RunState& run) {
  const std::string q = cut_bytes(run.request.message, kRecordQuestionBytes);
  if (deliberated(run)) {
    std::string out = "For the previous question (\"" + q + "\") I considered " +
                      std::to_string(run.lines.size()) + " approaches:";
    for (const Line& line : run.lines) {
      // The newest note speaks for the line. Without notes the seed's idea stands in, as back() on
      // an empty vector is undefined.
      const std::string& said = line.notes.empty() ? line.seed.idea : line.notes.back();
      out += "\n- " + line.seed.name + " (" + record_label(run, line) +
             "): " + cut_bytes(said, kRecordNoteBytes);
    }
    return out;
  }
  if (run.mode == "clarify") {
    return "Asked for clarification on the previous question (\"" + q +
           "\") instead of answering: " + cut_bytes(run.answer, kRecordQuestionsBytes);
  }
  return "The previous question (\"" + q + "\") was answered directly, without a deliberation.";
}

// Members without a value are set to null rather than left out, so each entry has the same keys. A
// negative `p_pre_exchange` means there is none, and a line without quality has null for both
// `quality` and `checks`.
json::Value branch_entry(const Line& line) {
  json::Value e = json::Value::object();
  e.set("branch_id", line.seed.id);
  e.set("strategy", line.seed.name);
  e.set("hypothesis", line.seed.idea);
  e.set("origin", line.seed.origin);
  e.set("text", line.text);
  e.set("notes", strings(line.notes));
  e.set("p", round4(line.p));
  e.set("p_pre_exchange", line.p_pre_exchange < 0 ? json::Value() : round4(line.p_pre_exchange));
  e.set("score", round4(line.score));
  e.set("status", line.status);
  e.set("tokens", line.tokens);
  const scoring::EntropyStats st =
      scoring::entropy_stats(line.entropies, line.logprobs, kEntropyWindow);
  e.set("entropy_mean", st.has_entropy ? json::Value(round4(st.mean)) : json::Value());
  e.set("error", line.error.empty() ? json::Value() : json::Value(line.error));
  if (line.has_quality) {
    e.set("quality", round4(line.quality));
    json::Value checks = json::Value::object();
    checks.set("answers", round4(line.answers));
    checks.set("sound", round4(line.sound));
    checks.set("specific", round4(line.specific));
    e.set("checks", std::move(checks));
  } else {
    e.set("quality", json::Value());
    e.set("checks", json::Value());
  }
  e.set("rejected", line.rejected);
  e.set("reject_reason", line.rejected ? json::Value(line.reason) : json::Value());
  return e;
}

// With a marker set, the answer text alone decides and `current` is ignored: an answer that states
// no result gives false even if `current` is true. Without a marker the flag passed in stands.
bool states_unknown(const RunState& run, bool current) {
  const std::string& marker = run.request.result_marker;
  if (marker.empty()) return current;
  const std::string stated = reason::stated_result(run.answer, marker);
  return !stated.empty() && reason::normalise_result(stated) == "u:";
}

void Deliberator::emit_result(Ctx& ctx) {
  RunState& rs = *ctx.state;
  const Request& req = rs.request;

  if (req.learn && !rs.learned && rs.mode != "clarify") {
    if (req.learn_after) {
      // Set although nothing has been learnt yet: handing the work over counts, so a second result
      // from this state would not queue it again.
      rs.learned = true;
      // The deferred step gets a new state with just the request, the advisor's name and the start
      // time; this run's lines and answer do not go along. Assigning it replaces whatever was
      // waiting in `learn_run`.
      auto later = std::make_unique<RunState>();
      later->request = req;
      later->framing.advisor_name = rs.framing.advisor_name;
      later->start = rs.start;  // its `memory.suggest` keeps this run's clock
      learn_run = std::move(later);
    } else {
      learn_or_skip(*this, ctx);
    }
  }
  rs.unknown = states_unknown(rs, rs.unknown);

  const bool lines_shown = deliberated(rs);
  json::Value r = ctx.ev("result");
  r.set("task", req.message);
  r.set("answer", rs.answer);
  r.set("mode", rs.mode);
  r.set("winner_branch", lines_shown && rs.basis >= 0 ? json::Value(rs.basis) : json::Value());
  json::Value blended = json::Value::array();
  // Lines drawn on are listed only while the answer's basis is also the winner; when the two
  // differ the list goes out empty, but is still present.
  if (lines_shown && rs.basis == rs.winner) {
    for (std::int32_t id : rs.drawn_on) blended.push(id);
  }
  r.set("blended", std::move(blended));
  r.set("clarity", lines_shown ? json::Value(rs.clarity) : json::Value());
  const bool answered_at_once = rs.mode == "direct" || rs.mode == "clarify";
  r.set("fork_source", answered_at_once ? json::Value() : json::Value(rs.fork_source));
  r.set("unedited", rs.unedited);
  if (rs.answer_cut) r.set("answer_cut", true);
  if (rs.answer_concluded) r.set("answer_concluded", true);
  if (rs.unknown) r.set("unknown", true);
  r.set("all_lines_failed", rs.all_lines_failed);
  json::Value branches = json::Value::array();
  for (const Line& line : rs.lines) branches.push(branch_entry(line));
  r.set("branches", std::move(branches));
  const char* scorer = rs.mode == "direct"    ? "none (answered directly)"
                       : rs.mode == "clarify" ? "none (asked for clarification)"
                                              : nullptr;
  r.set("scorer_used", scorer ? json::Value(scorer) : json::Value(rs.final_method));
  r.set("scorer_fallback", rs.final_fallback);
  r.set("rounds", rs.rounds_done);
  // Narrower than the test in the request record: an advisor with only a brief is recorded there,
  // but gets neither `advisor` nor `memory_used` here.
  if (!req.advisor.id.empty() || !req.advisor.name.empty()) {
    json::Value advisor = json::Value::object();
    advisor.set("id", req.advisor.id);
    advisor.set("name", req.advisor.name);
    r.set("advisor", std::move(advisor));
    r.set("memory_used", strings(rs.memory_used));
  }
  if (!rs.playbook_id.empty() || !rs.playbook_name.empty()) {
    json::Value playbook = json::Value::object();
    playbook.set("id", rs.playbook_id);
    playbook.set("name", rs.playbook_name);
    playbook.set("auto", rs.playbook_auto);
    r.set("playbook", std::move(playbook));
  }
  r.set("decider", rs.decider);
  r.set("baseline", lines_shown && (rs.baseline_ok || rs.baseline_seq >= 0));
  // `learn_run` belongs to the Deliberator and may still hold another run's state, for instance
  // when this run asked for clarification and queued nothing. Comparing the run names keeps this
  // result from announcing that one.
  if (req.learn && req.learn_after && learn_run && learn_run->request.run == req.run) {
    r.set("learn", true);
  }
  // A deferred run has set `learned` as well, so that flag alone would add a list here for
  // learning that has not happened.
  if (rs.learned && !req.learn_after) r.set("memory_suggestions", strings(rs.suggested_facts));
  r.set("record", result_record(rs));

  json::Value timings = json::Value::object();
  timings.set("understand_s", round3(rs.understand_s));
  timings.set("explore_s", round3(rs.explore_s));
  timings.set("compare_s", round3(rs.compare_s));
  timings.set("converge_s", round3(rs.converge_s));
  // Measured at this point, so learning right away is included and the four stage times need not
  // add up to it.
  timings.set("total_s",
              round3(std::chrono::duration<double>(std::chrono::steady_clock::now() - rs.start)
                         .count()));
  r.set("timings", std::move(timings));
  r.set("tokens", token_counts(rs));
  r.set("engine_stats", engine_stats_delta(engine.stats(), rs.stats_at_start));
  r.set("rates", rates().to_json());
  r.set("budget", budget_json(rs, true));
  r.set("receipt", receipt(rs));
  rs.request_json = json::Value();  // a later result of this run has a receipt without it

  json::Value prefix = prefix_json(rs);
  {
    // Held for the reads of `prefix_stats_`, so both values come from the same moment. `yielded`
    // is true only when the counter has passed the value in `yielded_before`: 3 before and 3 now
    // gives false.
    std::lock_guard<std::mutex> lock(mutex);
    prefix.set("retained", prefix_stats_.retained);
    prefix.set("yielded", prefix_stats_.yielded > rs.yielded_before);
  }
  r.set("prefix", std::move(prefix));
  if (!rs.fanout_report.is_null()) r.set("fanout", rs.fanout_report);
  ctx.emit(r);
}

}  // namespace kelvo::runtime
