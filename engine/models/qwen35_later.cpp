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

std::uint64_t Qwen35::draft_layout_key() const { later("draft_layout_key"); }
std::uint64_t Qwen35::draft_cache_bytes(int) const { later("draft_cache_bytes"); }
bool Qwen35::write_draft_cache(sealed::Writer&, int, int) { later("write_draft_cache"); }
bool Qwen35::read_draft_cache(sealed::Reader&, std::uint64_t, int, int, int) { later("read_draft_cache"); }
bool Qwen35::load_mtp(const std::string&, int, std::uint64_t) { later("load_mtp"); }
void Qwen35::draft_ingest(int, int, int, int) { later("draft_ingest"); }
void Qwen35::draft_ingest_rows(int, int, const std::vector<int>&) { later("draft_ingest_rows"); }
std::vector<int> Qwen35::draft_propose(int, int, int) { later("draft_propose"); }
std::vector<int> Qwen35::draft_propose_multi(const std::vector<DraftReq>&) { later("draft_propose_multi"); }
void Qwen35::draft_copy(int, int, int) { later("draft_copy"); }
const float* Qwen35::draft_logits(int) const { later("draft_logits"); }
const RowStats* Qwen35::draft_stats(int) const { later("draft_stats"); }
const TextModel::Cand* Qwen35::draft_cands(int) const { later("draft_cands"); }

}  // namespace kelvo
