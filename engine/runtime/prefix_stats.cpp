// prefix_stats.cpp: the JSON form of the prefix-reuse counters.
#include "engine/runtime/prefix_stats.h"

namespace kelvo::runtime {

// Copies the fields one by one without locking, so call it on a copy or under the Deliberator's
// mutex; a new counter needs its own line here.
json::Value PrefixStats::to_json() const {
  json::Value out = json::Value::object();
  out.set("runs", runs);
  out.set("hits", hits);
  out.set("reused", reused);
  out.set("read", read);
  out.set("yielded", yielded);
  // Unlike the running totals around it, this is a current level and can fall back to 0, as can
  // `draft`.
  out.set("retained", retained);
  out.set("drafts", drafts);
  out.set("draft_read", draft_read);
  out.set("drafted", drafted);
  out.set("draft_wasted", draft_wasted);
  out.set("draft", draft);
  out.set("extended", extended);
  return out;
}

}  // namespace kelvo::runtime
