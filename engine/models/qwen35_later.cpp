// qwen35_later.cpp: the model operations whose stages this build does not
// have yet. Each refuses with "<operation>: not available in this build"
// rather than answer with made-up state; the stage that builds an operation
// replaces its definition here.
#include <stdexcept>
#include <string>

#include "engine/models/qwen35.h"

namespace kelvo {
namespace {

[[noreturn]] void later(const char* operation) {
  throw std::runtime_error(std::string(operation) + ": not available in this build");
}

}  // namespace

void Qwen35::encode_mtp4(gpu::ComputeEncoder*, std::uint32_t, const metal::GBuf&, const metal::GBuf&,
                         const metal::GBuf&, const metal::GBuf&, bool, const metal::GBuf&) {
  later("encode_mtp4");
}

}  // namespace kelvo
