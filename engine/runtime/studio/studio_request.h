// studio_request.h: one operation of the writing studio, as the application
// sent it.
//
// A `studio` request is decoded into one StudioRequest
// (`worker::studio_from`, engine/protocol/studio_decode.h) and run by the
// Deliberator. Every field has a default; texts are the request's bytes
// unchanged. Both lists are decoded whatever `op` says: combine reads
// `drafts`, every other operation `voices`.
//
// Plain values: copying, moving and destroying are member-wise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::runtime {

struct StudioRequest {
  // One writer of a compose, continue, critique, rewrite or react operation.
  struct Voice {
    std::string id;
    std::string name;
    std::string instruction;
  };

  // One version of a text that combine joins.
  struct Draft {
    std::string name;
    std::string text;
  };

  std::string run;
  std::string op;           // compose | continue | critique | combine | rewrite | react
  std::string brief;        // what to write (compose), what the meeting is (react)
  std::string document;     // the text worked on
  std::string before;       // text before the point of a continuation
  std::string after;        // text after that point
  std::string target;       // the passage to rewrite
  std::vector<Voice> voices;
  std::vector<Draft> drafts;
  std::string instruction;  // the requested direction or change
  std::string length = "paragraph";  // sentence | paragraph | section
  std::int32_t max_tokens = 0;       // 0: each operation's own cap
  std::int32_t max_edits = 3;        // most edits per critic (1..5)
  bool check = true;                 // critique: check the suggested edits
  std::string language = "en";
  std::uint64_t seed = 0;            // 0: none given
};

}  // namespace kelvo::runtime
