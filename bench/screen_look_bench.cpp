// screen_look_bench: looks of the real helper program at a window of about
// 2,000 controls (the fixture program's "Many" window: 40 x 50 buttons and
// labels) under the private desktop of the helper's tests.
//
// A look's tree walk has a budget of 0.4 s, tested before each node, so it may
// run over by one node's reads. Each run is one look of one helper process
// (the first, which also sets up the window's pictures, is not counted); the
// look's own `timings` give the walk's seconds and the nodes it took. The reference, measured in the
// same run and in this process, is one node's reads: the ten attributes and
// the children of each of the window's first 300 nodes, through the same
// accessibility layer, averaged.
//
//   walk       seconds of the look's walk (median of the runs)
//   ratio      walk / 0.4 s                       (target <= 1.1)
//   overrun    (walk - 0.4 s) / one node's reads  (how many nodes' reads over)
//   share      nodes taken within the budget / 2,000 controls
//
//   bench_screen_look [runs]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "engine/protocol/json/json.h"
#include "macos-helper/screen_look.h"
#include "platform/atspi/accessibility.h"
#include "macos-helper/testbed/child_process.h"
#include "platform/x11/ewmh_display.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvo::helper::testing::Child;

// Seconds per node: the ten attributes and up to 500 children of each of the
// first `count` nodes of the window's tree, breadth first.
double one_node_reads(std::int32_t pid, const kelvo::helper::Rect& frame, int count) {
  using namespace kelvo::platform::atspi;
  Element app = application_element(pid);
  set_messaging_timeout(app, kelvo::helper::kMessagingTimeout);
  const Element win = kelvo::helper::windowElement(app, frame);
  if (!win) return 0;
  const std::vector<std::string_view> names(std::begin(kelvo::helper::kFetched), std::end(kelvo::helper::kFetched));
  std::deque<Element> queue{win};
  int read = 0;
  const auto start = Clock::now();
  while (!queue.empty() && read < count) {
    Element e = queue.front();
    queue.pop_front();
    copy_attributes(e, names);
    for (Element& c : copy_children(e, kelvo::helper::kWalkChildren)) queue.push_back(std::move(c));
    ++read;
  }
  return read ? std::chrono::duration<double>(Clock::now() - start).count() / read : 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ::signal(SIGPIPE, SIG_IGN);
  Child bed({"/bin/sh", KELVO_TESTBED, "3300x2300"});
  for (std::string l = bed.line(); l != "ready"; l = bed.line()) {
    if (l.empty()) {
      std::fprintf(stderr, "the test bed did not come up\n");
      return 1;
    }
    const auto eq = l.find('=');
    ::setenv(l.substr(0, eq).c_str(), l.substr(eq + 1).c_str(), 1);
  }
  Child fixture({KELVO_WINDOW_FIXTURE, "many"});
  if (fixture.line() != "up") {
    std::fprintf(stderr, "the fixture did not come up\n");
    bed.end(false);
    return 1;
  }
  std::uint32_t id = 0;
  kelvo::helper::Rect frame;
  for (const auto& w : kelvo::platform::x11::EwmhDisplay::open()->windows_front_to_back()) {
    if (w.name == "Many") {
      id = w.id;
      frame = {w.frame.x, w.frame.y, w.frame.width, w.frame.height};
    }
  }
  const std::string dir = "/tmp/kelvo-look-bench-" + std::to_string(::getpid());
  std::vector<double> walks, ratios, shares, totals;
  double per_node = 0;
  // One helper for all looks, as its client keeps it: the first look also
  // redirects the window for its pictures, which makes the application
  // redraw it, and is left out of the figures.
  Child helper({KELVO_HELPER});
  for (int r = 0; r <= runs; ++r) {
    helper.send(R"({"id":1,"op":"screen_look","dir":")" + dir + R"(","windowId":)" + std::to_string(id) + "}");
    kelvo::json::Value reply;
    if (!kelvo::json::parse(helper.line(), reply) || !reply["ok"].as_bool(false)) {
      std::fprintf(stderr, "the look failed: %s\n", reply.dump().c_str());
      break;
    }
    const kelvo::json::Value& t = reply["timings"];
    if (r == 0) {
      std::printf("first look (redirects the window): walk %.3f s, nodes %.0f, total %.3f s\n",
                  t["walk"].as_number(0), t["nodes"].as_number(0), t["total"].as_number(0));
      continue;
    }
    const double walk = t["walk"].as_number(0), nodes = t["nodes"].as_number(0);
    // The reference beside each look, so that both see the same load.
    const double node = one_node_reads(fixture.pid, frame, 300);
    per_node = std::max(per_node, node);
    walks.push_back(walk);
    ratios.push_back(walk / kelvo::helper::kWalkSeconds);
    shares.push_back(nodes / 2000);
    totals.push_back(t["total"].as_number(0));
    std::printf("run %d: walk %.3f s, nodes %.0f, elements %zu, total %.3f s (capture %.3f, ocr %.3f); "
                "one node's reads %.3f ms\n",
                r, walk, nodes, reply["elements"].size(), t["total"].as_number(0), t["capture"].as_number(0),
                t["ocr"].as_number(0), node * 1e3);
  }
  const double walk = median(walks);
  std::printf("walk      %.3f s (median of %zu), budget %.3f s\n", walk, walks.size(), kelvo::helper::kWalkSeconds);
  std::printf("ratio     %.3f of the budget (target <= 1.1)\n", median(ratios));
  std::printf("overrun   %.1f node reads (one node's reads %.3f ms, measured beside)\n",
              per_node > 0 ? (walk - kelvo::helper::kWalkSeconds) / per_node : 0, per_node * 1e3);
  std::printf("share     %.3f of the 2000 controls' nodes read within the budget\n", median(shares));
  std::printf("look      %.3f s in all (median)\n", median(totals));
  helper.end(false);
  fixture.end(true);
  bed.end(false);
  std::string rm = "rm -rf " + dir;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
