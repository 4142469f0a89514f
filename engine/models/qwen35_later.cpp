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

std::vector<int> Qwen35::propose_mtp(const std::vector<DraftReq>&) { later("propose_mtp"); }
void Qwen35::mtp_copy(int, int, int) { later("mtp_copy"); }
void Qwen35::encode_ingest_mtp(gpu::ComputeEncoder*, const std::vector<Ingest>&) { later("encode_ingest_mtp"); }

}  // namespace kelvo
