// helperkit_bench: the pure share of one look's tree walk. A walk may take up
// to 6,000 accessibility nodes within 0.4 s, most of it spent asking the
// accessibility service; the rules that classify each node (role name,
// label, value, kept frame), the look order of the kept elements and their
// records must stay a small part of that.
//
// Each run classifies 6,000 synthetic nodes (a mix of buttons, fields, static
// texts with echoes, groups and long labels with line breaks and accents),
// orders the kept ones (cap 400), builds their element records, and builds
// 350 text records. The reference, measured in the same run, copies the same
// strings and intersects the same frames: the least any classification must
// touch. Figures are the best of several runs:
//   rules      milliseconds per walk, and its share of the 0.4 s budget
//   ratio      rules / reference
//
//   bench_helperkit [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "macos-helper/HelperKit/look_format.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelvo::helper;

struct Node {
  std::string role, subrole;
  std::optional<std::string> title, description, value, help, placeholder;
  std::string parentLabel;
  Rect frame;
  bool secure = false;
};

std::vector<Node> make_nodes() {
  const char* roles[] = {"AXButton", "AXTextField", "AXStaticText", "AXGroup", "AXCheckBox", "AXLink", "AXImage"};
  std::vector<Node> nodes;
  for (int i = 0; i < 6000; ++i) {
    Node n;
    n.role = roles[i % 7];
    n.subrole = i % 50 == 0 ? "AXCloseButton" : (i % 13 == 0 ? "AXSearchField" : "");
    const std::string word = "Item " + std::to_string(i);
    if (i % 3 == 0) n.title = word;
    if (i % 5 == 0) n.description = "Caf\xC3\xA9 au lait, " + word;
    if (i % 4 == 0) n.value = i % 8 == 0 ? "1" : "typed text\nover two lines";
    if (i % 17 == 0) n.help = std::string(150, 'h') + "\n" + word;  // cut to 120
    if (i % 11 == 0) n.placeholder = "Search";
    n.parentLabel = i % 9 == 0 ? word : "Toolbar";
    n.frame = Rect{double((i * 37) % 1800), double((i * 11) % 1100), double(40 + i % 30), double(18 + i % 7)};
    n.secure = i % 97 == 0;
    nodes.push_back(std::move(n));
  }
  return nodes;
}

struct Found {
  std::string role, label, value;
  Rect frame;
  bool interactive = false;
  bool secure = false;
};

std::size_t rules_pass(const std::vector<Node>& nodes, const std::vector<FoundText>& texts, const Rect& clip) {
  std::vector<Found> found;
  for (const Node& n : nodes) {
    const std::string role = roleName(n.role, n.subrole);
    const std::string label = shownLabel(n.title, n.description, n.value, n.help, n.placeholder, role, n.subrole);
    const std::optional<Rect> kept = keptFrame(role, label, n.parentLabel, n.frame, clip, false);
    if (!kept) continue;
    found.push_back({role, label, carriedValue(role, n.secure, n.value), *kept, interactiveRoles().contains(role),
                     n.secure});
  }
  const std::vector<Found> ordered = inLookOrder(
      std::move(found), [](const Found& f) { return f.interactive; }, [](const Found& f) { return f.frame; });
  kelvo::json::Value elements = kelvo::json::Value::array();
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const Found& f = ordered[i];
    elements.push(elementRecord(i, f.role, f.label, f.value, f.frame, true, f.secure));
  }
  return elements.size() + textRecords(texts).size();
}

std::size_t reference_pass(const std::vector<Node>& nodes, const Rect& clip) {
  std::size_t kept = 0;
  std::vector<std::string> copies;
  copies.reserve(nodes.size() * 2);
  for (const Node& n : nodes) {
    copies.push_back(n.role);
    copies.push_back(n.title ? *n.title : n.description ? *n.description : n.parentLabel);
    kept += intersection(n.frame, clip).has_value();
  }
  return kept + copies.size();
}

template <class F>
double best_ms(int runs, F body) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    const auto t0 = Clock::now();
    volatile std::size_t sink = body();
    (void)sink;
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::vector<Node> nodes = make_nodes();
  std::vector<FoundText> texts;
  for (int i = 0; i < 350; ++i) {
    texts.push_back({Rect{double((i * 53) % 1700), double((i * 29) % 1000), 120, 14}, "Recognised line", 0.93f});
  }
  const Rect clip{0, 0, 1600, 1000};
  const double rules = best_ms(runs, [&] { return rules_pass(nodes, texts, clip); });
  const double reference = best_ms(runs, [&] { return reference_pass(nodes, clip); });
  std::printf("helperkit: 6000 nodes, best of %d runs\n", runs);
  std::printf("  rules      %8.3f ms per walk (%.2f%% of the 0.4 s walk budget)\n", rules, rules / 4.0);
  std::printf("  reference  %8.3f ms (copy the strings, intersect the frames)\n", reference);
  std::printf("  ratio      %8.1f x reference\n", rules / reference);
  return 0;
}
