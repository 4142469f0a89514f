// test_server.h: an HTTP/1.1 server on 127.0.0.1 for tests and benchmarks,
// scriptable per request.
//
//   http::TestServer server;                         // listens on a free port
//   server.serveFile("/m/a.bin", path);              // a file on disk (sparse is fine)
//   server.serveBytes("/m/b.txt", "hello");
//   server.script("/m/a.bin", {Fault::dropAfter(1000), Fault::status(503)});
//   fetch(server.url("/m/a.bin"));
//   server.requests();   // every request: method, path, headers, in order
//
// A served resource answers a GET like a plain web server: without a Range
// header 200 and the whole body; with "Range: bytes=N-" or "bytes=N-M" 206,
// Content-Range and that part (a start past the end: 416). Each request to
// a path takes the next fault of its script, if any, and is served plainly
// once the script is used up; a path nothing serves answers 404. Every
// answer closes its connection ("Connection: close").
//
// Faults:
// (made by the static functions of Fault: withIgnoredRange, withStatus, ...)
//   ignoreRange      200 and the whole body, whatever the Range header says
//   status(code)     that status with a short text body
//   redirect(to,c)   status c (302) with Location: to (a path or an address)
//   dropAfter(n)     the usual headers, n bytes of the body, then the
//                    connection closes (the client sees a short body)
//   resetAfter(n)    the same, then a TCP reset
//   stallAfter(n)    the usual headers (none when n < 0), n bytes, then
//                    nothing until the client gives up or the server stops
//   drip(k, s)       the body in pieces of k bytes, s seconds apart
//   gated(k)         the body in pieces of k bytes, each once release() is
//                    called (the test decides when bytes move)
//   shortBody(n)     a complete answer whose body is the first n bytes
//                    (its Content-Length says n)
//   corrupt(at)      the body with the byte at offset `at` of the resource
//                    changed
//
// Files are sent straight from disk (sendfile), so a 2 GB fixture costs no
// memory (over TLS they pass through a buffer: keep them small). Threads: one accept thread and one thread per connection; every
// call is thread-safe. The destructor closes every connection and joins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace kelvo::http {

struct Fault {
  enum Kind { plain, ignoreRange, status, redirect, dropAfter, resetAfter, stallAfter, drip,
              gated, shortBody, corrupt };
  Kind kind = plain;
  long long n = 0;      // code, byte count, piece size or offset
  double seconds = 0;   // drip
  std::string location; // redirect

  static Fault make(Kind k, long long n = 0, double s = 0, std::string to = "") {
    Fault f;
    f.kind = k;
    f.n = n;
    f.seconds = s;
    f.location = std::move(to);
    return f;
  }
  static Fault withIgnoredRange() { return make(ignoreRange); }
  static Fault withStatus(long code) { return make(status, code); }
  static Fault redirectTo(std::string to, long code = 302) { return make(redirect, code, 0, std::move(to)); }
  static Fault dropAfterBytes(long long n) { return make(dropAfter, n); }
  static Fault resetAfterBytes(long long n) { return make(resetAfter, n); }
  static Fault stallAfterBytes(long long n) { return make(stallAfter, n); }
  static Fault dripping(long long piece, double seconds) { return make(drip, piece, seconds); }
  static Fault gatedPieces(long long piece) { return make(gated, piece); }
  static Fault shortBodyOf(long long n) { return make(shortBody, n); }
  static Fault corruptAt(long long at) { return make(corrupt, at); }
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of header `name` (case-insensitive), or "" when absent.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
};

class TestServer {
 public:
  // Plain HTTP; with a certificate (PEM chain) and its key, HTTPS.
  explicit TestServer(const std::string& certificate = "", const std::string& key = "");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;

  void serveFile(const std::string& path, const std::string& file);
  void serveBytes(const std::string& path, std::string bytes);
  // Appends faults to the path's script.
  void script(const std::string& path, std::vector<Fault> faults);

  // Lets one piece of a gated answer go out.
  void release(int pieces = 1);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& path) const;
  // Connections accepted so far.
  int connections() const;

 public:
  struct Conn;

 private:
  struct Resource {
    std::string file;   // served from disk when set
    std::string bytes;  // else these
  };
  void acceptLoop();
  void serve(int fd);
  // Sends [from, from + count) of the resource; false when the client left.
  bool sendBody(Conn& c, const Resource& r, long long from, long long count,
                long long corruptAt = -1);
  bool waitFor(double seconds);  // false once the server stops

  ssl_ctx_st* tls_ = nullptr;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int gate_ = 0;
  int accepted_ = 0;
  std::map<std::string, Resource> resources_;
  std::map<std::string, std::deque<Fault>> scripts_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

// A throwaway authority and a certificate for 127.0.0.1 signed by it, made
// in `folder` with the `openssl` command (PEM files: ca.pem, server.pem,
// server.key); throws std::runtime_error when the command fails.
struct TestCertificates {
  std::string ca, certificate, key;
};
TestCertificates makeTestCertificates(const std::string& folder);

}  // namespace kelvo::http
