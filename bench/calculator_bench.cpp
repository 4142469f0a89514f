// Calculator cost against the length of the text before its last line. The
// writers call pending_arithmetic with the whole text at every "=", so its
// cost must not grow with what came before: a 1 MB text that ends in the same
// line as a 1 KB one may take at most 1.2x its time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/reason/calculator.h"

using namespace kelvo;

namespace {

// Lines of working, as a model writes them, up to `bytes`, then the line.
std::string working(size_t bytes, const std::string& last) {
  static const char* const lines[] = {
      "The wall is 16.8 m long and 2.4 m high, so its area matters.\n",
      "wall area = 16.8 m * 2.4 m = 40.32\n",
      "Paint covers 10 m^2 per litre; the price is 12 \xE2\x82\xAC a litre.\n",
      "The train leaves at 9:30 and the trip takes 45 min.\n"};
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) text += lines[i % 4];
  return text + last;
}

double per_call_ns(const std::string& text, int calls) {
  std::string sink;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) sink = reason::pending_arithmetic(text);
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  if (sink.empty()) std::fprintf(stderr, "the last line gave no value\n");
  return ns / calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string last = "litres = 40.32 m * 2 / 10 m =";
  const std::string small = working(1000, last), large = working(1000000, last);
  // Interleaved, so that the machine's drift falls on both alike.
  std::vector<double> as, bs;
  for (int r = 0; r < 15; ++r) {
    as.push_back(per_call_ns(small, 5000));
    bs.push_back(per_call_ns(large, 5000));
  }
  const double a = median(as), b = median(bs);
  const double ratio = b / a;
  std::printf("calculator: 1 KB text %.0f ns, 1 MB text %.0f ns per call, ratio %.2f "
              "(target <= 1.2: %s)\n",
              a, b, ratio, ratio <= 1.2 ? "met" : "missed");
  return 0;
}
