// database_bench: the Store's cost beside SQLite's own command-line tool.
//
// A database of 1,000 conversations with 100 messages each (100,000
// messages, a few hundred bytes of text each) is made once through the
// Store. Then, on the same file:
//   addMessage  N calls of Store::addMessage, each one a latency sample;
//               reference: the `sqlite3` command running the same four
//               statements per message (largest created, insert, touch,
//               read back) as literal SQL, N times, in one process whose
//               start-up (an empty run) is subtracted.
//   search      M calls of Store::conversations with a word found in a few
//               messages (LIKE over every message); reference: `sqlite3`
//               running the same SELECT M times.
// Each figure is the best of several runs. The folder is /tmp (a disk, so
// every commit's fsync counts, as in the application) and, second, /dev/shm
// (no fsync cost: what remains is the statement work).
// Target: each ratio (Store / sqlite3) within 1.5.
//
//   bench_database [runs]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/services/database.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvo::app::Paths;
using kelvo::app::Store;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string words(int i) {
  static const char* const w[] = {"budget", "plan", "river", "table", "quiet", "orange",
                                  "market", "letter", "window", "engine", "garden", "silver"};
  std::string s;
  for (int k = 0; k < 40; ++k) {
    s += w[(i * 7 + k * 13) % 12];
    s += ' ';
  }
  if (i % 25000 == 7) s += "needle ";
  return s;
}

// Seconds for `sqlite3 <db> < script`, output discarded.
double sqliteTool(const std::string& db, const std::string& script, const std::string& folder) {
  const std::string file = folder + "/script.sql";
  std::ofstream(file) << script;
  const std::string command = "sqlite3 '" + db + "' < '" + file + "' > /dev/null";
  const auto t0 = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "sqlite3 failed\n");
    std::exit(1);
  }
  return seconds(t0, Clock::now());
}

void measure(const std::string& base, int runs) {
  char name[256];
  std::snprintf(name, sizeof name, "%s/kelvo-bench-XXXXXX", base.c_str());
  if (!::mkdtemp(name)) return;
  const std::string folder = name;
  const Paths paths = Paths::at(folder + "/support");
  std::vector<std::string> convs;
  {
    Store store(paths, {[](std::string) {}, nullptr});
    store.exec("BEGIN;");
    for (int c = 0; c < 1000; ++c) {
      convs.push_back((*store.createConversation("model"))["id"].as_string());
      for (int m = 0; m < 100; ++m) {
        std::string id = "m";
        id += std::to_string(c * 100 + m);
        store.run("INSERT INTO messages (id, conv_id, role, content, created) VALUES (?, ?, ?, ?, ?)",
                  {id, convs.back(), m % 2 ? "assistant" : "user",
                   words(c * 100 + m), 1.7e9 + c * 100 + m});
      }
    }
    store.exec("COMMIT;");
  }
  const int kAdds = 200, kSearches = 10;
  const double empty = sqliteTool(paths.database, "", folder);
  double bestAdd = 1e9, bestAddTool = 1e9, bestSearch = 1e9, bestSearchTool = 1e9;
  std::vector<double> samples;
  for (int r = 0; r < runs; ++r) {
    {
      Store store(paths, {[](std::string) {}, nullptr});
      const auto t0 = Clock::now();
      for (int i = 0; i < kAdds; ++i) {
        const auto a = Clock::now();
        store.addMessage(convs[i % convs.size()], "user", words(i));
        samples.push_back(seconds(a, Clock::now()));
      }
      bestAdd = std::min(bestAdd, seconds(t0, Clock::now()) / kAdds);
      const auto t1 = Clock::now();
      for (int i = 0; i < kSearches; ++i) store.conversations("needle");
      bestSearch = std::min(bestSearch, seconds(t1, Clock::now()) / kSearches);
    }
    std::string script;
    for (int i = 0; i < kAdds; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "t%d-%d", r, i);
      const std::string conv = convs[i % convs.size()];
      char created[64];
      std::snprintf(created, sizeof created, "%.6f", 1.8e9 + r * 1000 + i);
      script += "SELECT MAX(created) AS last FROM messages WHERE conv_id = '" + conv + "';\n";
      script += "INSERT INTO messages (id, conv_id, role, content, created, run, status, effort,"
                " parent, version, kind) VALUES ('" + std::string(id) + "', '" + conv + "', 'user', '" +
                words(i) + "', " + created + ", NULL, NULL, NULL, NULL, NULL, NULL);\n";
      script += "UPDATE conversations SET updated = " + std::string(created) + " WHERE id = '" +
                conv + "';\n";
      script += "SELECT * FROM messages WHERE id = '" + std::string(id) + "';\n";
    }
    bestAddTool = std::min(bestAddTool, (sqliteTool(paths.database, script, folder) - empty) / kAdds);
    script.clear();
    for (int i = 0; i < kSearches; ++i) {
      script += "SELECT * FROM conversations WHERE title LIKE '%needle%' ESCAPE '\\' OR id IN"
                " (SELECT conv_id FROM messages WHERE content LIKE '%needle%' ESCAPE '\\')"
                " ORDER BY updated DESC;\n";
    }
    bestSearchTool =
        std::min(bestSearchTool, (sqliteTool(paths.database, script, folder) - empty) / kSearches);
  }
  std::sort(samples.begin(), samples.end());
  std::printf("%s (%zu messages)\n", base.c_str(), static_cast<std::size_t>(100000));
  std::printf("  addMessage  %8.3f ms  (median %.3f, p99 %.3f)  sqlite3 %8.3f ms  ratio %.2f"
              "  (target <= 1.5)\n",
              bestAdd * 1e3, samples[samples.size() / 2] * 1e3,
              samples[samples.size() * 99 / 100] * 1e3, bestAddTool * 1e3, bestAdd / bestAddTool);
  std::printf("  search      %8.3f ms                              sqlite3 %8.3f ms  ratio %.2f"
              "  (target <= 1.5)\n",
              bestSearch * 1e3, bestSearchTool * 1e3, bestSearch / bestSearchTool);
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  measure("/tmp", runs);
  if (::access("/dev/shm", W_OK) == 0) measure("/dev/shm", runs);
  return 0;
}
