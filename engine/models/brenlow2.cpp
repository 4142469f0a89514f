// brenlow2.cpp: Brenlow2 construction, warming, the operations of a family
// without drafter, pictures or taps, and the ones this build does not have.
#include <stdexcept>
#include <string>

#include "engine/models/brenlow2.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

constexpr const char* kNoRollback = "Brenlow 2 has no drafter: nothing to roll back";

}  // namespace

Brenlow2::Brenlow2(metal::MetalCtx& context, const std::string& folder, const json::Value& cfg, std::uint64_t,
                   const std::function<void(float)>&)
    : ctx(context), saved_counter(std::make_shared<std::uint64_t>(0)) {
  // The type first: no other key of a foreign configuration is read.
  if (cfg["model_type"].as_string() != "brenlow2_loop") throw std::runtime_error(kNotBrenlowMessage);
  config = Brenlow2Config::from_json(cfg);
  config.check();
  summary_.model_type = "brenlow2_loop";
  summary_.family = "brenlow2";
  summary_.hidden_size = config.hidden_size;
  summary_.layers = config.num_hidden_layers;
  summary_.vocab_size = config.unpadded_vocab_size;
  summary_.eos_ids = config.eos_ids;
  local_visits = config.local_visit_count();
  tensors.open(folder);
  wrap_text_runs();
  bind_weights();
}

Brenlow2::~Brenlow2() = default;

void Brenlow2::warm_weights() { ctx.warm(run_buffers); }

double Brenlow2::run_passes(const std::vector<metal::PassPlanT<metal::GBuf>>& plans) {
  double seconds = 0;
  for (const auto& plan : plans) seconds += run(plan);
  return seconds;
}

void Brenlow2::set_rope_delta(int, int delta) {
  if (delta != 0) throw std::runtime_error("Brenlow 2: pictures are not supported yet");
}

void Brenlow2::set_taps(const std::vector<int>& layer_list) {
  if (!layer_list.empty()) throw std::runtime_error("Brenlow 2: layer taps are not supported yet");
}

void Brenlow2::rollback(int, int, int) { throw std::logic_error(kNoRollback); }
void Brenlow2::rollback_path(int, int, const std::vector<int>&) { throw std::logic_error(kNoRollback); }

}  // namespace kelvo
