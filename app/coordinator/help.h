// help.h: the rules of the health check and the support report that need
// no coordinator: redaction of who the user is, the log excerpt, the write
// test, the system's version.
//
//   Help::Who who = Help::here();            // home, user, host of this process
//   std::string safe = Help::redact(text, who);
//   // "/home/Ann/x ann@example.org, ann!"  ->  "~/x [email] [user]!"
//
// Redaction, in order: the home folder (any letter case, anywhere) becomes
// "~"; the host name, when longer than 2 characters, becomes "[mac]" and the
// user name, when longer than 2 characters, "[user]", each only where it
// stands as a word (no letter or number touching it), in any letter case;
// then in each line every space-separated piece that looks like an e-mail
// address (an "@" after its first character, and a "." somewhere after that)
// becomes "[email]". Comparisons go by user-perceived characters (extended
// grapheme clusters): two match when they are equal or their lower-cased
// forms are.
//
// Log excerpt: the lines of the log whose message (the text after the time
// stamp) is not blank and begins neither with "voice" nor with "SQL ERROR";
// the last kLogLines of them, each cut to 300 characters, redacted.
//
// Pure but for `here`, `writable` and `systemVersion`; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::app::Help {

inline constexpr std::int64_t kMinContext = 2048;   // smaller contexts are a finding
inline constexpr std::size_t kLogLines = 160;        // lines of the log excerpt
inline constexpr std::size_t kLogLineCharacters = 300;
inline constexpr std::size_t kShortestName = 3;      // shorter names are never replaced

struct Who {
  std::string home;  // the user's home folder
  std::string user;  // the account name
  std::string host;  // the computer's name ("" when none)
};

// The running user's: $HOME (else the password entry's folder), the account
// name of the real user id, the host name.
Who here();

std::string redact(std::string_view text, const Who& who);

// Every non-overlapping occurrence of `target` in `text` replaced, scanning
// from the start; with `word`, only where no letter or number stands just
// before or just after it. An empty target changes nothing.
std::string replaceCI(std::string_view text, std::string_view target,
                      std::string_view replacement, bool word);

std::string withoutEmails(std::string_view line);

// The line may appear in a report.
bool reportable(std::string_view line);

// The excerpt of the whole log text (invalid UTF-8 repaired first).
std::string logExcerpt(std::string_view log, const Who& who);

// The operating system and its version as "<name> <major>.<minor>.<patch>"
// ("Linux 6.1.0"), from uname.
std::string systemVersion();

// An empty file ".write-test-<id>" can be made in `folder` (it is removed).
bool writable(const std::string& folder);

}  // namespace kelvo::app::Help
