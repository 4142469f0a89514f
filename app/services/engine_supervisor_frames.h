// engine_supervisor_frames.h: reassembly of the engine's output into frames.
//
// The engine's standard output arrives in chunks cut anywhere: inside a
// length header, inside a payload, or with several frames in one chunk. The
// frame layout is the pipe protocol's (engine/protocol/frame.h):
//
//   offset  size    meaning
//   0       4       payload length N, unsigned, little-endian
//   4       N       payload: the JSON text of one object
//
//   FrameBuffer frames;
//   auto large = frames.append(chunk, [&](std::string_view payload) { ... });
//   if (large) ...   // a header declared *large bytes, more than the limit
//
// Bytes are appended to one growing buffer and read from an offset; the
// consumed front is cut once per append, not once per frame, so a chunk
// holding many small frames costs one move of the rest.
//
// Thread-compatible: one thread at a time (the main loop's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::app {

class FrameBuffer {
 public:
  explicit FrameBuffer(std::uint32_t maxFrame) : max_(maxFrame) {}

  // Appends `chunk` and calls `each` with the payload of every whole frame
  // in it, in order. The view is valid during the call only, and `each` must
  // not touch this buffer. A header declaring more than the limit ends the
  // pass: the buffer is emptied and the declared length returned (frames
  // before it have been handed on). Otherwise returns nothing; an incomplete
  // frame stays for the next chunk.
  std::optional<std::uint64_t> append(std::string_view chunk,
                                      const std::function<void(std::string_view)>& each);

  void clear();

  // Bytes held that do not yet form a whole frame.
  std::size_t held() const { return bytes_.size() - offset_; }

 private:
  const std::uint32_t max_;
  std::string bytes_;
  std::size_t offset_ = 0;  // start of the first frame not yet handed on
};

}  // namespace kelvo::app
