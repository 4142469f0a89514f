// speakable.h: reply text made speakable, and the word table applied before
// speaking.
//
// speakable() reads the reply line by line (a carriage return before the
// line feed removed) with two states, in-code and in-table, both off at
// first; t is the line trimmed of white space:
//
//   t begins with ``` or ~~~ (3+ bytes)  outside code: the code note and a
//                                        space, enter in-code; inside: leave
//   in-code                              the line is dropped
//   t empty                              dropped; leave in-table
//   t begins with "|"                    outside a table: the table note and a
//                                        space, enter in-table; else dropped
//   t only of " ", "*", "-", "=", "_"    a rule line: dropped; leave in-table
//   otherwise                            the leading run of "#", "*", "-",
//                                        ">", "•" and the white space after it
//                                        removed, then a leading "12." or
//                                        "12)" with the white space after it;
//                                        the rest without "#", "*", "_", "`",
//                                        "|", and a space; leave in-table
//
// Finally the words (split at Unicode white space) are joined by single
// spaces. An unclosed fence hides the rest of the reply.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::speech {

inline constexpr std::string_view kCodeNote = "The code is shown on screen.";
inline constexpr std::string_view kTableNote = "The table is shown on screen.";

std::string speakable(std::string_view reply);

}  // namespace kelvo::speech

namespace kelvo::names {

// The word table: written forms said another way ("Dr" → "Doctor").
class Said {
 public:
  struct Entry {
    std::string written;
    std::string spoken;
  };

  Said() = default;
  explicit Said(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // Each entry in order, on the text the previous ones produced: every
  // exact, case-sensitive, non-overlapping occurrence of its written form,
  // left to right, whose neighbouring characters (when there are any) are
  // not alphanumeric, is replaced by the spoken form. Entries with an empty
  // written form are skipped.
  std::string apply(std::string_view text) const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace kelvo::names
