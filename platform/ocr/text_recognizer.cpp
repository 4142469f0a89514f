// text_recognizer.cpp: Tesseract behind one lock.
#include "platform/ocr/text_recognizer.h"

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <memory>
#include <mutex>

namespace kelvo::platform::ocr {
namespace {

struct Engine {
  std::mutex mutex;
  std::unique_ptr<tesseract::TessBaseAPI> api;  // guarded by mutex; null until loaded
  bool tried = false;                           // guarded by mutex
};

Engine& engine() {
  static Engine* e = new Engine();  // kept for the process, like the loaded model
  return *e;
}

// Loads the model under the engine's lock; true when usable.
bool load(Engine& e) {
  if (e.tried) return e.api != nullptr;
  e.tried = true;
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // Language correction off: the word lists are init-only settings.
  std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg"};
  std::vector<std::string> values = {"0", "0"};
  if (api->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) return false;
  api->SetPageSegMode(tesseract::PSM_AUTO);
  api->SetVariable("debug_file", "/dev/null");  // its notices are nobody's business here
  // Lines only: the table finder merges regions in a search that grows with
  // the square of the text blocks and takes minutes on a window of a few
  // thousand small controls; it adds nothing to the lines found.
  api->SetVariable("textord_tabfind_find_tables", "0");
  e.api = std::move(api);
  return true;
}

}  // namespace

bool warm() {
  Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  return load(e);
}

std::vector<Line> recognise_lines(const std::uint8_t* rgba, int width, int height) {
  std::vector<Line> out;
  if (rgba == nullptr || width < 1 || height < 1) return out;
  Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (!load(e)) return out;
  tesseract::TessBaseAPI& api = *e.api;
  // Tesseract runs parts of its network on OpenMP threads, which spin while
  // they wait; on a busy machine that costs several times the work. Dynamic
  // teams let the runtime take fewer threads when the machine is loaded
  // (the setting belongs to the calling thread).
  omp_set_dynamic(1);
  api.SetImage(rgba, width, height, 4, width * 4);
  api.SetSourceResolution(96);  // screen pictures
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    return out;
  }
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    const auto level = tesseract::RIL_TEXTLINE;
    do {
      std::unique_ptr<char[]> text(it->GetUTF8Text(level));
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!text || !it->BoundingBox(level, &left, &top, &right, &bottom)) continue;
      Line line;
      line.text = text.get();
      line.box = {double(left) / width, 1.0 - double(bottom) / height, double(right - left) / width,
                  double(bottom - top) / height};
      float c = it->Confidence(level) / 100.0f;
      line.confidence = c < 0 ? 0 : c > 1 ? 1 : c;
      out.push_back(std::move(line));
    } while (it->Next(level));
  }
  api.Clear();
  return out;
}

}  // namespace kelvo::platform::ocr
