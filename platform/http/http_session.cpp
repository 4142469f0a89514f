// http_session.cpp: see http_session.h.
//
// One worker thread drives a libcurl multi handle. The worker owns every
// easy handle; the main queue talks to it only through three lists under
// `mu` (transfers to add, to cancel, to resume) and curl_multi_wakeup.
//
// A transfer's life on the worker: the first body byte (after redirects)
// makes the response, handed to the main queue, and pauses the transfer
// (CURL_WRITEFUNC_PAUSE keeps that byte for later) until the delegate has
// answered; `allow` resumes it. Bytes then gather in `buffer`; the first
// byte of an empty buffer posts one drain, which hands the whole buffer to
// onData at once; a full buffer pauses the transfer until that drain. The
// end posts the completion, behind every drain posted before it.
#include "platform/http/http_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace kelvo::http {

namespace {

std::once_flag curlReady;

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

Error errorOfCurl(int code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return {kTimedOut, "The request timed out."};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {kCannotFindHost, "A server with the specified hostname could not be found."};
    case CURLE_COULDNT_CONNECT:
      return {kCannotConnect, "Could not connect to the server."};
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return {kConnectionLost, "The network connection was lost."};
    case CURLE_TOO_MANY_REDIRECTS:
      return {kTooManyRedirects, "Too many HTTP redirects."};
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {kUnsupportedURL, "Unsupported URL."};
    case CURLE_URL_MALFORMAT:
      return {kBadURL, "Bad URL."};
    case CURLE_WEIRD_SERVER_REPLY:
      return {kBadServerResponse, "The server's answer could not be read."};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return {kSecureConnectionFailed,
              "A TLS error caused the secure connection to fail."};
    case CURLE_ABORTED_BY_CALLBACK:
      return {kCancelled, "cancelled"};
    default:
      return {kUnknown, std::string("The request failed: ") +
                            curl_easy_strerror(static_cast<CURLcode>(code)) + "."};
  }
}

std::string Response::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return "";
}

// A transfer as the worker and the main queue share it. Fields marked
// (worker) are the worker's alone; the others are guarded by Shared::mu.
struct Task::Transfer {
  enum Phase { headers, answering, receiving };

  CURL* easy = nullptr;             // (worker)
  curl_slist* requestHeaders = nullptr;  // (worker)
  char errorText[CURL_ERROR_SIZE] = {};  // (worker)
  Response building;                // (worker) the answer being read
  // (worker) the idle limit: when a byte last moved, and what had moved.
  std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
  curl_off_t movedDown = 0, movedUp = 0;
  bool idle = false;                // ended by the idle limit
  Session::Shared* shared = nullptr;
  std::weak_ptr<Task> task;

  Phase phase = headers;
  Response response;                // once phase > headers, or at the end
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> spare;  // the drained buffer, kept for its capacity
  bool drainPosted = false;
  bool paused = false;              // for a full buffer
  bool stopped = false;             // cancelled: bytes are dropped
};

struct Session::Shared {
  Config config;
  std::weak_ptr<Session*> alive;
  CURLM* multi = nullptr;
  std::thread worker;

  std::mutex mu;
  bool stop = false;
  std::vector<std::shared_ptr<Task::Transfer>> toAdd, toCancel, toResume;

  // The main queue's strong references to every task not yet completed
  // (main queue only).
  std::map<Task::Transfer*, TaskPtr> live;

  void wake() { curl_multi_wakeup(multi); }

  // Runs `f` with the session on the main queue, unless it is gone.
  void post(const std::shared_ptr<Task::Transfer>& t,
            std::function<void(Session&, const TaskPtr&)> f) {
    config.deliver([alive = alive, t, f = std::move(f)] {
      std::shared_ptr<Session*> s = alive.lock();
      if (!s) return;
      TaskPtr task = t->task.lock();
      if (task) f(**s, task);
    });
  }

  void run();
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user);
  static int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
  void begin(const std::shared_ptr<Task::Transfer>& t);
  std::map<CURL*, std::shared_ptr<Task::Transfer>> running;  // (worker)
};

namespace {

// Header lines of each answer; a status line starts a new answer (a
// redirect's headers are dropped).
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Task::Transfer*>(user);
  t->lastMove = std::chrono::steady_clock::now();
  const std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->building.headers.clear();
  } else {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos)
      t->building.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
  }
  return size * n;
}

void finishResponse(Task::Transfer* t) {
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  char* url = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
  t->building.status = status;
  t->building.url = url ? url : "";
}

}  // namespace

// libcurl's write callback (worker).
std::size_t Session::Shared::onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Task::Transfer*>(user);
  Session::Shared& sh = *t->shared;
  const std::size_t bytes = size * n;
  t->lastMove = std::chrono::steady_clock::now();
  std::shared_ptr<Task::Transfer> self = sh.running.at(t->easy);
  std::lock_guard<std::mutex> lock(sh.mu);
  if (t->stopped) return bytes;
  if (t->phase == Task::Transfer::headers) {
    finishResponse(t);
    t->response = t->building;
    t->phase = Task::Transfer::answering;
    sh.post(self, [](Session& s, const TaskPtr& task) { s.deliverResponse(task); });
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->phase == Task::Transfer::answering) return CURL_WRITEFUNC_PAUSE;
  if (t->buffer.size() >= sh.config.maxBuffered) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const auto* from = reinterpret_cast<const std::uint8_t*>(data);
  t->buffer.insert(t->buffer.end(), from, from + bytes);
  if (!t->drainPosted) {
    t->drainPosted = true;
    sh.post(self, [](Session& s, const TaskPtr& task) { s.drain(task); });
  }
  return bytes;
}

// libcurl's progress callback (worker), called often while bytes move and
// about once a second while none do: the idle limit. A transfer paused for
// the main queue is never idle.
int Session::Shared::onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t,
                                curl_off_t up) {
  auto* t = static_cast<Task::Transfer*>(user);
  Session::Shared& sh = *t->shared;
  const auto now = std::chrono::steady_clock::now();
  bool waiting;
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    waiting = t->phase == Task::Transfer::answering || t->paused;
  }
  if (waiting || down != t->movedDown || up != t->movedUp) {
    t->movedDown = down;
    t->movedUp = up;
    t->lastMove = now;
    return 0;
  }
  if (std::chrono::duration<double>(now - t->lastMove).count() < sh.config.timeout) return 0;
  t->idle = true;
  return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

void Session::Shared::begin(const std::shared_ptr<Task::Transfer>& t) {
  running[t->easy] = t;
  t->lastMove = std::chrono::steady_clock::now();
  if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
    running.erase(t->easy);
    post(t, [](Session& s, const TaskPtr& task) {
      s.complete(task, Error{kUnknown, "The request could not be started."});
    });
  }
}

void Session::Shared::run() {
  for (;;) {
    std::vector<std::shared_ptr<Task::Transfer>> add, cancel, resume;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stop) break;
      add.swap(toAdd);
      cancel.swap(toCancel);
      resume.swap(toResume);
    }
    for (auto& t : add) begin(t);
    for (auto& t : cancel) {
      if (running.erase(t->easy)) curl_multi_remove_handle(multi, t->easy);
    }
    for (auto& t : resume) {
      if (!running.count(t->easy)) continue;
      t->lastMove = std::chrono::steady_clock::now();
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
    int still = 0;
    curl_multi_perform(multi, &still);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      const CURLcode result = m->data.result;
      auto found = running.find(easy);
      if (found == running.end()) continue;
      std::shared_ptr<Task::Transfer> t = found->second;
      running.erase(found);
      curl_multi_remove_handle(multi, easy);
      std::optional<Error> error;
      if (result != CURLE_OK) error = errorOfCurl(t->idle ? CURLE_OPERATION_TIMEDOUT : result);
      {
        std::lock_guard<std::mutex> lock(mu);
        if (t->phase == Task::Transfer::headers && !error) {
          finishResponse(t.get());
          t->response = t->building;
        }
      }
      post(t, [error](Session& s, const TaskPtr& task) { s.finish(task, error); });
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (auto& [easy, t] : running) curl_multi_remove_handle(multi, easy);
  running.clear();
}

Session::Session(Config config) : shared_(std::make_shared<Shared>()) {
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  alive_ = std::make_shared<Session*>(this);
  shared_->config = std::move(config);
  shared_->alive = alive_;
  shared_->multi = curl_multi_init();
  shared_->worker = std::thread([sh = shared_.get()] { sh->run(); });
}

Session::~Session() {
  alive_.reset();  // what is posted already does nothing now
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->wake();
  shared_->worker.join();
  for (auto& [transfer, task] : shared_->live) task->transfer_.reset();
  shared_->live.clear();
  curl_multi_cleanup(shared_->multi);
}

// Frees the easy handle once neither side needs it: the transfer lives
// while the worker runs it or the main queue holds its task.
static void releaseTransfer(Task::Transfer* t) {
  if (t->easy) curl_easy_cleanup(t->easy);
  if (t->requestHeaders) curl_slist_free_all(t->requestHeaders);
  delete t;
}

TaskPtr Session::start(Request request, std::string description) {
  auto task = std::make_shared<Task>();
  task->description_ = std::move(description);
  std::shared_ptr<Task::Transfer> t(new Task::Transfer, releaseTransfer);
  t->shared = shared_.get();
  t->task = task;
  task->transfer_ = t;
  task->session_ = alive_;

  CURL* e = curl_easy_init();
  t->easy = e;
  for (const auto& [name, value] : shared_->config.headers)
    t->requestHeaders = curl_slist_append(t->requestHeaders, (name + ": " + value).c_str());
  for (const auto& [name, value] : request.headers)
    t->requestHeaders = curl_slist_append(t->requestHeaders, (name + ": " + value).c_str());
  const double timeout = std::max(0.1, shared_->config.timeout);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->requestHeaders);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, shared_->config.protocols.c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, shared_->config.protocols.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout * 1000));
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, Shared::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
  if (!shared_->config.caFile.empty())
    curl_easy_setopt(e, CURLOPT_CAINFO, shared_->config.caFile.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Shared::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  shared_->live[t.get()] = task;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->toAdd.push_back(t);
  }
  shared_->wake();
  return task;
}

void Task::cancel() {
  if (cancelled_ || completed_) return;
  cancelled_ = true;
  std::shared_ptr<Session*> s = session_.lock();
  if (!s || !transfer_) return;
  Session::Shared& sh = *(*s)->shared_;
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    transfer_->stopped = true;
    transfer_->buffer.clear();
    sh.toCancel.push_back(transfer_);
  }
  sh.wake();
  sh.post(transfer_, [](Session& session, const TaskPtr& task) {
    session.complete(task, Error{kCancelled, "cancelled"});
  });
}

void Session::deliverResponse(const TaskPtr& task) {
  if (task->cancelled_ || task->completed_ || task->responded_) return;
  task->responded_ = true;
  Response r;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    r = task->transfer_->response;
  }
  const Disposition d = onResponse ? onResponse(*task, r) : allow;
  if (d == cancel) {
    task->cancel();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    task->transfer_->phase = Task::Transfer::receiving;
    shared_->toResume.push_back(task->transfer_);
  }
  shared_->wake();
}

void Session::drain(const TaskPtr& task) {
  std::vector<std::uint8_t> bytes;
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    Task::Transfer& t = *task->transfer_;
    bytes.swap(t.buffer);
    t.buffer.swap(t.spare);  // empty, with the capacity of an earlier drain
    t.drainPosted = false;
    if (t.paused) {
      t.paused = false;
      resume = true;
      shared_->toResume.push_back(task->transfer_);
    }
  }
  if (resume) shared_->wake();
  if (!bytes.empty() && !task->cancelled_ && !task->completed_ && onData) onData(*task, bytes);
  bytes.clear();
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (task->transfer_ && task->transfer_->spare.capacity() < bytes.capacity())
    task->transfer_->spare.swap(bytes);
}

void Session::finish(const TaskPtr& task, std::optional<Error> error) {
  if (!error && !task->responded_ && !task->cancelled_) {
    deliverResponse(task);
    if (task->cancelled_) return;  // the delegate answered cancel
  }
  drain(task);
  complete(task, error);
}

void Session::complete(const TaskPtr& task, std::optional<Error> error) {
  if (task->completed_) return;
  task->completed_ = true;
  if (task->cancelled_) error = Error{kCancelled, "cancelled"};
  TaskPtr keep = task;
  shared_->live.erase(task->transfer_.get());
  if (onComplete) onComplete(*task, error);
}

}  // namespace kelvo::http
