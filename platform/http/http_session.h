// http_session.h: the stand-in for the platform's URL session: data tasks over
// libcurl whose response, data and completion reach a delegate on the
// caller's main queue.
//
//   http::Session::Config c;
//   c.deliver = [&loop](std::function<void()> f) { loop.post(std::move(f)); };
//   c.headers = {{"User-Agent", "Kelvo/0.3.1"}};
//   http::Session session(c);
//   session.onResponse = [](http::Task& t, const http::Response& r) { return http::allow; };
//   session.onData = [](http::Task& t, std::span<const std::uint8_t> bytes) { ... };
//   session.onComplete = [](http::Task& t, const std::optional<http::Error>& e) { ... };
//   http::TaskPtr t = session.start({url, {{"Range", "bytes=1234-"}}}, "qwen3.5-4b-4bit");
//   t->cancel();                                   // completion follows with kCancelled
//
// Order per task, every call on the main queue (through `deliver`): one
// response, then data in arrival order, then exactly one completion. A task
// cancelled (by `cancel` or by answering `cancel` to its response) gets no
// data after that, and completes with the error kCancelled. A task whose
// transfer ends before any body byte gets its response at completion time,
// right before the completion.
//
// Errors carry the URL error codes of the platform (below): a stalled
// transfer ends kTimedOut, an unknown host kCannotFindHost, a refused
// connection kCannotConnect, a connection closed or reset before the body
// is whole kConnectionLost. An HTTP status is no error: any status reaches
// onResponse.
//
// The time-out is an idle limit, never a whole-transfer limit: a transfer
// ends kTimedOut when no byte moves for `timeout` seconds (connecting
// included), however long it has run; the check runs about once a second
// while nothing moves, so the end comes up to a second after the limit. A
// transfer held back for the main queue (its response not yet answered, its
// buffer full) is never idle. Redirects are followed (at most 16),
// keeping every request header (the Range header included), and only to
// the protocols of `protocols` ("https" in the application).
//
// Memory: received bytes wait for the main queue in one buffer per task;
// when it holds `maxBuffered` bytes the transfer pauses until the main
// queue has taken them, so a file of any size streams through in bounded
// memory, however slow the main queue is.
//
// Threads: one worker thread runs every transfer. `start`, `cancel` and the
// destructor are called on the main queue. The destructor cancels every
// task; callbacks already handed to `deliver` then do nothing, so `deliver`
// may run them after the session is gone (the main queue must outlive
// them, not the session).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::http {

// URL error codes (the platform's URL error domain).
inline constexpr int kUnknown = -1;
inline constexpr int kCancelled = -999;
inline constexpr int kBadURL = -1000;
inline constexpr int kTimedOut = -1001;
inline constexpr int kUnsupportedURL = -1002;
inline constexpr int kCannotFindHost = -1003;
inline constexpr int kCannotConnect = -1004;
inline constexpr int kConnectionLost = -1005;
inline constexpr int kTooManyRedirects = -1007;
inline constexpr int kBadServerResponse = -1011;
inline constexpr int kSecureConnectionFailed = -1200;

struct Error {
  int code = kUnknown;
  std::string description;  // a sentence for the user
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string url;
  Headers headers;  // sent as given, after the session's own
};

struct Response {
  long status = 0;
  std::string url;  // the address that answered (after redirects)
  Headers headers;  // of that last answer, names as sent
  // The header's value for `name` (case-insensitive), or "".
  std::string header(const std::string& name) const;
};

enum Disposition { allow, cancel };

class Session;

// One request. Made by Session::start; its callbacks get it by reference.
class Task {
 public:
  // The text given at start (the job key of the model store).
  const std::string& description() const { return description_; }
  // Stops the transfer; the completion follows with kCancelled (none when
  // the task has completed already). Main queue only.
  void cancel();
  bool cancelled() const { return cancelled_; }

  struct Transfer;  // the session's, shared with its worker

 private:
  friend class Session;
  std::string description_;
  bool cancelled_ = false;
  bool completed_ = false;
  bool responded_ = false;
  std::shared_ptr<Transfer> transfer_;
  std::weak_ptr<Session*> session_;
};

using TaskPtr = std::shared_ptr<Task>;

class Session {
 public:
  struct Config {
    // Runs a callback on the main queue; required.
    std::function<void(std::function<void()>)> deliver;
    double timeout = 60;            // seconds without a byte moving
    Headers headers;                // sent with every request
    std::string protocols = "https";  // allowed, redirects included ("http,https")
    std::size_t maxBuffered = 8u << 20;
    std::string caFile;             // trusted authorities ("": the system's)
  };

  explicit Session(Config config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The delegate; set before the first start.
  std::function<Disposition(Task&, const Response&)> onResponse;
  std::function<void(Task&, std::span<const std::uint8_t>)> onData;
  std::function<void(Task&, const std::optional<Error>&)> onComplete;

  // Starts a GET of `request`; returns at once.
  TaskPtr start(Request request, std::string description);

  struct Shared;  // the state the worker shares

 private:
  friend class Task;
  friend struct Shared;
  void deliverResponse(const TaskPtr& task);
  // The end of a transfer: a response not yet given, the last bytes, then
  // the completion.
  void finish(const TaskPtr& task, std::optional<Error> error);
  void drain(const TaskPtr& task);
  void complete(const TaskPtr& task, std::optional<Error> error);
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Session*> alive_;
};

// The URL error of a libcurl result code (CURLcode), for tests of the table.
Error errorOfCurl(int curlCode);

}  // namespace kelvo::http
