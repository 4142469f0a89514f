// kelvo-tokenize: a test tool for the byte-level tokenizer (not installed).
//
//   kelvo-tokenize TOKENIZER_JSON [--special]   one JSON string per input line,
//                                               one JSON array of ids per output line
//   kelvo-tokenize TOKENIZER_JSON --decode      one JSON array of ids per line,
//                                               one JSON string per output line
//
// Exit status: 0 when every line was converted, 1 on a line that is not the
// expected JSON (the error goes to stderr with its line number), 2 on a bad
// command line or a tokenizer that does not load.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/tokenizer.h"
#include "engine/protocol/json/json.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: kelvo-tokenize TOKENIZER_JSON [--special | --decode]\n");
  return 2;
}

int bad_line(long number, const char* what) {
  std::fprintf(stderr, "kelvo-tokenize: line %ld: %s\n", number, what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage();
  bool special = false;
  bool decode = false;
  if (argc == 3) {
    if (std::strcmp(argv[2], "--special") == 0) {
      special = true;
    } else if (std::strcmp(argv[2], "--decode") == 0) {
      decode = true;
    } else {
      return usage();
    }
  }
  std::unique_ptr<kelvo::Tokenizer> tokenizer;
  try {
    tokenizer = kelvo::Tokenizer::load(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo-tokenize: %s\n", e.what());
    return 2;
  }

  std::string line;
  std::string out;
  for (long number = 1; std::getline(std::cin, line); ++number) {
    kelvo::json::Value input;
    if (!kelvo::json::parse(line, input)) return bad_line(number, "not JSON");
    out.clear();
    if (decode) {
      if (!input.is_array()) return bad_line(number, "expected an array of token ids");
      std::vector<std::int32_t> ids;
      for (const kelvo::json::Value& id : input.items()) {
        if (!id.is_number()) return bad_line(number, "expected an array of token ids");
        ids.push_back(static_cast<std::int32_t>(id.as_int(-1)));
      }
      kelvo::json::write_string(out, tokenizer->decode(ids));
    } else {
      if (!input.is_string()) return bad_line(number, "expected a JSON string");
      kelvo::json::Value ids = kelvo::json::Value::array();
      for (std::int32_t id : tokenizer->encode(input.as_string(), special)) ids.push(id);
      ids.write(out);
    }
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}
