/*
 * Plays the WAV recordings of a folder into a capture sink as 10 ms frames at real-time pace, with
 * silence in between. start runs pump on its own thread with a Feed; pump keeps the schedule,
 * calls take_next while no file is current, and calls finish when one is played out or stopped.
 * take_next reads each candidate and lets parse_feed_wav accept or refuse it, and the file is
 * renamed according to the outcome. Paths whose rename fails go into a set shared by the whole
 * process under a mutex.
 */
#include "voice/speech/feed/feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "engine/protocol/json/unicode.h"
#include "platform/audio/device.h"
#include "platform/audio/riff.h"
#include "voice/engine/audio/samples.h"

namespace kelvo::feed {

namespace pa = platform::audio;
namespace fs = std::filesystem;

namespace {

// The line is put together first and written by one call, so output from other threads can't land
// in the middle of it.
void say(const std::string& line) {
  std::string l = "Tevora voice: " + line + "\n";
  std::fputs(l.c_str(), stderr);
}

std::mutex g_passed_mutex;
std::set<fs::path> g_passed_over;  // guarded by g_passed_mutex

// This form is for messages and the log only. Replacing invalid bytes can change a name, so
// renames use the path itself.
std::string display_name(const fs::path& p) {
  std::string out;
  text::utf8_lossy(p.filename().string(), out, true);
  return out;
}

// A time before 1970 is given as 0.
std::int64_t ms_since_1970(pa::WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// The file's modification time as calendar time; nothing when unreadable.
std::optional<pa::WallTime> modified(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return pa::WallTime(std::chrono::duration_cast<pa::WallTime::duration>(since));
}

}  // namespace

std::optional<fs::path> read_setting(const char* value) {
  // An empty value counts as unset and prints nothing. Either way the result is empty.
  if (value && *value)
    say("TEVORA_VOICE_FEED is not used: this build has no voice feed. Listening uses the "
        "microphone.");
  return std::nullopt;
}

const std::optional<fs::path>& setting() {
  // The static is set up once, even when several threads call at the same moment, so later changes
  // to the variable have no effect.
  static const std::optional<fs::path> s = read_setting(std::getenv("TEVORA_VOICE_FEED"));
  return s;
}

bool passed_over(const fs::path& path) {
  std::lock_guard lock(g_passed_mutex);
  // Paths match by spelling, so the same file reached through a differently written folder is not
  // found here.
  return g_passed_over.count(path) != 0;
}

// The callback returns true to go on to the next chunk and false to stop. A refusal is signalled
// by a non-empty reason, and out may then already hold a rate and a channel count.
bool parse_feed_wav(std::span<const std::uint8_t> file, FeedWav& out, std::string& reason) {
  bool have_fmt = false, have_data = false;
  std::uint16_t code = 0, bits = 0;
  reason.clear();
  pa::RiffWalk walk = pa::walk_riff(file, [&](const pa::RiffChunk& c) {
    if (c.id == "fmt ") {
      // The last field read, the bits per sample, starts at byte 14 and ends at 16.
      if (c.available < 16) {
        reason = "its format is cut short";
        return false;
      }
      code = pa::read_u16le(file, c.offset);
      out.channels = pa::read_u16le(file, c.offset + 2);
      out.rate = pa::read_u32le(file, c.offset + 4);
      bits = pa::read_u16le(file, c.offset + 14);
      // An extensible format keeps its real code at byte 24. When the chunk is too short to hold
      // it, the code stays 0xFFFE and the file is refused below as format 65534.
      if (code == 0xFFFE && c.size >= 26 && c.available >= 26)
        code = pa::read_u16le(file, c.offset + 24);
      have_fmt = true;
      return true;
    }
    if (c.id != "data") return true;
    // The first check that fails gives the reason. They must all pass before the samples are read,
    // because the channel count is used as a divisor further down.
    if (!have_fmt) reason = "its samples come before their format";
    else if (code != 1) reason = "it is not PCM (format " + std::to_string(code) + ")";
    else if (bits != 16) reason = "its samples are " + std::to_string(bits) + "-bit, not 16-bit";
    else if (out.channels != 1 && out.channels != 2)
      reason = "it has " + std::to_string(out.channels) + " channels, not one or two";
    else if (out.rate < 8000 || out.rate > 192000)
      reason = "its rate is " + std::to_string(out.rate) + " Hz";
    if (!reason.empty()) return false;
    // A recorder may leave the size at 0 until it closes the file, so such data runs to the end of
    // the file. With data at offset 44 in a file of 1045 bytes that is 1001 bytes, or 500 mono
    // frames; the odd byte is dropped.
    out.complete = c.size != 0 && c.available == c.size;
    std::size_t bytes = out.complete ? c.size : file.size() - c.offset;
    std::size_t frame = 2u * out.channels;
    std::size_t frames = bytes / frame;
    out.samples.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (std::size_t ch = 0; ch < out.channels; ++ch) {
        // The cast brings back the sign: 0x8000 becomes -32768 and so -1.0. A stereo frame of
        // 16384 and 0 gives the mean of 0.5 and 0, which is 0.25.
        auto s = static_cast<std::int16_t>(pa::read_u16le(file, c.offset + f * frame + 2 * ch));
        sum += static_cast<float>(s) / 32768.0f;
      }
      out.samples[f] = sum / static_cast<float>(out.channels);
    }
    have_data = true;
    return false;
  });
  if (walk == pa::RiffWalk::not_wave) reason = "it is not a WAV file";
  else if (reason.empty() && !have_data) reason = "it has no samples";
  return reason.empty();
}

Feed::Feed(fs::path folder, std::shared_ptr<pa::Clock> clock)
    : folder_(std::move(folder)), clock_(std::move(clock)) {}

void Feed::log(const char* event, const std::string& name) {
  std::string line = std::string(event) + " " + name + " " +
                     std::to_string(ms_since_1970(clock_->wall())) + "\n";
  fs::path path = folder_ / "feed.log";
  // Appending puts each line at the end of whatever the file holds by then. A failure is only
  // reported, and playback goes on.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  int err = errno;
  if (ok) {
    ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    err = errno;
    ::close(fd);
  }
  if (!ok) say("the feed could not write feed.log (" + std::string(std::strerror(err)) + ").");
}

void Feed::give_suffix(const fs::path& path, const std::string& name, const char* suffix) {
  fs::path target = path;
  // The suffix follows the whole name, as in x.wav.done, so the name no longer ends in .wav and
  // later scans skip it.
  target += std::string(".") + suffix;
  std::error_code ec;
  fs::rename(path, target, ec);
  if (!ec) return;
  say("the feed could not rename " + name + " (" + ec.message() + "); it is passed over.");
  std::lock_guard lock(g_passed_mutex);
  // Without this entry the next scan would pick the same file again, and it would be played or
  // refused without end.
  g_passed_over.insert(path);
}

void Feed::take_next() {
  std::vector<fs::path> candidates;
  std::error_code ec;
  // With the error code overloads a folder that can't be read ends the loop instead of throwing,
  // and the candidates found so far are still used.
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::error_code sec;
    if (name.empty() || name[0] == '.' || lower.size() < 4 ||
        lower.compare(lower.size() - 4, 4, ".wav") != 0 || !it->is_regular_file(sec) ||
        passed_over(it->path()))
      continue;
    candidates.push_back(it->path());
  }
  // A directory lists its entries in no particular order. Sorting is by characters, not by number,
  // so 10.wav plays before 2.wav.
  std::sort(candidates.begin(), candidates.end());
  for (const fs::path& path : candidates) {
    const std::string name = display_name(path);
    const pa::WallTime now = clock_->wall();
    std::optional<pa::WallTime> mtime = modified(path);
    // A file is settled once it has been unchanged for 300 ms. One dated more than 2 s ahead of
    // the clock also counts, or it would have to wait until the clock caught up. A file without a
    // readable time is not settled.
    bool settled = mtime && (now - *mtime >= settle_time_ || *mtime - now > std::chrono::seconds(2));
    std::string reason;
    FeedWav wav;
    bool parsed = false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      reason = "it could not be read (" + std::string(std::strerror(errno)) + ")";
    } else {
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
      if (in.bad()) reason = "it could not be read (" + std::string(std::strerror(errno)) + ")";
      else parsed = parse_feed_wav(bytes, wav, reason);
    }
    if (parsed) {
      // A complete file may start at once, settled or not. For one that may still grow the scan
      // stops instead of moving on, so a later file can't overtake it.
      if (!settled && !wav.complete) return;  // it may still be growing
      // The ratio is the number of source samples per output sample: 48000 Hz gives 3.
      std::vector<float> samples = wav.rate == echo::kRate
                                       ? std::move(wav.samples)
                                       : audio::resample_linear(wav.samples,
                                                                static_cast<double>(wav.rate) / echo::kRate);
      log("start", name);
      current_ = CurrentFile{name, path, std::move(samples), 0};
      return;
    }
    // A file still being written can look broken, so it is refused only once it has settled; until
    // then each scan tries it again.
    if (!settled) return;
    say("the feed set " + name + " aside: " + reason + ".");
    log("bad", name);
    give_suffix(path, name, "bad");
  }
}

void Feed::finish(bool cut) {
  // pump calls this on every stop, also when no file is playing.
  if (!current_) return;
  CurrentFile f = std::move(*current_);
  current_.reset();
  if (cut) log("cut", f.name);
  log("end", f.name);
  give_suffix(f.path, f.name, "done");
}

void pump(Feed& feed, const std::atomic<bool>& stop, audio::CaptureSink& sink) {
  using namespace std::chrono_literals;
  const pa::Clock& clock = feed.clock();
  const pa::Instant origin = clock.now();
  pa::Instant base = origin;
  std::int64_t count = 0;
  std::optional<pa::Instant> last_scan;
  std::vector<float> frame(echo::kFrame);
  for (;;) {
    // Deadlines are counted from base, not from the last wake-up, so small delays don't add up.
    // Frame 0 is due at base + 10 ms, frame 4 at base + 50 ms.
    const pa::Instant deadline = base + (count + 1) * std::chrono::nanoseconds(10ms);
    pa::Instant now = clock.now();
    for (;;) {
      // The flag is read before and after each sleep, so a stop is noticed within about one frame,
      // even when the thread runs late.
      if (stop.load()) {
        feed.finish(true);
        return;
      }
      if (now >= deadline) break;
      clock.sleep_until(deadline);
      now = clock.now();
    }
    // When 80 ms late, the missed frames are sent back to back to catch up. Beyond 100 ms they are
    // given up: the new base makes this frame due now and the next one 10 ms later.
    if (now - deadline > 100ms) {
      base = now - 10ms;
      count = 0;
    }
    std::fill(frame.begin(), frame.end(), 0.0f);
    // The folder is first scanned 250 ms after the start, then at most every 50 ms, and not at all
    // while a file plays.
    if (!feed.current() && now - origin >= 250ms && (!last_scan || now - *last_scan >= 50ms)) {
      last_scan = now;
      feed.take_next();
    }
    if (std::optional<CurrentFile>& f = feed.current()) {
      // The last piece of a file may be shorter than a frame; the rest stays at the zeros filled
      // in above.
      std::size_t n = std::min(frame.size(), f->samples.size() - f->position);
      std::copy_n(f->samples.begin() + static_cast<std::ptrdiff_t>(f->position), n, frame.begin());
      f->position += n;
    }
    sink.offer(frame, echo::kRate);
    ++count;
    // Checked after the frame has gone out, so the last samples are sent before the rename. A file
    // with no samples ends here too, after one silent frame.
    if (feed.current() && feed.current()->position >= feed.current()->samples.size())
      feed.finish(false);
  }
}

Started start(fs::path folder, std::shared_ptr<std::atomic<bool>> stop,
              std::shared_ptr<audio::CaptureSink> sink, std::shared_ptr<pa::Clock> clock) {
  if (!clock) clock = pa::host()->clock();
  Started s;
  try {
    // The thread shares ownership of the stop flag, the sink and the clock, so they live as long
    // as it runs. The caller has to set the flag and join the thread before letting go of Started,
    // as destroying a joinable std::thread ends the program.
    s.thread = std::thread([folder = std::move(folder), stop, sink, clock]() mutable {
      pa::name_thread("voice-feed");
      Feed feed(std::move(folder), std::move(clock));
      pump(feed, *stop, *sink);
    });
  } catch (const std::system_error&) {
    s.error = kCannotStart;
  }
  return s;
}

}  // namespace kelvo::feed
