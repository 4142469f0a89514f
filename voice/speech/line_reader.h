// line_reader.h: reading a descriptor line by line, as the voice process
// reads its requests and the helper client reads the helper's replies.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace kelvo::speech {

// Reads `fd` through a buffer of `chunk` bytes until its end or a read
// error, handing each line to `take` without its line feed and one carriage
// return before it; stops early when `take` returns false. A last line
// without a line feed is handed too (with a final carriage return removed
// only when `trim_last` is set). Returns false when `take` stopped it.
bool read_lines(int fd, std::size_t chunk, bool trim_last, const std::function<bool(std::string_view)>& take);

}  // namespace kelvo::speech
