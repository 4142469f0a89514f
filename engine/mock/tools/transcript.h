// transcript.h: the run command's event sink, as a person or a script reads it.
//
//   Printer printer(json_lines);
//   delib.deliberate(request, [&](const json::Value& ev) { printer(ev); });
//   return printer.failed ? 1 : 0;
//
// Transcript mode prints one line per event that matters, stamped with the
// event's `t`:
//
//   [  0.01s] question (balanced, budget 40s, up to 4 lines, coupled): what is life
//   [  0.30s] 3 perspectives (model):
//              1. biology-view — life is what metabolises
//   [  2.10s] line 1 (biology-view) round 1: ok, 80 tokens, entropy 0.412 | Cells ...
//
// and streams the answer (`reflect.delta`) as it is written, unless it is
// written in parts, in which case the whole text comes with `reflect.done`.
// Indented lines begin with eleven spaces. `open_line` records that streamed
// answer text ends without a line feed; the next stamp closes it first.
//
// JSON-lines mode writes every event unchanged as one line of compact JSON and
// never sets `failed`.
//
// Members are read leniently: a text that is absent or not a string reads as
// "", a number as 0 (integers cut toward zero), a bool as true only when it
// is true. Standard output is flushed after every event except the deltas of
// an answer written in parts. Thread-compatible: the deliberation calls its
// sink from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "engine/protocol/json/json.h"

namespace kelvo {

class Printer {
 public:
  // `out` is standard output in the run command; tests pass their own stream.
  explicit Printer(bool json_lines, std::FILE* out = stdout) : json_lines(json_lines), out_(out) {}

  void operator()(const json::Value& event);

  // One line of text for a summary: line feeds become spaces; a text longer
  // than `limit` bytes keeps its first `limit` bytes (possibly cutting a
  // character) followed by "…".
  static std::string excerpt(const std::string& text, std::size_t limit);

  bool json_lines;                              // raw JSON lines instead of the transcript
  std::map<std::string, std::string> texts;     // line id (decimal) -> deltas since its branch.done
  std::map<std::int32_t, std::string> strategies;  // line id -> strategy announced by `fork`
  bool open_line = false;  // streamed answer text is printed and its line not yet closed
  bool in_parts = false;   // the answer is written in parts: its deltas are not streamed
  bool failed = false;     // an `error` event was printed

 private:
  void stamp(const json::Value& event);
  void print_score(const json::Value& ev);
  void print_result(const json::Value& ev);

  std::FILE* out_;
};

}  // namespace kelvo
