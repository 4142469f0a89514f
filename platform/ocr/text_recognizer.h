// text_recognizer.h: lines of text found in a picture.
//
//   auto lines = kelvo::platform::ocr::recognise_lines(rgba, width, height);
//   for (const auto& l : lines) ... l.text, l.box, l.confidence
//
// One request at the accurate level with language correction off: Tesseract's
// LSTM engine alone, its word lists (system and frequent words) not loaded,
// page layout found automatically (without its table finder); results are its
// text lines in its order.
// Each line gives its text as recognised (not trimmed), its box in unit
// coordinates of the picture with the origin at the lower-left corner (x to
// the right, y upwards, as the system's recogniser reports boxes) and its
// confidence from 0 to 1 (Tesseract's 0 to 100, divided by 100).
//
// The engine is loaded once per process, at the first call (`warm`), and kept;
// calls run one at a time on it. Without the English model every call finds
// nothing. Safe from any thread; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::platform::ocr {

struct Box {
  double x = 0;  // left edge, 0 .. 1 of the width
  double y = 0;  // bottom edge, 0 .. 1 of the height, from the bottom
  double width = 0;
  double height = 0;
};

struct Line {
  std::string text;
  Box box;
  float confidence = 0;  // 0 .. 1
};

// `rgba`: `height` rows of `width` x 4 bytes (red, green, blue, alpha), top
// row first. Empty for an empty picture or when the engine cannot load.
std::vector<Line> recognise_lines(const std::uint8_t* rgba, int width, int height);

// Loads the engine when it is not loaded yet; true when it is usable.
bool warm();

}  // namespace kelvo::platform::ocr
