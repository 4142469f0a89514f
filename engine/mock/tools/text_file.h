// text_file.h: reading a whole file for the command-line tools.
#pragma once

#include <string>

namespace kelvo::worker {

// Reads the whole file at `path` (binary) into `text`; false, with `text`
// empty, when it cannot be opened or read.
bool read_text_file(const std::string& path, std::string& text);

}  // namespace kelvo::worker
