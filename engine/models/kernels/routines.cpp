// routines.cpp: the routine table of each path and of the active one.
#include "engine/models/kernels/routines.h"

namespace kelvo::kernels {

const Routines& routines_for(Isa isa) {
  switch (isa) {
    case Isa::kAvx512: return kAvx512Routines;
    case Isa::kAvx2: return kAvx2Routines;
    case Isa::kScalar: break;
  }
  return kScalarRoutines;
}

const Routines& routines() {
  static const Routines& active = routines_for(active_isa());
  return active;
}

}  // namespace kelvo::kernels
