// json_bench: parse and write speed of json::Value beside RapidJSON's DOM on
// the same input, in the same run.
//
// The input is made in memory: a JSON array shaped like a recording, many
// small event objects with short nested parts, about 20 MB written compactly
// by our own writer. Each measurement is the best of several runs; freeing a
// parsed document is outside the timed part for both libraries.
//
// Writing is timed twice: into a fresh string, which includes the cost of
// getting the memory (a 20 MB text needs blocks above malloc's first mmap
// limit, whose pages are faulted in anew unless the allocator keeps them),
// and into a string kept from the previous run, which is the writer itself
// and how frames are written (into one reused buffer). Target for each row:
// at most 1.5x RapidJSON's time.
//
//   bench_json [megabytes] [runs]

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/protocol/json/json.h"

namespace {

using kelvo::json::Value;
using Clock = std::chrono::steady_clock;

// A small fixed generator so every run sees the same document.
struct Rng {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 16);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

const char* const kWords[] = {
    "the", "answer", "draft", "considers", "branch", "model", "token", "quickly",
    "résumé", "naïve", "über", "记录", "step", "\"quoted\"", "line\nbreak", "tab\there",
    "probability", "of", "a", "wider", "search", "over", "candidate", "replies",
};
const char* const kTypes[] = {"branch.delta", "branch.delta", "branch.delta", "token",
                              "round.start", "load.progress", "branch.done"};

std::string words(Rng& rng, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (i) s += ' ';
    s += kWords[rng.below(sizeof kWords / sizeof kWords[0])];
  }
  return s;
}

Value make_event(Rng& rng, int id) {
  static const char kHex[] = "0123456789abcdef";
  std::string run(16, '0');
  for (char& c : run) c = kHex[rng.below(16)];
  Value ev = Value::object();
  ev.set("type", kTypes[rng.below(sizeof kTypes / sizeof kTypes[0])]);
  ev.set("run", std::move(run));
  ev.set("t", id * 0.001 + rng.below(1000) / 1000.0);
  ev.set("id", id);
  ev.set("text", words(rng, 3 + static_cast<int>(rng.below(14))));
  if (rng.below(3) == 0) {
    Value& meta = ev.set("meta", Value::object());
    meta.set("slot", static_cast<int>(rng.below(8)));
    meta.set("final", rng.below(2) == 0);
    meta.set("score", -static_cast<double>(rng.below(100000)) / 997.0);
    Value& tokens = meta.set("tokens", Value::array());
    for (int i = 0, n = 1 + static_cast<int>(rng.below(6)); i < n; ++i) {
      tokens.push(static_cast<int>(rng.below(150000)));
    }
  }
  if (rng.below(5) == 0) ev.set("fraction", 0.25f * static_cast<float>(rng.below(5)));
  return ev;
}

std::string make_document(std::size_t target_bytes) {
  Rng rng;
  Value doc = Value::array();
  std::size_t approx = 0;
  for (int id = 0; approx < target_bytes; ++id) {
    approx += doc.push(make_event(rng, id)).dump().size() + 1;
  }
  return doc.dump();
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Best (smallest) time of each measurement over the runs. The measurements
// of both libraries take turns inside every run, so a slow spell of the
// machine hits both alike.
struct Times {
  double parse = 1e30;
  double write_fresh = 1e30;   // into a new string or buffer
  double write_reused = 1e30;  // into one kept from the previous run (cleared)
  void keep(double& best, double s) { best = s < best ? s : best; }
};

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 20.0;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;

  const std::string text = make_document(static_cast<std::size_t>(megabytes * 1e6));
  const double mb = static_cast<double>(text.size()) / 1e6;

  Value ours;
  rapidjson::Document rj;
  Times our_times, rj_times;
  std::string our_buffer;
  rapidjson::StringBuffer rj_buffer;
  std::size_t our_out = 0, rj_out = 0;
  for (int run = 0; run < runs; ++run) {
    // Parse; freeing the previous document is not timed.
    ours = Value();
    auto t0 = Clock::now();
    if (!kelvo::json::parse(text, ours)) std::abort();
    our_times.keep(our_times.parse, seconds_since(t0));

    rj = rapidjson::Document();
    t0 = Clock::now();
    rj.Parse(text.data(), text.size());  // strings copied into its pool
    rj_times.keep(rj_times.parse, seconds_since(t0));
    if (rj.HasParseError() || rj.Size() != ours.size()) std::abort();

    // Write into a fresh string.
    {
      std::string out;
      t0 = Clock::now();
      ours.write(out);
      our_times.keep(our_times.write_fresh, seconds_since(t0));
      if (out != text) std::abort();  // the input came from this writer
      our_out = out.size();
    }
    {
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      t0 = Clock::now();
      rj.Accept(writer);
      rj_times.keep(rj_times.write_fresh, seconds_since(t0));
      rj_out = buffer.GetSize();
    }
    // Write into a buffer kept from the previous run.
    our_buffer.clear();
    t0 = Clock::now();
    ours.write(our_buffer);
    our_times.keep(our_times.write_reused, seconds_since(t0));

    rj_buffer.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> writer(rj_buffer);
    t0 = Clock::now();
    rj.Accept(writer);
    rj_times.keep(rj_times.write_reused, seconds_since(t0));
  }

  const double our_mb_out = static_cast<double>(our_out) / 1e6;
  const double rj_mb_out = static_cast<double>(rj_out) / 1e6;
  std::printf("input: %.1f MB, %zu events; best of %d runs\n", mb, ours.size(), runs);
  // Target: at most this ratio of our time to RapidJSON's, for each row.
  constexpr double kTarget = 1.5;
  std::printf("%-26s %10s %10s %8s %7s %s\n", "MB/s", "ours", "rapidjson", "ratio", "target",
              "met");
  bool all_met = true;
  const auto row = [&](const char* name, double our_mb, double our_s, double rj_mb, double rj_s) {
    const bool met = our_s / rj_s <= kTarget;
    all_met = all_met && met;
    std::printf("%-26s %10.0f %10.0f %7.2fx %6.1fx %s\n", name, our_mb / our_s, rj_mb / rj_s,
                our_s / rj_s, kTarget, met ? "yes" : "NO");
  };
  row("parse", mb, our_times.parse, mb, rj_times.parse);
  row("write, fresh string", our_mb_out, our_times.write_fresh, rj_mb_out, rj_times.write_fresh);
  row("write, reused string", our_mb_out, our_times.write_reused, rj_mb_out,
      rj_times.write_reused);
  std::printf("(ratio: our time over RapidJSON's); targets %s\n",
              all_met ? "met" : "NOT all met");
  return 0;
}
