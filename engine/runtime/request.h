// request.h: the question a deliberation runs on, as the application sent it.
//
// A `deliberate` or `prefill_draft` request is decoded into one Request
// (`worker::request_from`, engine/protocol/request_decode.h) and handed whole to
// the Deliberator. Every field has a default, so a decoded record is always
// complete; the defaults below are the ones the application relies on when it
// leaves a key out. Texts are the request's bytes unchanged (no trimming, no
// case change, no check against a word list): the pipe validates words before
// decoding, the `run` and `verify` tools decode requests nobody validated.
//
// Plain values: copying, moving and destroying are member-wise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/seed.h"

namespace kelvo::runtime {

struct Request {
  // One remembered fact of the advisor.
  struct Fact {
    std::string id;
    std::string text;
  };

  // The persona the user talks to: its brief, its remembered facts and the
  // approaches it always starts from. All parts empty: no advisor.
  struct Advisor {
    std::string id;
    std::string name;
    std::string brief;
    std::vector<Fact> memory;
    std::vector<Seed> seeds;  // id 0, origin "model" as decoded
  };

  // A way of answering a kind of question. Default-constructed: the empty
  // playbook (no playbook chosen).
  struct Playbook {
    std::string id;
    std::string name;
    std::string answer_shape;
    std::vector<Seed> seeds;        // id 0, origin "model" as decoded
    std::string summary;
    bool suggested = false;         // the advisor suggests it for automatic choice
    std::vector<std::string> cues;  // ASCII lower case, none empty, at most kMaxCues
    double learned_weight = 1.0;    // 0.5..2 in a validated request

    static constexpr std::size_t kMaxCues = 32;
  };

  std::string run = "run";
  std::vector<grammar::HistoryTurn> history;
  std::string context_record;
  std::string message;
  std::string effort = "auto";         // auto | quick | balanced | deep
  std::int32_t max_lines = 4;          // 2..8 validated; the run holds it to 2..8
  bool exchange = true;
  std::string answer_from = "best";
  std::string language = "en";
  Advisor advisor;
  Playbook playbook;
  std::vector<Playbook> playbooks;     // candidates for the automatic choice
  bool learn = false;
  bool learn_after = false;
  std::string decider = "checks";      // checks | compare | both
  bool baseline = false;
  std::uint64_t seed = 0;              // 0: none given, the run derives its own
  bool retain_prefix = true;
  std::string fanout = "off";          // off | auto | on
  std::string clarify = "off";         // off | auto
  bool conclude = true;
  std::int32_t conclude_tokens = 32;   // 1..256 validated
  bool unknown_allowed = false;
  std::string result_marker = "Final answer:";
};

}  // namespace kelvo::runtime
