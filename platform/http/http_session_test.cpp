// The session against the loopback server, started for real: bodies and
// ranges, every scripted fault as the error the store branches on, the idle
// time-out, redirects, cancelling, and the buffer that bounds memory.
#include "platform/http/http_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <map>
#include <random>
#include <thread>

#include "platform/http/test_server.h"

namespace kelvo::http {
namespace {

// The main queue of these tests: what the session delivers waits here until
// the test's thread runs it.
class Queue {
 public:
  void post(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
  // Runs tasks until `done()` or `seconds` of real time have passed.
  bool runUntil(const std::function<bool()>& done, double seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_until(lock, end, [this] { return !tasks_.empty(); })) return done();
      std::function<void()> f = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      f();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

// One task's story as the delegate saw it.
struct Seen {
  int responses = 0;
  long status = 0;
  std::string url;
  std::string body;
  std::size_t largestChunk = 0;
  bool dataAfterEnd = false;
  bool done = false;
  std::optional<Error> error;
};

struct Harness {
  Queue queue;
  std::map<std::string, Seen> seen;  // by task description
  Disposition answer = allow;
  std::function<void(Task&)> onFirstData;
  std::unique_ptr<Session> session;

  explicit Harness(double timeout = 60, std::size_t maxBuffered = 8u << 20,
                   std::string protocols = "http") {
    Session::Config c;
    c.deliver = [this](std::function<void()> f) { queue.post(std::move(f)); };
    c.timeout = timeout;
    c.headers = {{"User-Agent", "Kelvo/9.9"}};
    c.protocols = protocols;
    c.maxBuffered = maxBuffered;
    session = std::make_unique<Session>(c);
    session->onResponse = [this](Task& t, const Response& r) {
      Seen& s = seen[t.description()];
      ++s.responses;
      s.status = r.status;
      s.url = r.url;
      return answer;
    };
    session->onData = [this](Task& t, std::span<const std::uint8_t> b) {
      Seen& s = seen[t.description()];
      if (s.done) s.dataAfterEnd = true;
      if (s.body.empty() && onFirstData) onFirstData(t);
      s.body.append(reinterpret_cast<const char*>(b.data()), b.size());
      s.largestChunk = std::max(s.largestChunk, b.size());
    };
    session->onComplete = [this](Task& t, const std::optional<Error>& e) {
      Seen& s = seen[t.description()];
      EXPECT_FALSE(s.done) << "a second completion";
      s.done = true;
      s.error = e;
    };
  }

  // Fetches and waits for the completion.
  Seen fetch(const std::string& url, Headers headers = {}, const std::string& name = "t") {
    TaskPtr t = session->start({url, std::move(headers)}, name);
    EXPECT_TRUE(queue.runUntil([&] { return seen[name].done; }));
    return seen[name];
  }
};

std::string randomBytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

TEST(HttpSession, WholeBodiesRangesAndRecordedHeaders) {
  TestServer server;
  const std::string body = randomBytes(300000);
  server.serveBytes("/f.bin", body);
  Harness h;

  const Seen whole = h.fetch(server.url("/f.bin"), {}, "whole");
  EXPECT_EQ(whole.status, 200);
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(whole.responses, 1);
  EXPECT_EQ(whole.body, body);

  const Seen tail = h.fetch(server.url("/f.bin"), {{"Range", "bytes=1234-"}}, "tail");
  EXPECT_EQ(tail.status, 206);
  EXPECT_FALSE(tail.error);
  EXPECT_EQ(tail.body, body.substr(1234));

  const Seen missing = h.fetch(server.url("/nothing"), {}, "missing");
  EXPECT_EQ(missing.status, 404);  // a status is no error
  EXPECT_FALSE(missing.error);

  const auto reqs = server.requests("/f.bin");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Kelvo/9.9");
  EXPECT_FALSE(reqs[0].has("Range"));
  EXPECT_EQ(reqs[1].header("Range"), "bytes=1234-");
  EXPECT_EQ(reqs[1].header("User-Agent"), "Kelvo/9.9");
}

TEST(HttpSession, FaultsEndWithTheirErrorCodes) {
  TestServer server;
  const std::string body = randomBytes(200000);
  server.serveBytes("/f", body);
  // A port nothing listens on: bound, never listening.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/f";

  struct Case {
    const char* name;
    std::vector<Fault> script;
    std::string url;      // "" is the served file
    int code;             // 0: no error
    std::size_t bytes;    // body bytes delivered
    bool patient = false;  // under a 30 s limit: the answer, not the limit, is the case
  };
  const Case cases[] = {
      {"dropped mid-body", {Fault::dropAfterBytes(1000)}, "", kConnectionLost, 1000},
      {"reset mid-body", {Fault::resetAfterBytes(1000)}, "", kConnectionLost, 1000},
      {"stalled before the headers", {Fault::stallAfterBytes(-1)}, "", kTimedOut, 0},
      {"stalled mid-body", {Fault::stallAfterBytes(5000)}, "", kTimedOut, 5000},
      // Six pieces 0.2 s apart run longer than the 0.5 s limit, yet bytes
      // keep moving: no time-out.
      {"dripping", {Fault::dripping(40000, 0.2)}, "", 0, body.size()},
      {"short body", {Fault::shortBodyOf(777)}, "", 0, 777},
      {"refused", {}, refused, kCannotConnect, 0},
      // The machine's resolver may take longer than 0.5 s on a loaded
      // machine, which would end the lookup as a time-out.
      {"unknown host", {}, "http://no-such-host.invalid/f", kCannotFindHost, 0, true},
  };
  Harness h(/*timeout=*/0.5), patient(/*timeout=*/30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("/f", c.script);
    const Seen s = (c.patient ? patient : h).fetch(c.url.empty() ? server.url("/f") : c.url, {}, c.name);
    EXPECT_EQ(s.error ? s.error->code : 0, c.code);
    if (s.error) {
      EXPECT_FALSE(s.error->description.empty());
    }
    EXPECT_EQ(s.body.size(), c.bytes);
    EXPECT_EQ(s.body, body.substr(0, c.bytes));
  }
  ::close(closed);
}

TEST(HttpSession, RedirectsKeepTheRangeAndStayWithinTheProtocols) {
  TestServer server;
  const std::string body = randomBytes(5000);
  server.serveBytes("/real", body);
  server.script("/hop", {Fault::redirectTo("/real"), Fault::redirectTo("/real", 307)});
  Harness h;
  for (const char* name : {"302", "307"}) {
    SCOPED_TRACE(name);
    const Seen s = h.fetch(server.url("/hop"), {{"Range", "bytes=100-"}}, name);
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.status, 206);
    EXPECT_EQ(s.url, server.url("/real"));
    EXPECT_EQ(s.responses, 1);  // the redirect itself is not an answer
    EXPECT_EQ(s.body, body.substr(100));
  }
  const auto reqs = server.requests("/real");
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.header("Range"), "bytes=100-");

  // A redirect to a protocol the session does not allow is not followed.
  server.script("/hop", {Fault::redirectTo("https://127.0.0.1:" + std::to_string(server.port()) + "/real")});
  const Seen s = h.fetch(server.url("/hop"), {}, "other protocol");
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, kUnsupportedURL);
  EXPECT_EQ(server.requests("/real").size(), 2u);
}

TEST(HttpSession, CancellingEndsWithCancelledAndNoMoreData) {
  TestServer server;
  server.serveBytes("/f", randomBytes(100000));
  Harness h;

  // Answering cancel to the response: no data, the completion says cancelled.
  h.answer = cancel;
  Seen s = h.fetch(server.url("/f"), {}, "refused answer");
  EXPECT_EQ(s.responses, 1);
  EXPECT_TRUE(s.body.empty());
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, kCancelled);

  // Cancelling once bytes arrive: nothing after, one cancelled completion.
  h.answer = allow;
  server.script("/f", {Fault::gatedPieces(1000)});
  server.release(1);
  h.onFirstData = [](Task& t) { t.cancel(); };
  TaskPtr t = h.session->start({server.url("/f"), {}}, "mid-body");
  ASSERT_TRUE(h.queue.runUntil([&] { return h.seen["mid-body"].done; }));
  server.release(100);
  h.queue.runUntil([] { return false; }, 0.3);  // anything late would show now
  s = h.seen["mid-body"];
  EXPECT_EQ(s.body.size(), 1000u);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, kCancelled);
  EXPECT_FALSE(s.dataAfterEnd);
  t->cancel();  // after the completion: nothing
}

TEST(HttpSession, ASlowMainQueueHoldsBackTheTransferNotMemory) {
  TestServer server;
  // 32 MiB, sparse but for a marked head and tail.
  char tmpl[] = "/tmp/kelvo-http-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const long long size = 32ll << 20;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
  ::close(fd);
  server.serveFile("/big", tmpl);

  const std::size_t limit = 1u << 20;
  Harness h(60, limit);
  std::size_t total = 0, chunks = 0;
  std::string head, tail;
  h.session->onData = [&](Task&, std::span<const std::uint8_t> b) {
    if (head.empty()) head.assign(reinterpret_cast<const char*>(b.data()), 4);
    if (b.size() >= 4) tail.assign(reinterpret_cast<const char*>(b.data()) + b.size() - 4, 4);
    total += b.size();
    ++chunks;
    h.seen["big"].largestChunk = std::max(h.seen["big"].largestChunk, b.size());
    std::this_thread::sleep_for(std::chrono::microseconds(500));  // a busy main queue
  };
  const Seen s = h.fetch(server.url("/big"), {}, "big");
  ::unlink(tmpl);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(total, static_cast<std::size_t>(size));
  EXPECT_EQ(head, "head");
  EXPECT_EQ(tail, "tail");
  // Never more than the limit plus one read of the transfer waits in memory.
  EXPECT_LE(h.seen["big"].largestChunk, limit + (512u << 10));
  EXPECT_GT(chunks, 10u);
}

TEST(HttpSession, ASessionGoneMidTransferCallsNothing) {
  TestServer server;
  server.serveBytes("/f", randomBytes(50000));
  server.script("/f", {Fault::gatedPieces(1000)});
  server.release(2);
  Harness h;
  TaskPtr t = h.session->start({server.url("/f"), {}}, "t");
  ASSERT_TRUE(h.queue.runUntil([&] { return !h.seen["t"].body.empty(); }));
  h.session.reset();  // callbacks already queued must now do nothing
  server.release(100);
  h.queue.runUntil([] { return false; }, 0.3);
  EXPECT_FALSE(h.seen["t"].done);
  t->cancel();  // a task outliving its session: harmless
}

TEST(HttpSession, HttpsWithATrustedAuthorityOnly) {
  char tmpl[] = "/tmp/kelvo-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const TestCertificates certs = makeTestCertificates(tmpl);
  TestServer server(certs.certificate, certs.key);
  server.serveBytes("/f", "over tls");
  ASSERT_EQ(server.url("/f").rfind("https://", 0), 0u);

  struct Case {
    const char* name;
    std::string ca;
    std::string url;
    int code;
  };
  TestServer plain;
  plain.serveBytes("/f", "plain");
  const Case cases[] = {
      {"trusted", certs.ca, server.url("/f"), 0},
      {"the system's authorities", "", server.url("/f"), kSecureConnectionFailed},
      {"plain http", certs.ca, plain.url("/f"), kUnsupportedURL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session::Config config;
    Queue queue;
    config.deliver = [&](std::function<void()> f) { queue.post(std::move(f)); };
    config.caFile = c.ca;
    Session session(config);
    std::optional<Error> error;
    bool done = false;
    std::string body;
    session.onData = [&](Task&, std::span<const std::uint8_t> b) { body.append(b.begin(), b.end()); };
    session.onComplete = [&](Task&, const std::optional<Error>& e) {
      error = e;
      done = true;
    };
    session.start({c.url, {}}, "t");
    ASSERT_TRUE(queue.runUntil([&] { return done; }));
    EXPECT_EQ(error ? error->code : 0, c.code) << (error ? error->description : "");
    if (!error) {
      EXPECT_EQ(body, "over tls");
    }
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace kelvo::http
