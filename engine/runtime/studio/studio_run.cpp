// studio_run.cpp: `Deliberator::studio`, the frame of every studio operation.
//
//   run state (start, cost-model copy through JSON) -> flags cleared, current
//   run set, stage 3 -> record with the request copy -> seed, reseed -> bans
//   -> context, engine statistics
//   guarded section:
//     shared prompt by `op` -> length check (+416 <= context_max) -> room
//     (release_kept when tight) -> branches [warning fewer_branches] ->
//     prefill the shared prompt -> studio.start -> the operation ->
//     studio.result built -> sequences released -> studio.result sent
//   handlers, in order, each after clear_interrupt and the release:
//     StopRun          -> stopped {op, branches[, suggestions for critique]}
//     AnswerNowSignal  -> stopped {op, branches}
//     StudioError      -> error {message, code, stage "studio"}
//     std::exception   -> error {"The studio failed: " + what, "runtime", "studio"}
//   exit (every path): stage 0, current run cleared.
//
// Invariant at every closing event: the run holds no engine sequence (shared
// prompt and every branch released), so the next command finds memory free.
#include "engine/runtime/studio/studio_run.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/prompts/combine_prompts.h"
#include "engine/runtime/prompts/critique_prompts.h"
#include "engine/runtime/prompts/meeting_prompts.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_seed.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/prompts/studio_prompts.h"

namespace kelvo::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using StudioRun = Deliberator::StudioRun;

// Room the shared prompt leaves for the branches' turns and texts.
constexpr std::int32_t kStudioHeadroom = 416;

// Used in two places: when no slot is left for a branch beside the shared prompt, and when the
// shared prompt itself gets no sequence.
constexpr const char* kNoRoom = "There is not enough memory free for the studio right now.";

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

// Builds the text that the branches have in common. Voices are left out of it, since each one's
// turn is added after the fork. It can throw StudioError, so the run calls it inside its guarded
// section.
std::string studio_shared_prompt(const StudioRequest& r) {
  const std::string& op = r.op;
  if (op == "compose") return grammar::studio_compose_shared(r.brief, r.document);
  if (op == "continue") {
    return grammar::studio_continue_shared(r.before, r.after, r.brief, r.instruction);
  }
  if (op == "rewrite") {
    return grammar::studio_rewrite_shared(r.before, r.target, r.after, r.brief, r.instruction);
  }
  if (op == "critique") return grammar::studio_critique_shared(r.document, r.brief);
  if (op == "combine") {
    if (r.drafts.size() < 2) throw StudioError("bad_request", "Combine needs at least two drafts.");
    std::vector<grammar::StudioDraft> drafts;
    drafts.reserve(r.drafts.size());
    for (const StudioRequest::Draft& d : r.drafts) drafts.push_back({d.name, d.text});
    return grammar::studio_combine_shared(r.brief, r.document, r.before, r.after, drafts,
                                          r.target);
  }
  if (op == "react") return grammar::studio_react_shared(r.brief, r.document);
  // An unknown operation is refused here, before a sequence exists. That is why the later dispatch
  // can send whatever is neither critique nor combine to studio_write.
  throw StudioError("bad_request", "Unknown studio operation.");
}

namespace {

// Serves the start event without texts, and the result and stopped events with them. Critique
// lists edit counts in either case.
json::Value branch_list(const StudioRun& run, bool with_text) {
  const bool critique = run.request.op == "critique";
  json::Value out = json::Value::array();
  for (const StudioRun::Branch& b : run.branches) {
    json::Value o = json::Value::object();
    o.set("id", b.id);
    o.set("voice", b.voice.id);
    o.set("name", b.voice.name);
    o.set("status", b.status);
    o.set("tokens", b.gen.count);
    if (critique) {
      o.set("edits", b.edits);
    } else if (with_text) {
      // A branch interrupted while writing has no finished text yet, so the trimmed stream is
      // shown in its place and a stopped run still returns what was written.
      o.set("text", b.text.empty() ? grammar::trim(b.gen.text) : b.text);
    }
    if (b.cut) o.set("cut", true);
    if (!b.error.empty()) o.set("error", b.error);
    out.push(std::move(o));
  }
  return out;
}

json::Value suggestion_list(const StudioRun& run) {
  json::Value out = json::Value::array();
  for (const StudioRun::Suggestion& s : run.suggestions) {
    json::Value o = json::Value::object();
    o.set("id", s.id);
    o.set("branch", s.branch);
    o.set("critic", s.critic);
    o.set("name", s.name);
    o.set("find", s.find);
    o.set("occurrence", s.occurrence);
    o.set("replace", s.replace);
    o.set("why", s.why);
    // A negative p marks a suggestion that was not checked. It goes out as null, so that it cannot
    // be taken for a probability of zero.
    o.set("p", s.p < 0 ? json::Value() : json::Value(round4(s.p)));
    out.push(std::move(o));
  }
  return out;
}

json::Value result_event(const Deliberator::Ctx& ctx, const StudioRun& run,
                         const EngineStats& before, const EngineStats& after) {
  const StudioRequest& r = run.request;
  json::Value ev = ctx.ev("studio.result");
  ev.set("op", r.op);
  ev.set("branches", branch_list(run, true));
  if (r.op == "critique") {
    ev.set("suggestions", suggestion_list(run));
    json::Value dropped = json::Value::object();
    dropped.set("same", run.dropped_same);
    dropped.set("duplicate", run.dropped_duplicate);
    dropped.set("short", run.dropped_short);
    ev.set("dropped", std::move(dropped));
    ev.set("checks", run.checks);
  }
  if (r.op == "combine") {
    // Combine has one branch, and its text is repeated at the top level of the event.
    ev.set("text", run.branches.empty() ? std::string() : run.branches.front().text);
    json::Value notes = json::Value::array();
    for (const StudioRun::Note& n : run.notes) {
      json::Value o = json::Value::object();
      o.set("id", n.id);
      o.set("name", n.name);
      o.set("text", n.text);
      notes.push(std::move(o));
    }
    ev.set("notes", std::move(notes));
  }
  ev.set("shared_tokens", run.shared_tokens);
  ev.set("branch_tokens", run.branch_tokens);
  ev.set("written_tokens", run.written_tokens);
  // Every reader forked the shared prompt instead of reading it again.
  std::int32_t readers = run.checks + run.note_forks;
  for (const StudioRun::Branch& b : run.branches) {
    // A branch that never got a sequence has no tokens and is not "ok", so it is left out. A
    // critic that found nothing still counts, because it did read the prompt.
    if (b.gen.count >= 1 || b.status == "ok") ++readers;
  }
  // The first reader pays for the prompt and each further one saves it. With 1000 shared tokens,
  // three branches and two checks there are five readers and 4000 tokens saved. The lower bound of
  // 1 keeps the figure from going negative when nobody read.
  ev.set("saved_tokens", run.shared_tokens * (std::max(readers, 1) - 1));
  json::Value timings = json::Value::object();
  timings.set("read_s", round3(run.read_s));
  timings.set("write_s", round3(run.write_s));
  timings.set("check_s", round3(run.check_s));
  timings.set("total_s", round3(seconds_since(ctx.state->start)));
  ev.set("timings", std::move(timings));
  json::Value engine = json::Value::object();
  // The engine's counters are not reset for a command, so this run's share is the difference
  // between two readings.
  engine.set("passes", after.passes - before.passes);
  engine.set("rows", after.rows - before.rows);
  engine.set("decode_passes", after.decode_passes - before.decode_passes);
  engine.set("decode_rows", after.decode_rows - before.decode_rows);
  engine.set("verify_passes", after.verify_passes - before.verify_passes);
  engine.set("tokens_sampled", after.tokens_sampled - before.tokens_sampled);
  ev.set("engine", std::move(engine));
  return ev;
}

}  // namespace

// Joins the request's texts for the seed and for the choice of banned tokens. The passage stands
// between its surroundings without separators, as in the document. Voice names and instructions
// are not part of it.
std::string studio_text(const StudioRequest& r) {
  std::string t = r.brief + "\n" + r.document + "\n" + r.before + r.target + r.after + "\n" +
                  r.instruction;
  for (const StudioRequest::Draft& d : r.drafts) {
    t += '\n';
    t += d.text;
  }
  return t;
}

// A seed of 0 means none was given, and one is then derived from the run id, the operation and the
// texts. Changing only the voices or the length leaves the derived seed as it is.
std::uint64_t studio_seed(const StudioRequest& r) {
  return r.seed != 0 ? r.seed : text_seed({r.run, r.op, studio_text(r)});
}

// The callback keeps a reference to ctx, so ctx must outlive the stream that calls it. The branch
// id is copied.
std::function<void(const std::string&, std::int32_t)> studio_delta(const Deliberator::Ctx& ctx,
                                                                    std::int32_t id) {
  return [&ctx, id](const std::string& piece, std::int32_t n) {
    json::Value ev = ctx.ev("studio.delta");
    ev.set("id", id);
    ev.set("text", piece);
    ev.set("n", n);
    ctx.emit(ev);
  };
}

void Deliberator::studio(const StudioRequest& request, const Sink& sink) {
  auto state = std::make_unique<RunState>();
  state->request.run = request.run;
  state->start = Clock::now();
  state->rates_json = rates().to_json();
  state->rates = Rates::from_json(state->rates_json);

  const RunScope scope(*this, request.run, RunScope::kKeepFlags);
  stage.store(kStageConverge);  // an answer-now request finds nothing to do

  StudioRun run;
  run.request = request;
  // Refers to the copy held by the run and not to the caller's request, so the operations and the
  // closing events read the same data.
  const StudioRequest& r = run.request;
  state->seed = studio_seed(r);
  // Must come before the first token is sampled, or the seed would not govern the whole run.
  engine.reseed(state->seed);
  state->script_restricted = select_bans(studio_text(r), r.language);

  Ctx ctx{state.get(), &sink};
  // The baseline for the engine figures of the result, taken before the shared prompt is read so
  // that its passes are counted.
  const EngineStats before = engine.stats();

  // Can be called at any point: sequences not yet made or already given back are -1 and are passed
  // over, so a second call does nothing.
  const auto release_all = [&] {
    for (StudioRun::Branch& b : run.branches) {
      if (b.seq >= 0) engine.release(b.seq);
      b.seq = -1;
    }
    if (run.shared >= 0) engine.release(run.shared);
    run.shared = -1;
  };
  const auto stopped = [&](bool with_suggestions) {
    engine.clear_interrupt();
    release_all();
    json::Value ev = ctx.ev("stopped");
    ev.set("op", r.op);
    ev.set("branches", branch_list(run, true));
    // Suggestions accepted before the stop are still delivered, with a null p where the check had
    // not run.
    if (with_suggestions && r.op == "critique") ev.set("suggestions", suggestion_list(run));
    ctx.emit(ev);
  };
  const auto failed = [&](const std::string& message, const std::string& code) {
    engine.clear_interrupt();
    release_all();
    ctx.emit(error_event(ctx, message, code, "studio"));
  };

  try {
    const std::vector<std::int32_t> tokens = encode(studio_shared_prompt(r));
    // With a context of 4096 a shared prompt of 3680 tokens is accepted and one of 3681 is
    // refused. The sum is made in 64 bits so that it cannot overflow.
    if (static_cast<std::int64_t>(tokens.size()) + kStudioHeadroom > engine.model().context_max) {
      throw StudioError("too_long",
                        "The document is too long for this model: shorten it, or work on a part "
                        "of it.");
    }

    const bool combine = r.op == "combine";
    // Counts the sequences wanted beside the shared prompt. Combine counts its drafts although it
    // lists a single branch. The lower bound of 1 also applies to an empty list of voices.
    const std::int32_t wanted =
        combine ? std::clamp<std::int32_t>(static_cast<std::int32_t>(r.drafts.size()), 2, 8)
                : std::clamp<std::int32_t>(static_cast<std::int32_t>(r.voices.size()), 1, 8);
    // free_slots counts the draft and retained prefix, which new_seq gives
    // up on demand; the kept run's sequences come back only by ending it.
    if (free_slots() <= wanted) release_kept();
    // Three voices need four free slots. If only three are free even after the release above, two
    // branches are left.
    const std::int32_t room = free_slots() - 1;  // one is the shared prompt's
    if (room <= 0) throw StudioError("no_room", kNoRoom);

    if (combine) {
      // The combined text has id 0, while voices are numbered from 1.
      StudioRun::Branch& b = run.branches.emplace_back();
      b.id = 0;
      b.voice = {"combined", "Combined", ""};
    } else {
      const auto voices = static_cast<std::int32_t>(r.voices.size());
      const std::int32_t n = std::min(room, wanted);
      // The warning covers both reasons for running fewer: too few free slots, and more than eight
      // voices. Ten voices with ample room give "10 asked, 8 run".
      if (n < voices) {
        json::Value w = warning_event(ctx, "fewer_branches", fewer_branches_message(n));
        w.set("detail", std::to_string(voices) + " asked, " + std::to_string(n) + " run");
        ctx.emit(w);
      }
      // The second condition matters when there are no voices: n can then be 1, and the loop must
      // not read from the empty list.
      for (std::int32_t i = 0; i < n && i < voices; ++i) {
        StudioRun::Branch& b = run.branches.emplace_back();
        b.id = i + 1;
        b.voice = r.voices[std::size_t(i)];
      }
    }

    const Clock::time_point read_start = Clock::now();
    run.shared = new_seq(-1, false, false);
    // The slot count above is only an estimate of what can be had, so the result of the call
    // itself is checked as well.
    if (run.shared < 0) throw StudioError("no_room", kNoRoom);
    feed_all({{run.shared, tokens}});
    run.shared_tokens = static_cast<std::int32_t>(tokens.size());
    run.read_s = seconds_since(read_start);

    json::Value start = ctx.ev("studio.start");
    start.set("op", r.op);
    // Tells the receiver which branches to expect before the first delta arrives. No text is
    // listed, since none has been written.
    start.set("branches", branch_list(run, false));
    start.set("shared_tokens", run.shared_tokens);
    start.set("read_s", round3(run.read_s));
    ctx.emit(start);

    // The operations use the shared sequence and the branches prepared above, and leave their
    // outcome in run, from which the result is built.
    if (r.op == "critique") {
      studio_critique(ctx, run);
    } else if (combine) {
      studio_combine(ctx, run);
    } else {
      studio_write(ctx, run);
    }

    // The result is a finished value before anything is released, so it can be sent after the
    // release without touching the engine again.
    const json::Value result = result_event(ctx, run, before, engine.stats());
    release_all();
    ctx.emit(result);
  } catch (const StopRun&) {
    // An operation can be interrupted at any stage, so branches that are finished, half written
    // and not yet started may stand side by side in this list.
    stopped(true);
  } catch (const AnswerNowSignal&) {
    stopped(false);
  } catch (const StudioError& e) {
    // The message goes out as it was written, with the error's own code. The handler below adds a
    // general prefix and reports "runtime" instead.
    failed(e.what(), e.code);
  } catch (const std::exception& e) {
    failed(std::string(failure_prefix("studio")) + e.what(), "runtime");
  }
}

}  // namespace kelvo::runtime
