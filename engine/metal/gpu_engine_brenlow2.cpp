// gpu_engine_brenlow2.cpp: the engine over Brenlow 2 checkpoints.
#include "engine/metal/gpu_engine_impl.h"
#include "engine/models/brenlow2.h"

namespace kelvo::metal {

template class GpuEngineT<Brenlow2>;

}  // namespace kelvo::metal
