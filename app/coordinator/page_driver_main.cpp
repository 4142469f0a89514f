// page_driver_main.cpp: kelvo-page-driver, the application's coordinator on
// its GLib main loop as the `kelvo` program makes it (Setup::application(),
// so the support folder is $KELVO_SUPPORT's and the engine the one beside
// this program), with a page on standard input and output instead of a
// window (test-only program).
//
// Each input line is one page command {"name": ..., "args": {...}}; its
// answer is written as one line {"reply": <result>} or {"error": {"code",
// "message"}}; each batch of page events as one line {"batch": [...]}.
// The program runs until it is killed or its input ends. Argument: the
// kelvo-engine to start (default: the one beside the program).
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/coordinator/coordinator.h"
#include "app/services/glib_loop.h"
#include "app/services/json_text.h"

namespace {

using namespace kelvo;
using namespace kelvo::app;

void writeLine(const json::Value& v) {
  const std::string line = jsonString(v) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class LinePage final : public PageHost {
 public:
  void send(std::vector<json::Value> batch) override {
    json::Value events = json::Value::array();
    for (json::Value& e : batch) events.push(std::move(e));
    json::Value line = json::Value::object();
    line.set("batch", std::move(events));
    writeLine(line);
  }
  void saved() override {}
  AttachedFiles::OpenPanel* openPanel() override { return nullptr; }
  Export::SavePanel* savePanel() override { return nullptr; }
};

}  // namespace

int main(int argc, char** argv) {
  GLibLoop loop;
  Coordinator::Setup setup = Coordinator::Setup::application();
  if (argc > 1) setup.engine = argv[1];  // the engine, when not beside this program
  Coordinator core(loop, std::move(setup));
  auto page = std::make_shared<LinePage>();
  core.ui = page;
  core.start();
  std::thread reader([&loop, &core] {
    std::string text;
    while (std::getline(std::cin, text)) {
      loop.post([&core, text] {
        const std::optional<json::Value> command = parseJSON(text);
        if (!command) return;
        core.handle((*command)["name"].as_string(""), (*command)["args"],
                    [](std::optional<json::Value> result, std::optional<AppError> error) {
                      json::Value line = json::Value::object();
                      if (error) {
                        json::Value e = json::Value::object();
                        e.set("code", error->code);
                        e.set("message", error->message);
                        line.set("error", std::move(e));
                      } else {
                        line.set("reply", result ? *result : json::Value::object());
                      }
                      writeLine(line);
                    });
      });
    }
    loop.post([&loop] { loop.quit(); });
  });
  loop.run();
  core.quit();
  reader.join();
  return 0;
}
