// Clock-time sums: a time of day plus or minus durations.
#include "engine/reason/clock_sum.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvo::reason {
namespace {

TEST(ClockSum, ReadsTheTableOfCases) {
  struct Case {
    const char *text, *want;
  } cases[] = {
      {"9:30 + 45 min", "10:15"},
      {"23:30 + 2 hours", "01:30"},
      {"9:00 - 30 min", "08:30"},
      {"10:00 + 1:15", "11:15"},
      {"12:00 - 13:00", "23:00"},
      {"9:15 + 2 hours and 30 minutes", "11:45"},
      {"9:15 + 2 Hours 30 Min", "11:45"},
      {"8:00 + 1.5 h", "09:30"},
      {"8:00 + (2 * 15) min", "08:30"},
      {"9:30", ""},
      {"9:30 + 45", ""},
      {"9:30 + 45 min later", ""},
      {"123:45 + 5 min", ""},
      {"departs 9:30, arrives 9:30 + 20 min", "09:50"},
      {"9:00 + 2h30", ""},
      {"9:00 + 1,5 h", ""},
      {"0:00 - 1 min", "23:59"},
      {"7:05 + 10 mins.", ""},   // the full stop is no operator
      {"7:05 + 10 HR", "17:05"},
      {"7:05 + 10 hm", ""},      // h followed by a letter, and no row fits
      // A start needs hours 0..23 and minutes 0..59, a time term minutes 0..59.
      {"9:75 + 5 min", ""},
      {"23:59 + 1 min", "00:00"},
      {"24:00 + 1 min", ""},
      {"10:00 + 0:75", ""},
      {"10:00 + 0:59", "10:59"},
      // Totals no integer can hold give nothing.
      {"9:00 + 99999999999999999999 min", ""},
      {"9:00 + 999999999999 min", "19:39"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clock_sum(c.text), c.want);
  }
}

TEST(ClockSum, DeepNestingInADurationIsRefused) {
  const std::string deep = "9:00 + " + std::string(5000, '(') + "1" + std::string(5000, ')') + " min";
  EXPECT_EQ(clock_sum(deep), "");
  const std::string fine = "9:00 + " + std::string(20, '(') + "1" + std::string(20, ')') + " min";
  EXPECT_EQ(clock_sum(fine), "09:01");
}

TEST(ClockSum, TimeUnitWordsMatchTheirFirstRow) {
  struct Case {
    const char* text;
    int minutes;
    size_t moved;
  } cases[] = {{"Hours", 60, 5}, {"HR", 60, 2},  {"min.", 1, 3}, {"hm", 0, 0},
               {"ms", 0, 0},     {"m", 1, 1},    {"", 0, 0},     {"hourly", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    size_t pos = 0;
    EXPECT_EQ(time_unit_at(text, text.size(), pos), c.minutes);
    EXPECT_EQ(pos, c.moved);
  }
}

}  // namespace
}  // namespace kelvo::reason
