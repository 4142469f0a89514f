// log.cpp: the log's queue work (format and rotation in the header).
#include "app/services/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "app/services/identifiers.h"

namespace kelvo::app {

// Members initialize in declaration order, so `paths_` is filled before `url_` reads it. `url_`
// must use the member, because the parameter has already been moved from.
Log::Log(Paths paths, Clock clock)
    : paths_(std::move(paths)),
      url_(paths_.logs.empty() ? "" : paths_.logs + "/kelvo.log"),
      stamp_(std::move(clock)),
      q_("kelvo.log") {}

Log::Log(Paths paths) : Log(std::move(paths), now) {}

Log::~Log() {
  // Queued tasks still use `handle_`, so they must finish before it is closed.
  q_.drain();
  if (handle_ >= 0) ::close(handle_);
}

Log& Log::shared() {
  static Log* const log = [] {
    Log* made = new Log(Paths::shared());
    std::atexit([] { Log::shared().drain(); });
    return made;
  }();
  return *log;
}

void Log::write(std::string text) {
  q_.async([this, text = std::move(text)] {
    if (handle_ < 0) open();
    const std::string bytes = line(stamp_(), text);
    for (std::size_t done = 0; handle_ >= 0 && done < bytes.size();) {
      // write(2) may take only part of the line, so `done` marks where the next attempt continues.
      // An interrupted call is simply repeated.
      const ssize_t n = ::write(handle_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        break;  // a write error loses the rest of the line
      }
    }
    size_ += bytes.size();
    if (size_ > kRotateBytes) {
      if (handle_ >= 0) ::close(handle_);
      handle_ = -1;
    }
  });
}

void Log::drain() { q_.drain(); }

void Log::open() {
  paths_.ensure();
  if (url_.empty()) return;
  struct stat st;
  if (::stat(url_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kRotateBytes) {
    const std::string older = paths_.logs + "/kelvo.1.log";
    ::unlink(older.c_str());
    ::rename(url_.c_str(), older.c_str());
  }
  handle_ = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (handle_ < 0) return;
  // Opening with O_APPEND leaves the offset at 0, so the seek is what reveals the existing size.
  // Taking it from the file also drops bytes counted earlier for lines that were never written.
  const off_t end = ::lseek(handle_, 0, SEEK_END);
  size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

std::string Log::line(double seconds, const std::string& text) {
  char stamp[32] = "0000-00-00T00:00:00Z";  // a clock outside any calendar
  // The bounds also keep the cast below defined, since converting a double that does not fit the
  // integer type is undefined.
  if (seconds > -1e15 && seconds < 1e15) {  // false for NaN too
    // Rounds down rather than toward zero: -0.5 becomes -1, stamped 1969-12-31T23:59:59Z, where a
    // plain cast would give 0 and land in 1970.
    const std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
    std::tm utc{};
    if (::gmtime_r(&whole, &utc) != nullptr) {
      std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    }
  }
  std::string out;
  // 21 is the 20 characters of the stamp plus the space; the final 1 is the line feed.
  out.reserve(21 + text.size() + 1);
  out.append(stamp).append(" ").append(text).append("\n");
  return out;
}

void log(std::string text) { Log::shared().write(std::move(text)); }

}  // namespace kelvo::app
