// engine_supervisor_frames.cpp: FrameBuffer (layout in the header).
#include "app/services/engine_supervisor_frames.h"

#include "engine/protocol/frame.h"

namespace kelvo::app {

std::optional<std::uint64_t> FrameBuffer::append(
    std::string_view chunk, const std::function<void(std::string_view)>& each) {
  bytes_.append(chunk);
  for (;;) {
    const std::size_t left = bytes_.size() - offset_;
    if (left < 4) break;
    const std::uint32_t n =
        worker::frame_length(reinterpret_cast<const unsigned char*>(bytes_.data() + offset_));
    if (n > max_) {
      clear();
      return n;
    }
    if (left - 4 < n) {
      // Room for the whole frame now, so that its chunks append without
      // growing the buffer step by step.
      bytes_.reserve(offset_ + 4 + n);
      break;
    }
    each(std::string_view(bytes_).substr(offset_ + 4, n));
    offset_ += 4 + std::size_t{n};
  }
  if (offset_ > 0) {
    bytes_.erase(0, offset_);
    offset_ = 0;
  }
  return std::nullopt;
}

void FrameBuffer::clear() {
  bytes_.clear();
  bytes_.shrink_to_fit();
  offset_ = 0;
}

}  // namespace kelvo::app
