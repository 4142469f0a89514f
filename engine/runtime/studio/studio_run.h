// studio_run.h: the record of one writing-studio operation and the pieces of
// its event stream that every operation shares.
//
// `Deliberator::studio` (studio_run.cpp) makes one StudioRun per call, fills
// its shared prompt and branches, hands it to the operation
// (`studio_write`, `studio_critique`, `studio_combine`) and turns it into the
// closing event. Nothing of it outlives the call.
//
// Event stream of one call (every event also has `type`, `run`, `t`):
//
//   [warning fewer_branches] studio.start
//     ( studio.delta* studio.branch*                          write, combine
//     | studio.delta* studio.suggestion* studio.branch* [studio.checked]  critique
//     | studio.note* ... )                                    combine's notes first
//   then exactly one of studio.result, stopped, error.
//
// A request failure (unknown operation, too long, no room) ends the call with
// its `error` before `studio.start`.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/protocol/json/json.h"
#include "engine/runtime/decode_loop.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/options.h"
#include "engine/runtime/studio/studio_request.h"

namespace kelvo::runtime {

// A failure of a studio operation that ends it with an `error` event {message,
// code, stage "studio"}: "bad_request", "too_long", "no_room", "runtime".
// Raised by the frame and the operations, always caught by
// `Deliberator::studio`.
struct StudioError : std::runtime_error {
  StudioError(std::string code_in, const std::string& message)
      : std::runtime_error(message), code(std::move(code_in)) {}
  std::string code;
};

struct Deliberator::StudioRun {
  // One stream of the operation: a voice, a critic, or combine's synthesis.
  struct Branch {
    std::int32_t id = 0;           // 1, 2, 3 ... in voice order; combine's one branch is 0
    StudioRequest::Voice voice;    // combine: {"combined", "Combined", ""}
    std::int32_t seq = -1;         // fork of `shared`; -1 when none or released
    Gen gen;                       // the branch's stream
    std::string text;              // the finished text
    std::int32_t turn_tokens = 0;  // tokens of the branch's own turn
    std::string status = "ok";     // "ok" or "failed"
    std::string error;             // why it failed
    std::int32_t edits = 0;        // critique: accepted edits of this critic
    bool cut = false;              // the text was cut by the token limit
  };

  // One proposed edit of the critique.
  struct Suggestion {
    std::string id;      // "s1", "s2" ... in acceptance order
    std::string critic;  // the critic's voice id
    std::string name;    // and name
    std::string find;    // the exact passage, found in the document
    std::string replace; // empty: delete it
    std::string why;
    std::int32_t branch = 0;      // the critic's branch id
    std::int32_t occurrence = 0;  // which occurrence of `find` (0 first; overlaps count)
    double p = -1;                // P(Yes) of its check; negative while unchecked
  };

  // Combine's note on one draft.
  struct Note {
    std::int32_t id = 0;  // the draft's position, from 1
    std::string name;
    std::string text;     // one line
  };

  StudioRequest request;          // the studio's own copy
  std::int32_t shared = -1;       // the prefilled shared prompt; -1 when none
  std::int32_t shared_tokens = 0;
  std::vector<Branch> branches;
  std::vector<Suggestion> suggestions;
  std::vector<Note> notes;
  std::int32_t note_forks = 0;    // combine: forks of `shared` that wrote a note
  std::int32_t dropped_same = 0;  // critique: edits that change nothing
  std::int32_t dropped_duplicate = 0;
  std::int32_t dropped_short = 0; // too short, or not found in the document
  std::int32_t checks = 0;        // critique: Yes/No probes read
  std::int32_t written_tokens = 0;  // tokens of every stream of the operation
  std::int32_t branch_tokens = 0;   // tokens of the branches' own turns
  double read_s = 0;   // prefill of the shared prompt
  double write_s = 0;  // the writing pass
  double check_s = 0;  // critique's checks or combine's note pass
};

// The sampling of the studio's writing streams: the Deliberator's answer
// sampling with min_p 0.
Sampling studio_sampling(const Options& options);

// The "studio.branch" report of a finished branch: {id, status, tokens, then
// `edits` for a critic or `text` and `cut` (only when true) otherwise, then
// `error` when not empty}.
json::Value studio_branch_event(const Deliberator::Ctx& ctx, const Deliberator::StudioRun::Branch& b,
                                bool critic);

// Ends a writing branch whose stream is done: `text` trimmed (and, when
// `tidy_cut`, cut back to its last sentence or line end after running out),
// `cut`, the failure when nothing was written, the tokens added to
// `written_tokens`; then its "studio.branch" and the release of its sequence.
void studio_finish_branch(const Deliberator::Ctx& ctx, Engine& engine,
                          Deliberator::StudioRun& run, Deliberator::StudioRun::Branch& b,
                          bool tidy_cut);

// The delta callback of a branch stream: a "studio.delta" {id, text, n} per
// new piece of text.
std::function<void(const std::string&, std::int32_t)> studio_delta(const Deliberator::Ctx& ctx,
                                                                    std::int32_t id);

// The stop rules of continuations (writing and combine), for `Gen::stop`:
// sentence: once the trimmed text holds 40 bytes or more, stop at the first
// clean sentence end; paragraph: once 2 bytes follow the leading white space,
// cut before the first blank line and stop. Null for any other length.
std::function<bool(Deliberator::Gen&)> studio_length_stop(const std::string& length);

// Token limit of a new text for a passage of `target_tokens` tokens:
// 160 when twice that is below 32, else min(2 t, 2272) + 128.
std::int32_t studio_passage_limit(std::int32_t target_tokens);
// Token limit of a continuation of `length`: 60, 220 or 600.
std::int32_t studio_length_limit(const std::string& length);

// The shared prompt of the request's operation; throws StudioError
// "bad_request" for an unknown operation or a combine of fewer than two
// drafts.
std::string studio_shared_prompt(const StudioRequest& request);

// The seed of a studio run: the request's, else the FNV-1a 64 hash of `run`,
// "\n", `op`, "\n" and the request text (1 for a hash of 0 or 1).
std::uint64_t studio_seed(const StudioRequest& request);
// The request text that chooses the bans and seeds the run: brief, document,
// the passage with its context, the instruction and every draft.
std::string studio_text(const StudioRequest& request);

}  // namespace kelvo::runtime
