// run_events.cpp: the event envelope, value rounding, warnings and errors.
#include "engine/runtime/run_events.h"

#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

// Builds the JSON events a run reports and holds the fixed sentences that go into them. The event
// builders start from `Ctx::ev`, which stamps the envelope from the run state, and then append
// their own members. They return the object unsent, so the caller can still add members before
// emitting it. `answer_deltas` goes further: its callback changes the run state and emits. Warning
// texts and failure prefixes come from constant tables searched by exact match, with an empty view
// when nothing matches.
struct Warning {
  std::string_view code;
  std::string_view message;
};

// The size is written out, so a ninth entry does not compile until the 8 is raised, and a removed
// entry would leave a blank one at the end.
constexpr std::array<Warning, 8> kWarnings = {{
    {"script_restricted",
     "Chinese, Japanese and Korean characters are turned off for this answer, because the "
     "question has none."},
    {"history_trimmed",
     "Earlier turns of this conversation were left out so this message fits the model's working "
     "memory."},
    {"no_room_for_lines",
     "Memory is too tight to explore several approaches, so I am answering directly."},
    {"playbook_choice_failed",
     "No playbook could be chosen for this question, so the perspectives are the model's own."},
    {"checks_unavailable",
     "The checks were unavailable, so the perspectives were compared side by side."},
    {"comparison_fallback", "Simple pick: the usual comparison was unavailable."},
    {"all_lines_failed", "None of the approaches produced usable text, so I answered directly."},
    {"fanout_fallback",
     "The plan for writing the answer in parts was not usable, so I wrote it in one piece."},
}};

struct Prefix {
  std::string_view command;
  std::string_view prefix;
};

// Each prefix ends in a colon and a space, so the failure's own text can follow it directly.
constexpr std::array<Prefix, 4> kPrefixes = {{
    {"deliberate", "The deliberation failed: "},
    {"reconverge", "Rebuilding the answer failed: "},
    {"think_deeper", "Thinking deeper failed: "},
    {"studio", "The studio failed: "},
}};

}  // namespace

// A tie moves away from zero whatever the current rounding mode: 0.03125 becomes 312.5, then 313,
// then 0.0313.
double round4(double x) { return std::round(x * 1e4) / 1e4; }
double round3(double x) { return std::round(x * 1e3) / 1e3; }

json::Value Deliberator::Ctx::ev(const char* type) const {
  // The steady clock never runs backwards, so `t` cannot decrease between events when the system
  // time is changed.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - state->start)
                      .count();
  json::Value out = json::Value::object();
  out.set("type", type);
  out.set("run", state->request.run);
  // The count becomes a double before the division, which keeps the fraction: 1234600000 ns gives
  // 1.2346 and is sent as 1.235.
  out.set("t", round3(static_cast<double>(ns) / 1e9));
  return out;
}

std::string_view warning_message(std::string_view code) {
  for (const Warning& w : kWarnings) {
    // The view points at a string literal, so it stays valid for the whole program.
    if (w.code == code) return w.message;
  }
  return {};
}

std::string fewer_lines_message(std::int32_t got) {
  return "Memory is tight, so I am exploring at most " + std::to_string(got) + " approaches.";
}

std::string fewer_branches_message(std::int32_t n) {
  return "Memory allows " + std::to_string(n) + " at once; the rest were left out.";
}

json::Value warning_event(const Deliberator::Ctx& ctx, std::string_view code,
                          std::string_view message) {
  json::Value out = ctx.ev("warning");
  out.set("message", message);
  out.set("code", code);
  return out;
}

const char* stage_name(int stage) {
  if (stage == Deliberator::kStageUnderstand) return "understand";
  if (stage == Deliberator::kStageExplore) return "explore";
  return "converge";
}

std::string_view failure_prefix(std::string_view command) {
  for (const Prefix& p : kPrefixes) {
    if (p.command == command) return p.prefix;
  }
  return {};
}

json::Value error_event(const Deliberator::Ctx& ctx, std::string_view message,
                        std::string_view code, std::string_view stage) {
  json::Value out = ctx.ev("error");
  out.set("message", message);
  out.set("code", code);
  out.set("stage", stage);
  return out;
}

json::Value stopped_event(const Deliberator::Ctx& ctx, std::string_view partial_answer) {
  json::Value out = ctx.ev("stopped");
  // The text is the caller's argument; `partial_answer` in the run state is not read here.
  out.set("partial_answer", partial_answer);
  return out;
}

json::Value reflect_delta_event(const Deliberator::Ctx& ctx, std::string_view text,
                                std::int32_t n) {
  json::Value e = ctx.ev("reflect.delta");
  e.set("text", std::string(text));
  e.set("n", n);
  return e;
}

std::function<void(const std::string&, std::int32_t)> answer_deltas(const Deliberator::Ctx& ctx) {
  return [&ctx](const std::string& piece, std::int32_t n) {
    // The piece is stored before it is sent, so the sink already sees it in the partial answer,
    // and it is kept even if the sink throws.
    ctx.state->partial_answer += piece;
    ctx.emit(reflect_delta_event(ctx, piece, n));
  };
}

}  // namespace kelvo::runtime
