// text_file.cpp: whole-file reads with stdio.
#include "engine/mock/tools/text_file.h"

#include <cstdio>

namespace kelvo::worker {

// Reads in 64 KiB chunks until fread returns 0, which can mean end or error; ferror tells them
// apart, and an error discards partial text.
bool read_text_file(const std::string& path, std::string& text) {
  text.clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  if (!ok) text.clear();
  return ok;
}

}  // namespace kelvo::worker
