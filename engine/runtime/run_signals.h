// run_signals.h: how a run is cut short.
//
// Inside a run, expected failures travel as `RuntimeError` (a user-facing
// sentence plus a snake_case code); a stop request and an answer-now request
// travel as the empty types `StopRun` and `AnswerNowSignal`. Neither of the
// two is a std::exception, so handlers of engine failures (`catch (const
// std::exception&)`) never swallow them. The run entry and the follow-ups turn
// all three into the run's closing event; they never fail the pipe command.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace kelvo::runtime {

// The run was stopped (the Deliberator's stop flag).
struct StopRun {};

// The user asked for an answer now while the run was understanding or
// exploring.
struct AnswerNowSignal {};

// An expected failure of a run: "no_lines", "unknown_line", "too_long",
// "no_room" ...
struct RuntimeError : std::runtime_error {
  RuntimeError(std::string code_in, const std::string& message)
      : std::runtime_error(message), code(std::move(code_in)) {}
  std::string code;
};

}  // namespace kelvo::runtime
