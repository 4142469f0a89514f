// draft_report.h: what one draft prefill did.
//
// `Deliberator::prefill_draft` returns it; the pipe server writes its members
// into the `prefill` event. JSON form (to_json), keys in field order:
//
//   cached_tokens  integer  tokens the draft holds after the prefill (the
//                           retained prefix's when there is no draft; 0 when
//                           neither)
//   reused         integer  tokens already held when the prefill started
//   read           integer  tokens fed by this prefill
//   drafted        integer  tokens the draft holds beyond its base
//   extended       integer  of `read`, those that extended the retained prefix
//   cancelled      bool     feeding stopped early (cancel test or interrupt)
//   skipped        text     why nothing was prefilled ("off", "split",
//                           "too_long", "no_sequence", "no_drafter"); empty
//                           otherwise
#pragma once

#include <cstdint>
#include <string>

#include "engine/protocol/json/json.h"

namespace kelvo::runtime {

struct DraftReport {
  std::int32_t cached_tokens = 0;
  std::int32_t reused = 0;
  std::int32_t read = 0;
  std::int32_t drafted = 0;
  std::int32_t extended = 0;
  bool cancelled = false;
  std::string skipped;

  json::Value to_json() const;
};

}  // namespace kelvo::runtime
