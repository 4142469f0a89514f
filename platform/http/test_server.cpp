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

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kelvo::http {

namespace {

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool sendText(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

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

std::string head(long code, const std::vector<std::string>& lines) {
  std::string h = "HTTP/1.1 " + std::to_string(code) + " " + reason(code) + "\r\n";
  for (const std::string& l : lines) h += l + "\r\n";
  h += "Connection: close\r\n\r\n";
  return h;
}

}  // namespace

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

TestServer::TestServer() {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) throw std::runtime_error("test server: no socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0)
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

std::string TestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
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
  for (Fault& f : faults) scripts_[path].push_back(std::move(f));
}

void TestServer::release(int pieces) {
  {
    std::lock_guard<std::mutex> lock(mu_);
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

bool TestServer::waitFor(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop_; });
}

bool TestServer::sendBody(int fd, const Resource& r, long long from, long long count,
                          long long corruptAt) {
  if (r.file.empty()) {
    std::string piece = r.bytes.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
    if (corruptAt >= from && corruptAt < from + count) piece[corruptAt - from] ^= 0x5a;
    return sendText(fd, piece);
  }
  const int file = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  off_t at = from;
  long long left = count;
  bool ok = true;
  while (left > 0 && ok) {
    long long chunk = std::min<long long>(left, 1 << 24);
    if (corruptAt >= at && corruptAt < at + chunk) {
      // The one changed byte goes out through a buffer; the rest as usual.
      if (corruptAt > at) chunk = corruptAt - at;
      else {
        char b = 0;
        ok = ::pread(file, &b, 1, at) == 1;
        b ^= 0x5a;
        ok = ok && sendAll(fd, &b, 1);
        ++at;
        --left;
        continue;
      }
    }
    const ssize_t w = ::sendfile(fd, file, &at, static_cast<std::size_t>(chunk));
    if (w <= 0) ok = false;
    else left -= w;
  }
  ::close(file);
  return ok;
}

void TestServer::serve(int fd) {
  // The request head.
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  RecordedRequest req;
  const std::size_t end = in.find("\r\n\r\n");
  bool ok = end != std::string::npos;
  if (ok) {
    std::size_t line = in.find("\r\n");
    const std::string first = in.substr(0, line);
    const std::size_t s1 = first.find(' '), s2 = first.rfind(' ');
    req.method = first.substr(0, s1);
    req.path = s1 != std::string::npos && s2 > s1 ? first.substr(s1 + 1, s2 - s1 - 1) : "";
    std::size_t at = line + 2;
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
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    }
    ::close(fd);
  };
  if (!ok) return finish();

  if (fault.kind == Fault::status) {
    const std::string body = "status " + std::to_string(fault.n) + "\n";
    sendText(fd, head(fault.n, {"Content-Length: " + std::to_string(body.size())}) + body);
    return finish();
  }
  if (fault.kind == Fault::redirect) {
    std::string to = fault.location;
    if (!to.empty() && to[0] == '/') to = url(to);
    sendText(fd, head(fault.n, {"Location: " + to, "Content-Length: 0"}));
    return finish();
  }
  if (!found) {
    sendText(fd, head(404, {"Content-Length: 10"}) + "not found\n");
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
    sendText(fd, head(416, {"Content-Range: bytes */" + std::to_string(size), "Content-Length: 0"}));
    return finish();
  }
  long long count = last - from + 1;
  long long declared = count;
  if (fault.kind == Fault::shortBody) count = declared = std::min(count, fault.n);
  std::vector<std::string> lines = {"Content-Length: " + std::to_string(declared),
                                    "Content-Type: application/octet-stream"};
  if (ranged)
    lines.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(last) +
                    "/" + std::to_string(size));
  const bool headers = !(fault.kind == Fault::stallAfter && fault.n < 0);
  if (headers && !sendText(fd, head(ranged ? 206 : 200, lines))) return finish();

  switch (fault.kind) {
    case Fault::dropAfter:
    case Fault::resetAfter:
    case Fault::stallAfter: {
      const long long n = std::max(0LL, std::min(fault.n, count));
      if (headers) sendBody(fd, res, from, n);
      if (fault.kind == Fault::resetAfter) {
        linger l{1, 0};  // a close with a zero linger sends RST
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else if (fault.kind == Fault::stallAfter) {
        while (waitFor(0.05)) {
          char c;
          if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) break;  // the client closed
        }
      }
      return finish();
    }
    case Fault::drip:
    case Fault::gated: {
      const long long piece = std::max(1LL, fault.n);
      for (long long at = from; at < from + count; at += piece) {
        if (fault.kind == Fault::drip) {
          if (at > from && !waitFor(fault.seconds)) break;
        } else {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait(lock, [this] { return stop_ || gate_ > 0; });
          if (stop_) break;
          --gate_;
        }
        if (!sendBody(fd, res, at, std::min(piece, from + count - at))) break;
      }
      return finish();
    }
    case Fault::corrupt:
      sendBody(fd, res, from, count, fault.n);
      return finish();
    default:
      sendBody(fd, res, from, count);
      return finish();
  }
}

}  // namespace kelvo::http
