// studio_decode.h: `studio` requests into runtime::StudioRequest.
//
//   runtime::StudioRequest s = worker::studio_from(request);
//   s.length;   // "paragraph" when absent, null, or not a string
//
// The reading rules are those of request_decode.h: never fails, checks
// nothing, a key of the wrong kind reads as its field's default. `voices` and
// `drafts` are both decoded whatever the `op`, one entry per array element
// (an element that is not an object gives an empty entry), with no cap:
// validation (validation.h) holds them to their counts first.
#pragma once

#include "engine/protocol/json/json.h"
#include "engine/runtime/studio/studio_request.h"

namespace kelvo::worker {

// The record of a studio request; any JSON value is accepted.
runtime::StudioRequest studio_from(const json::Value& request);

}  // namespace kelvo::worker
