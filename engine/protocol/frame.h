// frame.h: the frames of the engine pipe protocol.
//
// Both directions carry the same frame: a length, then that many bytes of UTF-8
// JSON text holding one object.
//
//   offset  size    meaning
//   0       4       body length N, unsigned, little-endian; N <= 67,108,864
//   4       N       body: one JSON object, compact text (N may be 0)
//
// An incoming header above the limit is a fatal protocol error: the stream can
// no longer be trusted, so nothing after the header is read. An outgoing
// message above the limit is never written (the server decides what to send
// in its place).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::worker {

inline constexpr std::uint32_t kMaxFrameBytes = 67108864;   // 64 MiB
inline constexpr std::size_t kFramePieceBytes = 1048576;    // body read per piece
inline constexpr int kFramePollMs = 100;                    // wait between stop checks

// Results of read_frame_ex.
inline constexpr int kFrameRead = 0;      // a whole frame is in the text
inline constexpr int kFrameClosed = 1;    // end of input or a read error, also mid-frame
inline constexpr int kFrameTooLarge = 2;  // the header declares more than kMaxFrameBytes

// The body length that a 4-byte frame header declares.
inline std::uint32_t frame_length(const unsigned char* header) {
  return std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
         std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
}

// Reads one frame from `fd` into `out` (cleared first). The body is read in
// pieces of at most kFramePieceBytes, the text grown by each piece just before
// it is read, so a header that lies costs at most one piece of memory. Reads
// interrupted by a signal are repeated.
//
// With `stop`, every read first waits for input at most kFramePollMs at a time
// and gives kFrameClosed once `*stop` is true, so a reader stuck in the middle
// of a frame from a silent peer can still be ended. Without it reads block.
int read_frame_ex(int fd, std::string& out, const std::atomic<bool>* stop = nullptr);

// Writes `text` as one frame to `fd`, looping over partial writes and repeating
// interrupted ones. Returns false on any other write error; the frame may then
// be cut. REQUIRES: text.size() <= kMaxFrameBytes.
bool write_frame(int fd, std::string_view text);

}  // namespace kelvo::worker
