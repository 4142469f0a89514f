// routines_scalar.cpp: the routine bodies on the scalar path (no instruction-set flags).
#define KELVO_VEC_ISA 0
#define KELVO_ROUTINES_TABLE kScalarRoutines
#include "engine/models/kernels/routines.inc"
