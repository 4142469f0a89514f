// update_check.cpp: see update_check.h.
#include "app/models/update_check.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "app/services/app_version.h"
#include "app/services/identifiers.h"
#include "app/services/json_text.h"
#include "app/services/log.h"
#include "app/services/settings_file.h"
#include "platform/crypto/sha256.h"

namespace kelvo::app {

namespace {

// Fetches a small JSON feed, compares its version with the running one, reports the result, and
// then may replace the stored model catalogue with one the feed names. Both downloads go through
// fetch(), which registers a Request under its task; the session callbacks fill it and finally
// hand its body, or nothing, to the waiting function. The catalogue step starts only from a
// readable feed and stores a file only when its SHA-256 matches the feed's. Session callbacks are
// posted to the main loop, so the table of requests is used without a lock.
constexpr std::size_t kFeedLimit = 262'144;
constexpr std::size_t kCatalogLimit = 2'097'152;
constexpr const char* kMismatch =
    "update check: the catalogue named in latest.json did not match its SHA-256; ignored";

// Splits at any character of `separators` and drops empty pieces, so "1..2" gives "1" and "2".
std::vector<std::string> piecesOf(const std::string& text, const std::string& separators) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (separators.find(c) != std::string::npos) {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(piece);
  return out;
}

std::array<long long, 3> triple(std::string v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  while (!v.empty() && v.front() == 'v') v.erase(v.begin());
  // Only the text before the first "-" or "+" counts: "v1.10.0-beta" becomes {1, 10, 0}. Missing
  // numbers stay 0, so "1.2" equals "1.2.0".
  const std::vector<std::string> parts = piecesOf(v, "-+");
  const std::vector<std::string> numbers = piecesOf(parts.empty() ? "" : parts[0], ".");
  std::array<long long, 3> out{0, 0, 0};
  for (std::size_t i = 0; i < 3 && i < numbers.size(); ++i) {
    const std::string& n = numbers[i];
    // Eighteen digits always fit a long long, so stoll cannot throw for overflow. A longer or
    // non-numeric piece counts as 0.
    const bool digits = n.size() <= 18 && std::all_of(n.begin(), n.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        });
    out[i] = digits ? std::stoll(n) : 0;
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Arrays compare number by number from the left, so 1.10.0 is newer than 1.9.3, which a comparison
// as text would get wrong. Equal versions are not newer.
bool Help::versionNewer(const std::string& a, const std::string& b) { return triple(a) > triple(b); }

const std::string& Help::latestURL() {
  static const std::string url = "https://kelvo.app/kelvo/latest.json";
  return url;
}

const std::string& Help::homePage() {
  static const std::string url = "https://kelvo.app/";
  return url;
}

// One request in flight: its body so far and what to do at the end.
struct UpdateCheck::Request {
  std::string body;
  std::size_t limit = 0;
  bool ok = false;  // a 2xx answer
  bool tooLong = false;
  std::function<void(std::optional<std::string>)> done;
};

UpdateCheck::UpdateCheck(Settings& settings, MainLoop& loop, Setup setup)
    : settings_(settings), loop_(loop), setup_(std::move(setup)) {
  // The feed and the catalogue get separate sessions because timeout and headers belong to the
  // session: 10 against 20, and only the feed request is given the app version as its User-Agent.
  for (bool feed : {true, false}) {
    http::Session::Config c;
    c.deliver = [&loop](std::function<void()> f) { loop.post(std::move(f)); };
    c.timeout = feed ? 10 : 20;
    if (feed) c.headers = {{"User-Agent", "Kelvo/" + appVersion()}};
    c.caFile = setup_.caFile;
    auto session = std::make_unique<http::Session>(c);
    session->onResponse = [this](http::Task& t, const http::Response& r) {
      const auto found = requests_.find(&t);
      if (found == requests_.end()) return http::cancel;
      found->second->ok = r.status >= 200 && r.status < 300;
      // Cancelling on any other status keeps an error page from being collected as a body.
      return found->second->ok ? http::allow : http::cancel;
    };
    session->onData = [this](http::Task& t, std::span<const std::uint8_t> b) {
      const auto found = requests_.find(&t);
      if (found == requests_.end()) return;
      Request& r = *found->second;
      // Tested before appending, so the body never grows past its limit. A feed of exactly 262144
      // bytes is accepted, one byte more is not.
      if (r.body.size() + b.size() > r.limit) {
        r.tooLong = true;
        t.cancel();
        return;
      }
      r.body.append(b.begin(), b.end());
    };
    session->onComplete = [this](http::Task& t, const std::optional<http::Error>& e) {
      const auto found = requests_.find(&t);
      if (found == requests_.end()) return;
      const std::shared_ptr<Request> r = found->second;
      // Taken out of the table before `done` runs, because `done` may start the next fetch and so
      // add to the table. The shared pointer copied above keeps the request alive meanwhile.
      requests_.erase(found);
      // Whoever waits sees one kind of failure: transport error, bad status, oversized and empty
      // body all arrive as nullopt.
      if (e || !r->ok || r->tooLong || r->body.empty()) r->done(std::nullopt);
      else r->done(std::move(r->body));
    };
    (feed ? feedSession_ : catalogSession_) = std::move(session);
  }
}

UpdateCheck::~UpdateCheck() = default;

void UpdateCheck::logLine(const std::string& line) const {
  if (setup_.log) setup_.log(line);
  else log(line);
}

void UpdateCheck::fetch(const std::string& url, bool feed, std::size_t limit,
                        std::function<void(std::optional<std::string>)> done) {
  auto r = std::make_shared<Request>();
  r->limit = limit;
  r->done = std::move(done);
  http::TaskPtr task = (feed ? feedSession_ : catalogSession_)->start({url, {}}, url);
  // Registering after start() is in time, since the callbacks are posted to the loop and cannot
  // run before this function returns to it.
  requests_[task.get()] = r;
}

void UpdateCheck::maybeCheck(bool mockEngine) {
  if (mockEngine || !settings_.boolean("check_updates")) return;
  const std::optional<json::Value> last = settings_["last_update_check"];
  // A missing or non-numeric time counts as 0, so the first check is due at once.
  const double at = last && last->is_number() ? last->as_number(0) : 0;
  if (now() - at < 86'400) return;
  check(false, mockEngine, nullptr);
}

void UpdateCheck::check(bool manual, bool mockEngine, Reply reply) {
  if (mockEngine) {
    if (reply) {
      json::Value r = json::Value::object();
      r.set("up_to_date", true);
      r.set("version", appVersion());
      reply(r, std::nullopt);
    }
    return;
  }
  json::Value change = json::Value::object();
  change.set("last_update_check", now());
  // Stored before the request is sent, so a failed attempt also holds back the next automatic
  // check. A manual check moves the time as well.
  settings_.update(change);
  fetch(setup_.feedURL, true, kFeedLimit, [this, manual, reply](std::optional<std::string> body) {
    std::optional<json::Value> feed = body ? parseJSON(*body) : std::nullopt;
    if (!feed || !feed->is_object()) {
      // The automatic check passes no reply and so fails silently. With a reply, only a manual
      // check gets the error; otherwise the answer is "up to date", without a version.
      if (!reply) return;
      if (manual) {
        reply(std::nullopt, AppError("network", "Could not check for updates right now. Check your "
                                                "internet connection."));
      } else {
        json::Value r = json::Value::object();
        r.set("available", false);
        r.set("up_to_date", true);
        reply(r, std::nullopt);
      }
      return;
    }
    const std::string version = (*feed)["version"].as_string("");
    // A feed without a version text gives "", which reads as 0.0.0 and is never newer.
    const bool available = Help::versionNewer(version, appVersion());
    const std::string url = (*feed)["mac_url"].is_string() ? (*feed)["mac_url"].as_string()
                            : (*feed)["url"].is_string()   ? (*feed)["url"].as_string()
                                                           : Help::homePage();
    const std::string notes = (*feed)["notes"].as_string("");
    if (available && setup_.push) {
      json::Value event = json::Value::object();
      event.set("kind", "update");
      event.set("version", version);
      event.set("url", url);
      event.set("notes", notes);
      setup_.push(event);
    }
    if (reply) {
      json::Value r = json::Value::object();
      r.set("available", available);
      r.set("up_to_date", !available);
      r.set("version", version);
      r.set("current", appVersion());
      r.set("url", url);
      r.set("notes", notes);
      reply(r, std::nullopt);
    }
    // Runs whether or not a newer version exists, so the catalogue can change without an app
    // release.
    fetchCatalog(*feed);
  });
}

void UpdateCheck::fetchCatalog(const json::Value& feed) {
  if (!feed["catalog_url"].is_string() || !feed["catalog_sha256"].is_string()) return;
  const std::string address = feed["catalog_url"].as_string();
  if (address.rfind("https://", 0) != 0) return;  // https only, never plain http
  // The comparison with the computed digest is exact, so capitals in the feed's value are lowered
  // first.
  const std::string want = lower(feed["catalog_sha256"].as_string());
  fetch(address, false, kCatalogLimit, [this, want](std::optional<std::string> body) {
    if (!body) return;
    const std::string got =
        crypto::sha256_hex({reinterpret_cast<const std::uint8_t*>(body->data()), body->size()});
    // The raw bytes are hashed first and parsed only on a match. A catalogue without models is
    // turned away too, so it cannot replace a stored one that has some.
    const std::optional<json::Value> catalog = got == want ? parseJSON(*body) : std::nullopt;
    if (!catalog || !catalog->is_object() || !(*catalog)["models"].is_array() ||
        (*catalog)["models"].size() == 0) {
      logLine(kMismatch);
      return;
    }
    // The file must be in place before the reload hook runs and the page is told. If it cannot be
    // written, neither happens.
    if (setup_.cachedCatalog.empty() || !replaceFile(setup_.cachedCatalog, *body)) return;
    if (setup_.reloadCatalog) setup_.reloadCatalog();
    if (setup_.push) {
      json::Value event = json::Value::object();
      event.set("kind", "models");
      setup_.push(event);
    }
  });
}

}  // namespace kelvo::app
