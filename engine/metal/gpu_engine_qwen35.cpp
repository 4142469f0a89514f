// gpu_engine_qwen35.cpp: the engine over Qwen3.5-family and Qwen4 checkpoints.
#include "engine/metal/gpu_engine_impl.h"
#include "engine/models/qwen35.h"

namespace kelvo::metal {

template class GpuEngineT<Qwen35>;

}  // namespace kelvo::metal
