// draft_report.cpp: the JSON form of a draft prefill's report.
#include "engine/runtime/draft_report.h"

namespace kelvo::runtime {

json::Value DraftReport::to_json() const {
  json::Value j = json::Value::object();
  j.set("cached_tokens", cached_tokens);
  j.set("reused", reused);
  j.set("read", read);
  j.set("drafted", drafted);
  j.set("extended", extended);
  j.set("cancelled", cancelled);
  j.set("skipped", skipped);
  return j;
}

}  // namespace kelvo::runtime
