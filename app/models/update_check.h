// update_check.h: the update feed: a newer application version for the page,
// and a newer model catalogue, checked against the feed's digest, stored as
// the fetched copy and reloaded.
//
//   UpdateCheck::Setup s;
//   s.cachedCatalog = store.cachedCatalogPath();
//   s.reloadCatalog = [&] { store.reloadCatalog(); };
//   s.push = [&](json::Value event) { coordinator.push(event); };
//   UpdateCheck updates(settings, loop, s);
//   updates.maybeCheck(mockEngine);                 // at start-up
//   updates.check(true, false, reply);              // app.check_update
//
// Feed (at most 262,144 bytes, every key optional): {"version", "mac_url",
// "url", "notes", "catalog_url" (https only), "catalog_sha256" (any case)};
// the catalogue it names is at most 2,097,152 bytes. Any answer but a 2xx
// status, a transport error or a body that is not a JSON object counts as
// no feed.
//
// Main loop only; the requests run on the check's own session.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/services/app_error.h"
#include "app/services/main_loop.h"
#include "app/services/settings.h"
#include "engine/protocol/json/json.h"
#include "platform/http/http_session.h"

namespace kelvo::app {

namespace Help {
// True when application version `a` is newer than `b`: spaces and tabs
// trimmed, leading "v"s dropped, the part before the first "-" or "+", its
// first three dotted numbers (0 for a missing or unreadable one) compared.
bool versionNewer(const std::string& a, const std::string& b);
// The feed's address: https on the maker's site, path "/kelvo/latest.json".
const std::string& latestURL();
// The maker's home page: the download page when the feed names none.
const std::string& homePage();
}  // namespace Help

class UpdateCheck {
 public:
  struct Setup {
    std::string feedURL = Help::latestURL();
    std::string cachedCatalog;            // where the fetched catalogue goes
    std::function<void()> reloadCatalog;  // the store's
    std::function<void(json::Value)> push;  // page events
    std::function<void(std::string)> log;   // empty: the application log
    std::string caFile;                   // tests: their authority
  };
  using Reply = std::function<void(std::optional<json::Value>, std::optional<AppError>)>;

  UpdateCheck(Settings& settings, MainLoop& loop, Setup setup);
  ~UpdateCheck();

  // The automatic check: not with the simulated engine, not when the
  // setting `check_updates` is off, not within a day of `last_update_check`.
  void maybeCheck(bool mockEngine);
  // One check; `reply` (may be empty) gets the page's answer.
  void check(bool manual, bool mockEngine, Reply reply);

 private:
  // GET of `url` with a byte limit; `done` gets the body, or absent.
  void fetch(const std::string& url, bool userAgent, std::size_t limit,
             std::function<void(std::optional<std::string>)> done);
  void fetchCatalog(const json::Value& feed);
  void logLine(const std::string& line) const;

  struct Request;
  Settings& settings_;
  MainLoop& loop_;
  Setup setup_;
  std::unique_ptr<http::Session> feedSession_;     // 10 s, our User-Agent
  std::unique_ptr<http::Session> catalogSession_;  // 20 s, no User-Agent
  std::map<const http::Task*, std::shared_ptr<Request>> requests_;
  std::shared_ptr<UpdateCheck*> alive_ = std::make_shared<UpdateCheck*>(this);
};

}  // namespace kelvo::app
