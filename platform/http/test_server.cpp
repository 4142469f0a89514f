// test_server.cpp: see test_server.h.
#include "platform/http/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kelvo::http {

namespace {

// Runs a small HTTP/1.1 server on the loopback address, over plain TCP or TLS, that answers from
// stored bytes or files and misbehaves as scripted. One thread accepts connections and hands each
// to a worker thread, which reads a single request, records it, takes the next scripted fault for
// its path, sends the answer and closes. The test's thread and the workers share resources,
// scripts, recorded requests and the piece gate under one mutex; a condition variable wakes
// workers that wait for the gate, a delay or shutdown. Resources and scripts must be in place
// before the request that needs them arrives. At the end, a helper makes throwaway certificates
// for the TLS mode.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// One connection: a plain socket, or TLS over it.
struct TestServer::Conn {
  int fd = -1;
  // Null means plain HTTP; the send and receive helpers choose their path by this pointer alone.
  SSL* ssl = nullptr;
};

namespace {

// Loops because one call may take only part of the bytes. False means the peer is gone or the
// write failed, and callers then give up on the connection.
bool sendAll(TestServer::Conn& c, const char* p, std::size_t n) {
  while (n > 0) {
    // SSL_write takes an int length, so a call is capped at 1 MiB. MSG_NOSIGNAL makes a closed
    // peer a failed send instead of a SIGPIPE on the plain path.
    const long w = c.ssl ? SSL_write(c.ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)))
                         : ::send(c.fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool sendText(TestServer::Conn& c, const std::string& s) { return sendAll(c, s.data(), s.size()); }

// Zero or less means end of stream or an error on both paths, so the caller needs one test only.
long recvSome(TestServer::Conn& c, char* buf, std::size_t n) {
  return c.ssl ? SSL_read(c.ssl, buf, static_cast<int>(n)) : ::recv(c.fd, buf, n, 0);
}

const char* reason(long code) {
  switch (code) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The lines come without their line ends. "Connection: close" tells the client not to reuse the
// connection, as a worker answers one request only.
std::string head(long code, const std::vector<std::string>& lines) {
  std::string h = "HTTP/1.1 " + std::to_string(code) + " " + reason(code) + "\r\n";
  for (const std::string& l : lines) h += l + "\r\n";
  h += "Connection: close\r\n\r\n";
  return h;
}

}  // namespace

// The first match wins, ignoring case. An absent header and an empty one both give "", so use
// `has` to tell them apart.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return "";
}

bool RecordedRequest::has(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return true;
  return false;
}

TestServer::TestServer(const std::string& certificate, const std::string& key) {
  // An empty certificate skips all TLS set-up and leaves a plain HTTP server.
  if (!certificate.empty()) {
    // OpenSSL writes to the socket with write(2): a client that hangs up
    // early must not end the test process with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: cannot load the TLS certificate or key");
  }
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) throw std::runtime_error("test server: no socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers can run side by side; getsockname below
  // reads back which one it was.
  a.sin_port = 0;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0)
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last: the socket already listens and the port is known, so a client may connect as
  // soon as the constructor returns.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: set the stop flag and wake every blocked worker, end the acceptor so that no
// new worker can appear, then join the workers.
TestServer::~TestServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    // Shutting a socket down makes a worker blocked in a read or write on it return; closing stays
    // the worker's job.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threads are moved out and joined without the lock, because each worker takes the mutex
    // to deregister its socket; joining while holding it would deadlock.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  if (tls_) SSL_CTX_free(tls_);
}

std::string TestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void TestServer::serveFile(const std::string& path, const std::string& file) {
  std::lock_guard<std::mutex> lock(mu_);
  resources_[path] = Resource{file, ""};
}

void TestServer::serveBytes(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  resources_[path] = Resource{"", std::move(bytes)};
}

void TestServer::script(const std::string& path, std::vector<Fault> faults) {
  std::lock_guard<std::mutex> lock(mu_);
  // Faults are appended to those still waiting for the path, and each request to that path uses up
  // one, in order.
  for (Fault& f : faults) scripts_[path].push_back(std::move(f));
}

void TestServer::release(int pieces) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Permits add up and are shared by all gated connections. They may be given before the request
    // arrives: release(1) followed by a request lets its first piece out at once.
    gate_ += pieces;
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> TestServer::requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  // `requests()` returns a copy, so moving entries out of it leaves the server's record intact.
  for (RecordedRequest& r : requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

int TestServer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

void TestServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    // The stop flag is checked and the socket registered under one lock. Either the destructor
    // finds the socket in the list and shuts it down, or this thread sees the flag and closes it;
    // none slips between.
    std::lock_guard<std::mutex> lock(mu_);
    if (fd < 0 || stop_) {
      if (fd >= 0) ::close(fd);
      if (stop_) return;
      continue;
    }
    ++accepted_;
    // Headers and body go out in separate writes: without this, Nagle's
    // rule and the client's delayed acknowledgement hold each answer 40 ms.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// True when the whole time has passed, false as soon as the server stops, so callers can use it as
// a loop condition.
bool TestServer::waitFor(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop_; });
}

// Sends `count` bytes starting at `from`. `corruptAt` is an offset in the whole resource, not in
// the range; when it falls outside the range, the bytes go out unchanged.
bool TestServer::sendBody(Conn& c, const Resource& r, long long from, long long count,
                          long long corruptAt) {
  // sendfile writes straight to the socket and would bypass the encryption, so TLS takes the
  // buffered path even for files.
  if (r.file.empty() || c.ssl) {
    std::string piece;
    if (r.file.empty()) {
      piece = r.bytes.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
    } else {
      // TLS: through a buffer (small files only).
      piece.resize(static_cast<std::size_t>(count));
      const int file = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
      const bool read = file >= 0 && ::pread(file, piece.data(), piece.size(), from) == count;
      if (file >= 0) ::close(file);
      if (!read) return false;
    }
    // With `from` 1000 and `corruptAt` 1500, piece[500] is changed. XOR with a non-zero value
    // always gives a different byte.
    if (corruptAt >= from && corruptAt < from + count) piece[corruptAt - from] ^= 0x5a;
    return sendText(c, piece);
  }
  const int fd = c.fd;
  const int file = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  off_t at = from;
  long long left = count;
  bool ok = true;
  while (left > 0 && ok) {
    long long chunk = std::min<long long>(left, 1 << 24);
    // With 10 bytes from 0 and `corruptAt` 4, the first round is cut to bytes 0 to 3, the next
    // sends byte 4 changed, and the last sends bytes 5 to 9.
    if (corruptAt >= at && corruptAt < at + chunk) {
      // The one changed byte goes out through a buffer; the rest as usual.
      if (corruptAt > at) chunk = corruptAt - at;
      else {
        char b = 0;
        ok = ::pread(file, &b, 1, at) == 1;
        b ^= 0x5a;
        ok = ok && sendAll(c, &b, 1);
        ++at;
        --left;
        continue;
      }
    }
    // sendfile advances `at` itself, so only `left` needs updating here.
    const ssize_t w = ::sendfile(fd, file, &at, static_cast<std::size_t>(chunk));
    // Zero means the file ended before `count` bytes; treating it as a failure keeps the loop from
    // spinning.
    if (w <= 0) ok = false;
    else left -= w;
  }
  ::close(file);
  return ok;
}

// Owns the socket from here on: each way out removes it from the open list and closes it.
void TestServer::serve(int fd) {
  Conn conn;
  conn.fd = fd;
  if (tls_) {
    conn.ssl = SSL_new(tls_);
    SSL_set_fd(conn.ssl, fd);
    if (SSL_accept(conn.ssl) != 1) {
      ERR_clear_error();
      SSL_free(conn.ssl);
      conn.ssl = nullptr;
      std::lock_guard<std::mutex> lock(mu_);
      open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
      ::close(fd);
      return;
    }
  }
  // The request head.
  std::string in;
  char buf[4096];
  // The head may arrive in several reads. Reading stops at the blank line, or once 64 KiB have
  // come without one; such a request is neither recorded nor answered.
  while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
    const long n = recvSome(conn, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  RecordedRequest req;
  const std::size_t end = in.find("\r\n\r\n");
  bool ok = end != std::string::npos;
  if (ok) {
    std::size_t line = in.find("\r\n");
    const std::string first = in.substr(0, line);
    // The path lies between the first and last space: in "GET /f HTTP/1.1" they are at 3 and 6,
    // which gives the two characters from 4.
    const std::size_t s1 = first.find(' '), s2 = first.rfind(' ');
    req.method = first.substr(0, s1);
    req.path = s1 != std::string::npos && s2 > s1 ? first.substr(s1 + 1, s2 - s1 - 1) : "";
    std::size_t at = line + 2;
    // `end` is also the line end of the last header, so the search below always finds one, and the
    // loop stops after that header.
    while (at < end) {
      std::size_t next = in.find("\r\n", at);
      const std::string h = in.substr(at, next - at);
      const std::size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::size_t v = colon + 1;
        while (v < h.size() && h[v] == ' ') ++v;
        req.headers.emplace_back(h.substr(0, colon), h.substr(v));
      }
      at = next + 2;
    }
  }
  Fault fault;
  Resource res;
  bool found = false;
  if (ok) {
    // Recording, taking the fault and copying the resource happen in one step, so concurrent
    // requests never share a fault, and replacing a resource later does not alter this answer. The
    // record exists before any byte is sent, so a client that has its answer can rely on it.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    auto s = scripts_.find(req.path);
    if (s != scripts_.end() && !s->second.empty()) {
      fault = s->second.front();
      s->second.pop_front();
    }
    auto r = resources_.find(req.path);
    if (r != resources_.end()) {
      res = r->second;
      found = true;
    }
  }

  auto finish = [&] {
    if (conn.ssl) {
      SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Deregistered before the close: a closed descriptor's number can be reused at once by a new
      // connection, whose entry would then be removed instead.
      open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    }
    ::close(fd);
  };
  if (!ok) return finish();

  if (fault.kind == Fault::status) {
    const std::string body = "status " + std::to_string(fault.n) + "\n";
    sendText(conn, head(fault.n, {"Content-Length: " + std::to_string(body.size())}) + body);
    return finish();
  }
  if (fault.kind == Fault::redirect) {
    std::string to = fault.location;
    // A path on this server becomes a full address with its own scheme and port; any other
    // location is sent as given.
    if (!to.empty() && to[0] == '/') to = url(to);
    sendText(conn, head(fault.n, {"Location: " + to, "Content-Length: 0"}));
    return finish();
  }
  // Checked after the status and redirect faults, so those work for paths that serve nothing.
  if (!found) {
    sendText(conn, head(404, {"Content-Length: 10"}) + "not found\n");
    return finish();
  }

  long long size = 0;
  if (res.file.empty()) {
    size = static_cast<long long>(res.bytes.size());
  } else {
    struct stat st;
    if (::stat(res.file.c_str(), &st) == 0) size = st.st_size;
  }
  // The range asked for.
  long long from = 0, last = size - 1;
  bool ranged = false;
  const std::string range = req.header("Range");
  // For 5000 bytes, "bytes=100-" gives from 100, last 4999 and a count of 4900. An end past the
  // resource is cut to its last byte. A suffix range such as "bytes=-500" has its dash at 0 and
  // gets the whole body with status 200.
  if (range.rfind("bytes=", 0) == 0 && fault.kind != Fault::ignoreRange) {
    const std::string spec = range.substr(6);
    const std::size_t dash = spec.find('-');
    if (dash != std::string::npos && dash > 0) {
      from = std::stoll(spec.substr(0, dash));
      if (dash + 1 < spec.size()) last = std::min(last, std::stoll(spec.substr(dash + 1)));
      ranged = true;
    }
  }
  if (ranged && from >= size) {
    sendText(conn, head(416, {"Content-Range: bytes */" + std::to_string(size), "Content-Length: 0"}));
    return finish();
  }
  long long count = last - from + 1;
  long long declared = count;
  // Both numbers shrink, so the client sees a complete answer that is merely too short, not a lost
  // connection. The drop, reset and stall faults instead declare the full length and send less.
  if (fault.kind == Fault::shortBody) count = declared = std::min(count, fault.n);
  std::vector<std::string> lines = {"Content-Length: " + std::to_string(declared),
                                    "Content-Type: application/octet-stream"};
  if (ranged)
    lines.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(last) +
                    "/" + std::to_string(size));
  // A negative count for a stall means total silence: not even the status line goes out.
  const bool headers = !(fault.kind == Fault::stallAfter && fault.n < 0);
  if (headers && !sendText(conn, head(ranged ? 206 : 200, lines))) return finish();

  switch (fault.kind) {
    case Fault::dropAfter:
    case Fault::resetAfter:
    case Fault::stallAfter: {
      // Keeps the count within the body: -1 becomes 0, and a number beyond the range sends all of
      // it.
      const long long n = std::max(0LL, std::min(fault.n, count));
      if (headers) sendBody(conn, res, from, n);
      if (fault.kind == Fault::resetAfter) {
        linger l{1, 0};  // a close with a zero linger sends RST
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else if (fault.kind == Fault::stallAfter) {
        // Holds the connection open without sending, looking every 50 ms for a reason to end: the
        // server stopping, or the client closing, which recv reports as 0. An idle open connection
        // gives -1 and the wait goes on.
        while (waitFor(0.05)) {
          char c;
          if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) break;  // the client closed
        }
      }
      return finish();
    }
    case Fault::drip:
    case Fault::gated: {
      // At least one byte, so the loop always advances.
      const long long piece = std::max(1LL, fault.n);
      for (long long at = from; at < from + count; at += piece) {
        if (fault.kind == Fault::drip) {
          // No wait before the first piece: 200000 bytes in pieces of 40000 make five sends and
          // four waits.
          if (at > from && !waitFor(fault.seconds)) break;
        } else {
          std::unique_lock<std::mutex> lock(mu_);
          // Each piece uses up one permit. The stop flag is part of the condition so that the
          // destructor can end a gate nobody releases. The lock ends with this block, so the send
          // below does not hold up other threads.
          cv_.wait(lock, [this] { return stop_ || gate_ > 0; });
          if (stop_) break;
          --gate_;
        }
        if (!sendBody(conn, res, at, std::min(piece, from + count - at))) break;
      }
      return finish();
    }
    case Fault::corrupt:
      sendBody(conn, res, from, count, fault.n);
      return finish();
    // Also covers the faults already applied above, such as a short body or an ignored range.
    default:
      sendBody(conn, res, from, count);
      return finish();
  }
}

// Makes a self-signed authority, then a server key and a certificate signed by it, by running the
// openssl command in `folder`, which must exist. The subjectAltName entry is needed because
// clients check an IP address against it.
TestCertificates makeTestCertificates(const std::string& folder) {
  const std::string f = "'" + folder + "'";
  // -nodes leaves the private keys without a passphrase, so the server can load its key
  // unattended.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string script =
      "cd " + f + " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf"
      " && openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kelvo test CA'"
      " && openssl req" + key + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 2 -extfile ext.cnf) > /dev/null 2>&1";
  // The parenthesis opened here pairs with the one ending the script, so the redirection silences
  // every command. The && chain turns a failure of any step into a non-zero result.
  if (std::system(("(" + script).c_str()) != 0)
    throw std::runtime_error("test server: openssl could not make the test certificates");
  return {folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
}

}  // namespace kelvo::http
