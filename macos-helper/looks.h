// looks.h: the helper's latest look, kept so that acts can name its elements.
//
// One store per process (`looks()`, made on first use). A successful look
// replaces the latest look under the store's lock; the act side copies it
// under the lock and works on the copy. Nothing removes it: a look stops
// being usable when it is replaced or when it is older than `lookLifetime`.
// A failed look never touches the store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "macos-helper/HelperKit/act_rules.h"
#include "macos-helper/HelperKit/geometry.h"
#include "platform/atspi/accessibility.h"

namespace kelvo::helper {

// One element a look listed: a counted reference to its accessible object,
// held while the look is kept, and the region through which it could be
// seen when the look was taken (screen points).
struct KeptElement {
  platform::atspi::Element element;
  Rect clip;
};

struct Look {
  std::string token;          // as the look reply gave it
  std::int32_t pid = 0;       // the looked-at window's process
  std::uint32_t windowId = 0; // the looked-at window
  Rect windowFrame;           // the window's frame from the window list (not the marked area)
  ActClock::time_point at;    // when the look was stored
  std::map<std::string, KeptElement> refs;  // element record id ("ax-1" ...) to its element

  LookStamp stamp() const { return LookStamp{token, pid, windowId, at}; }
};

class Looks {
 public:
  using Clock = std::function<ActClock::time_point()>;

  void replace(Look look);
  std::optional<Look> latest() const;

  // The present time of looks, acts and signature walks: ActClock's, unless
  // `set_clock` gave another (a test ages a look, or holds time still, with it).
  ActClock::time_point now() const;
  void set_clock(Clock clock);  // empty: ActClock's again

 private:
  mutable std::mutex lock_;
  std::optional<Look> latest_;  // guarded by lock_
  Clock clock_;                 // guarded by lock_; empty: ActClock::now
};

Looks& looks();

}  // namespace kelvo::helper
