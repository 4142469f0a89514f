// page_host.h: the main window's host of the page, as the coordinator sees
// it: where batches of page events go, and the panels page commands show.
//
//   std::shared_ptr<PageHost> host = ...;   // the window (or a test's page)
//   core.ui = host;                         // held weakly by the coordinator
//
// The host holds batches that arrive before its page has announced itself
// (`ui.ready`) and delivers them, in order, right after; it answers the
// bridge's own commands (`ui.ready`, `window.drag`, `window.zoom`) itself and
// hands every other command to Coordinator::handle.
//
// Main loop only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/protocol/json/json.h"

namespace kelvo::app {

namespace AttachedFiles {
class OpenPanel;
}
namespace Export {
class SavePanel;
}

class PageHost {
 public:
  virtual ~PageHost() = default;

  // One batch of page events, in order (never empty).
  virtual void send(std::vector<json::Value> batch) = 0;
  // The page reported that it saved its work (`ui.flushed`): runs what
  // waited for the save.
  virtual void saved() = 0;
  // The system's open and save panels; nullptr when the host has none.
  virtual AttachedFiles::OpenPanel* openPanel() = 0;
  virtual Export::SavePanel* savePanel() = 0;

  // Desktop actions of the page commands; a host without a window (a
  // test's page) has nothing to do for them.
  // `app.attention`: asks once for the user's attention (the urgency
  // hint) unless the window is the active one.
  virtual void attention() {}
  // `view.text_size`: the page zoom, already clamped to 0.5 .. 2.0.
  virtual void setZoom(double /*scale*/) {}
  // `clipboard.write(_html)`: replaces the clipboard's contents with the
  // plain text, and with the HTML too when there is one.
  virtual void writeClipboard(const std::string& /*plain*/,
                              const std::optional<std::string>& /*html*/) {}
};

}  // namespace kelvo::app
