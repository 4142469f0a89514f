// protocol.h: the helper protocol's envelope and its error value.
//
// Requests and replies are JSON objects, one per line (compact JSON, then a
// line break). A request carries an integer `id` and an `op` string; its other
// fields belong to the operation. The reply repeats the `id`:
//
//   request                         {"id":4,"op":"speech_load","dir":"/p"}
//   success: handler result + id/ok {"seconds":2.5,"id":4,"ok":true}
//   HelperError: extra + four keys  {"path":"/p","id":4,"ok":false,"code":"missing","error":"..."}
//   any other failure               {"id":4,"ok":false,"code":"failed","error":"<what()>"}
//
// The envelope keys replace every same-named key of the handler's result or
// of the error's `extra`. Key order means nothing on either side; replies may
// come out of request order. A line without a usable `id` gets no reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/protocol/json/json.h"
#include "macos-helper/HelperKit/helper_error.h"

namespace kelvo::helper {

// The exact integer value of a JSON number when it fits a signed 64-bit
// integer: an integer literal, or a finite double without a fraction (7.0,
// 1e2, -0 gives 0) strictly between -2^63 and 2^63. Anything else, a number
// too large for 64 bits included, is none.
std::optional<std::int64_t> exact_integer(const json::Value& v);

// The request's `id`, or none when the line must be dropped without a reply:
// not an object, an empty object, or `id` missing or not an exact integer.
std::optional<std::int64_t> request_id(const json::Value& request);

// Reply objects. `result` and `extra` are copied without their members named
// like an envelope key, then the envelope keys are added.
json::Value success_reply(std::int64_t id, const json::Value& result);
json::Value error_reply(std::int64_t id, const HelperError& error);
json::Value failure_reply(std::int64_t id, const std::string& description);

}  // namespace kelvo::helper
