// feed.h: the voice feed: a folder of WAV recordings standing in for the
// microphone.
//
// A listening session with a feed folder would start the "voice-feed" thread
// instead of the microphone thread. It plays the folder's recordings one
// after the other as 10 ms frames at real-time pace through the capture side
// of the echo canceller into the session, silence between files. No entry
// point reaches it in this build: setting() only prints a notice.
//
// A file's road:
//
//   candidate ──settled and parsed, or complete──▶ current ("start")
//       │                                            │ played out, or stopped ("cut")
//       │ settled, refused ("bad")                   ▼
//       ▼                                          x.wav.done ("end")
//   x.wav.bad
//
// A file whose rename fails stays where it is and joins the process-wide
// passed-over set, which the scan never picks again.
//
// feed.log (in the folder, created 0600, one line per event, opened and
// closed each time): "<event> <file name> <ms since 1970>\n", events "start",
// "cut", "end", "bad".
//
// Which WAV files it takes (on the RIFF walker of platform/audio): 16-bit PCM
// (format code 1, or an extensible one whose sub-format says 1), one or two
// channels, 8,000 … 192,000 Hz; a data chunk whose size is 0 or larger than
// the file runs to the end of the file and counts as incomplete.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/clock.h"
#include "voice/engine/audio/capture.h"

namespace kelvo::feed {

inline constexpr const char* kCannotStart = "The voice feed could not start.";

// The process-wide feed folder, computed once at the first call: reads
// TEVORA_VOICE_FEED, prints the notice when it is set and not empty, and
// stays empty (this build has no feed).
const std::optional<std::filesystem::path>& setting();
// The computation behind it, for a given variable value (null: unset).
std::optional<std::filesystem::path> read_setting(const char* value);

struct FeedWav {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;  // mono: the mean over the channels of s / 32768
  bool complete = false;       // the data chunk's size was not 0 and the file holds it
};

// False with the reason (completing "the feed set x.wav aside: ...") when the
// file is refused.
bool parse_feed_wav(std::span<const std::uint8_t> file, FeedWav& out, std::string& reason);

struct CurrentFile {
  std::string name;  // the file name, invalid UTF-8 replaced
  std::filesystem::path path;
  std::vector<float> samples;  // 16,000 Hz mono
  std::size_t position = 0;    // of the next sample to send
};

class Feed {
 public:
  Feed(std::filesystem::path folder, std::shared_ptr<platform::audio::Clock> clock);

  // Scans the folder (names in path order) and makes the first usable file
  // current; stops at a file that may still be growing.
  void take_next();
  // Ends the current file: "cut" when cut, then "end", and the suffix "done".
  void finish(bool cut);

  std::optional<CurrentFile>& current() { return current_; }
  const std::filesystem::path& folder() const { return folder_; }
  const platform::audio::Clock& clock() const { return *clock_; }

 private:
  void log(const char* event, const std::string& name);
  void give_suffix(const std::filesystem::path& path, const std::string& name, const char* suffix);

  std::filesystem::path folder_;
  std::optional<CurrentFile> current_;
  std::chrono::milliseconds settle_time_{300};
  std::shared_ptr<platform::audio::Clock> clock_;
};

// The thread body: 100 frames a second against a monotonic schedule (frame k
// due at base + k × 10 ms; more than 100 ms behind starts a new schedule),
// each through the canceller's capture side into the sink; stops (cutting a
// file in play) when `stop` is set.
void pump(Feed& feed, const std::atomic<bool>& stop, audio::CaptureSink& sink);

struct Started {
  std::thread thread;  // not joinable on failure
  std::string error;   // kCannotStart on failure
};

// Starts "voice-feed" running pump on a Feed of `folder`, paced by `clock`
// (the installed audio host's clock when null).
Started start(std::filesystem::path folder, std::shared_ptr<std::atomic<bool>> stop,
              std::shared_ptr<audio::CaptureSink> sink,
              std::shared_ptr<platform::audio::Clock> clock = nullptr);

// Paths passed over for the rest of the process (their rename failed).
bool passed_over(const std::filesystem::path& path);

}  // namespace kelvo::feed
