// validation.h: the field rules of every command the main thread runs.
//
//   std::string why = worker::check_request("deliberate", request, mock);
//   if (!why.empty()) ...   // reply "bad_request" with `why` as the message
//
// Each command has a table of rules, checked top to bottom; the first broken
// rule's message is the answer and nothing after it is examined. Messages name
// the key in backquotes (with its path, as in "`advisor.seeds`" or
// "`playbooks[].cues`") and say what it must be. Commands without a table
// (`hello`, `unload`, `forget`, unknown names) pass unchecked; the reader
// thread's own commands (`ping`, `stop`, ...) never come here.
//
// Reading rules, shared by every table:
//  - A key is present when its last member is not null; null is absent.
//  - Kinds are never converted: 1 is not a bool, "8" is not a number.
//  - An integer is a finite number without a fractional part (8.0 is one);
//    its value is the exact 64-bit integer when the number has one, else the
//    truncated double; beyond the 64-bit range it is outside every range.
//  - Characters are UTF-8 code points: bytes outside 0x80..0xBF.
//  - A text is blank when absent, not a string, or only ASCII white space.
//  - The counts and lengths in the tables are the only limits; `history`,
//    `message`, `document` and the other texts may be of any length.
//
// After a request passes, decoding it (request_decode.h, studio_decode.h)
// sees only the kinds, ranges and counts the rules allow.
#pragma once

#include <string>
#include <string_view>

#include "engine/protocol/json/json.h"

namespace kelvo::worker {

// Empty when `request` may proceed as command `cmd` (compared exactly), else
// the message of the first rule it breaks. `mock` is the engine's --mock flag:
// with it `load` and `plan` need no model folder. Reads one file-system status
// (`model_dir`) and nothing shared; never throws except on allocation.
std::string check_request(std::string_view cmd, const json::Value& request, bool mock);

// True when `object` has a member `key` whose last occurrence is not null.
bool present(const json::Value& object, std::string_view key);

// True when `path` is not empty and names a directory (links followed); any
// failing status query reads as false.
bool is_directory(const std::string& path);

}  // namespace kelvo::worker
