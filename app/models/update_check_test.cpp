// The update check against the loopback server over TLS (a throwaway
// authority made by the test): the feed and its answers, the catalogue it
// names (digest, size and content checks, https only), the automatic
// check's rules, and the version rule.
#include "app/models/update_check.h"

#include <functional>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/services/app_version.h"
#include "app/services/identifiers.h"
#include "app/services/json_text.h"
#include "app/services/services_testing.h"
#include "app/services/test_loop.h"
#include "platform/crypto/sha256.h"
#include "platform/http/test_server.h"

namespace kelvo::app {
namespace {

using testing::TempFolder;
using testing::readFile;

// Takes the bytes as they stand, so a body and the digest put in the feed for it agree whatever
// the body holds.
std::string digestOf(const std::string& s) {
  return crypto::sha256_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// The step through unsigned char matters: toupper is undefined for a negative char other than EOF.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Members are built in declaration order: certs needs the folder of tmp, and server needs certs.
// check is declared after server, settings and loop, so it is destroyed before the settings and
// loop it refers to.
struct FeedRig {
  FeedRig()
      : certs(http::makeTestCertificates(tmp.path)),
        server(certs.certificate, certs.key),
        settings(tmp.path + "/settings.json") {
    // The callbacks capture this, so a rig has to stay where it was built: no copy, no move.
    UpdateCheck::Setup s;
    s.feedURL = server.url("/kelvo/latest.json");
    s.cachedCatalog = tmp.path + "/catalog.json";
    s.reloadCatalog = [this] { ++reloads; };
    s.push = [this](json::Value e) { events.push_back(jsonString(e)); };
    s.log = [this](std::string l) { logs.push_back(std::move(l)); };
    // The server's certificate comes from an authority made for this rig, which the client has to
    // be told about before TLS can succeed.
    s.caFile = certs.ca;
    check.emplace(settings, loop, s);
  }
  void feed(const std::string& text) { server.serveBytes("/kelvo/latest.json", text); }
  // A manual check and its reply; waits until the catalogue's request (if
  // any) has ended too: until `settled` holds when given (a loaded machine
  // can take longer than the 0.3 s allowed otherwise).
  std::pair<std::optional<json::Value>, std::optional<AppError>> ask(bool manual = true,
                                                                      const std::function<bool()>& settled = {}) {
    // The outer optional tells "no answer yet" from an answer whose two halves are both absent.
    std::optional<std::pair<std::optional<json::Value>, std::optional<AppError>>> got;
    check->check(manual, false, [&](std::optional<json::Value> r, std::optional<AppError> e) {
      got.emplace(std::move(r), std::move(e));
    });
    // EXPECT and not ASSERT, because an ASSERT needs a function that returns void. A timeout falls
    // through to value_or below and gives the caller two absent halves.
    EXPECT_TRUE(loop.runUntil([&] { return got.has_value(); }, 20));
    if (settled) {
      EXPECT_TRUE(loop.runUntil(settled, 20));
    }
    // The condition cannot hold, so the loop runs for the full 0.3 s. A second reload, log line or
    // event that arrives late is then still counted by the caller.
    loop.runUntil([] { return false; }, 0.3);
    return got.value_or(std::make_pair(std::nullopt, std::nullopt));
  }

  TempFolder tmp;
  http::TestCertificates certs;
  http::TestServer server;
  Settings settings;
  TestLoop loop;
  // Optional because the callbacks and the server's address are ready only in the constructor's
  // body, where emplace builds it.
  std::optional<UpdateCheck> check;
  std::vector<std::string> events, logs;
  int reloads = 0;
};

// One model is enough for a catalogue to be installed; the next test shows that an empty "models"
// list is refused.
const std::string kCatalog = R"({"version": "9", "models": [{"id": "m"}]})";

TEST(UpdateCheck, AFeedOffersTheVersionAndInstallsItsCatalogue) {
  FeedRig rig;
  rig.server.serveBytes("/cat.json", kCatalog);
  // The digest is sent in upper case to show that its case does not matter.
  rig.feed(R"({"version": "v999.0.0-beta", "url": "https://example.org/get", "notes": "new",
      "catalog_url": ")" + rig.server.url("/cat.json") + R"(", "catalog_sha256": ")" +
           upper(digestOf(kCatalog)) + "\"}");
  // The reply does not wait for the catalogue, so the test waits for the reload before it looks at
  // the file and the events.
  auto [reply, error] = rig.ask(true, [&] { return rig.reloads > 0; });
  ASSERT_TRUE(reply);
  EXPECT_FALSE(error);
  // The version goes out as the feed wrote it: the "v" and "-beta" are dropped for the comparison
  // alone.
  EXPECT_EQ(jsonString(*reply), R"({"available":true,"up_to_date":false,"version":"v999.0.0-beta",)"
                                R"("current":")" + appVersion() +
                                    R"(","url":"https://example.org/get","notes":"new"})");
  EXPECT_EQ(rig.events, (std::vector<std::string>{
                            R"({"kind":"update","version":"v999.0.0-beta","url":"https://example.org/get","notes":"new"})",
                            R"({"kind":"models"})"}));
  EXPECT_EQ(readFile(rig.tmp.path + "/catalog.json"), kCatalog);
  EXPECT_EQ(rig.reloads, 1);
  // Seconds since 1970: 1.7e9 falls in late 2023, so a missing value, read as 0, fails here.
  EXPECT_GT(rig.settings["last_update_check"]->as_number(0), 1.7e9);
  const auto feedRequest = rig.server.requests("/kelvo/latest.json").at(0);
  EXPECT_EQ(feedRequest.header("User-Agent"), "Kelvo/" + appVersion());
  EXPECT_FALSE(rig.server.requests("/cat.json").at(0).has("User-Agent"));
}

TEST(UpdateCheck, CataloguesThatAreNotInstalled) {
  struct Case {
    const char* name;
    std::string body;
    std::string url;     // "" is the served one
    std::string digest;  // "" is the body's
    bool logged;
    bool requested;
  };
  // The padding alone is 2,097,152 bytes, the whole limit, so the JSON around it takes the body
  // over.
  const std::string big = R"({"models": [{"id": "m", "pad": ")" + std::string(2'097'152, 'x') + "\"}]}";
  // An empty digest stands for the right one, so apart from the first case the digest matches and
  // the refusal must come from the content, the size or the scheme.
  const Case cases[] = {
      {"digest differs", kCatalog, "", std::string(64, 'a'), true, true},
      {"no models", R"({"models": []})", "", "", true, true},
      {"not an object", "[1]", "", "", true, true},
      {"too long", big, "", "", false, true},
      {"plain http", kCatalog, "http://127.0.0.1:1/cat.json", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedRig rig;
    rig.server.serveBytes("/cat.json", c.body);
    rig.feed(R"({"catalog_url": ")" + (c.url.empty() ? rig.server.url("/cat.json") : c.url) +
             R"(", "catalog_sha256": ")" + (c.digest.empty() ? digestOf(c.body) : c.digest) +
             "\"}");
    // Waits for just the signs this case expects. For "plain http" that is nothing, and the 0.3 s
    // at the end of ask gives an unwanted request time to show up.
    auto [reply, error] = rig.ask(true, [&] {
      return (!c.logged || !rig.logs.empty()) && (!c.requested || !rig.server.requests("/cat.json").empty());
    });
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["up_to_date"].as_bool(false), true);
    EXPECT_EQ((*reply)["version"].as_string("?"), "");
    EXPECT_FALSE(std::filesystem::exists(rig.tmp.path + "/catalog.json"));
    EXPECT_EQ(rig.reloads, 0);
    // The body that is too long was requested but leaves no log line: it ends as a failed fetch,
    // not as a digest that differs.
    EXPECT_EQ(rig.logs.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(rig.logs[0], "update check: the catalogue named in latest.json did not match its "
                             "SHA-256; ignored");
    }
    EXPECT_EQ(rig.server.requests("/cat.json").size(), c.requested ? 1u : 0u);
  }
}

TEST(UpdateCheck, NoFeed) {
  struct Case {
    const char* name;
    std::vector<http::Fault> script;
    std::string body;
  };
  // The last body is 11 characters before the padding, 262,132 of padding and 2 after it: 262,145
  // bytes, one over the limit.
  const Case cases[] = {
      {"404", {http::Fault::withStatus(404)}, "{}"},
      {"503 with a JSON body", {http::Fault::withStatus(503)}, "{}"},
      {"not JSON", {}, "<html>"},
      {"one byte too long", {}, "{\"notes\": \"" + std::string(262'144 - 12, 'n') + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedRig rig;
    rig.feed(c.body);
    rig.server.script("/kelvo/latest.json", c.script);
    auto [reply, error] = rig.ask(true);
    EXPECT_FALSE(reply);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, "network");
    EXPECT_EQ(error->message, "Could not check for updates right now. Check your internet connection.");
    // Set again so that the automatic check meets the same fault as the manual one.
    rig.server.script("/kelvo/latest.json", c.script);
    // An automatic check hides the failure: the answer is "up to date" with no error, and the page
    // gets no event.
    auto [automatic, none] = rig.ask(false);
    ASSERT_TRUE(automatic);
    EXPECT_EQ(jsonString(*automatic), R"({"available":false,"up_to_date":true})");
    EXPECT_TRUE(rig.events.empty());
  }
}

TEST(UpdateCheck, TheAutomaticCheckAndTheSimulatedEngine) {
  FeedRig rig;
  rig.feed(R"({"version": "0.0.1"})");
  std::optional<json::Value> reply;
  // With the simulated engine the reply comes before check returns; the loop has not run when the
  // next line tests it.
  rig.check->check(true, /*mockEngine=*/true,
                   [&](std::optional<json::Value> r, std::optional<AppError>) { reply = r; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(jsonString(*reply), R"({"up_to_date":true,"version":")" + appVersion() + "\"}");
  rig.check->maybeCheck(true);
  rig.settings.update(*parseJSON(R"({"check_updates": false})"));
  rig.check->maybeCheck(false);
  rig.settings.update(*parseJSON(R"({"check_updates": true})"));
  // A last check that lies in the future counts as recent, so a clock that was set back does not
  // start a check.
  json::Value future = json::Value::object();
  future.set("last_update_check", now() + 100);
  rig.settings.update(future);
  rig.check->maybeCheck(false);
  rig.loop.runUntil([] { return false; }, 0.3);
  // Covers the three maybeCheck calls above together: simulated engine, setting off, checked too
  // recently. The setting is back on for the third, so the time alone holds it back.
  EXPECT_TRUE(rig.server.requests().empty());
  // A day is 86,400 s; one second more makes the check due.
  future.set("last_update_check", now() - 86'401);
  rig.settings.update(future);
  rig.check->maybeCheck(false);
  ASSERT_TRUE(rig.loop.runUntil([&] { return rig.server.requests().size() == 1; }, 20));
}

TEST(UpdateCheck, VersionRule) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"v1.4.0-beta.2", "1.3.9", true},   {"1.4", "1.4.0", false},
      {"1.4.0.7", "1.4.0", false},        {"2.x", "1.9.9", true},
      {"2.x", "2.0.0", false},            {" \tvv1.2.3+build ", "1.2.2", true},
      {"", "0.0.0", false},               {"1.10.0", "1.9.0", true},
      {"V1.2.0", "1.0.0", false},  // only a lower-case v is dropped: V1 reads as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Help::versionNewer(c.a, c.b), c.newer);
  }
}

}  // namespace
}  // namespace kelvo::app
