// vec_check_scalar.cpp: the vector layer check on the scalar path.
#define KELVO_VEC_ISA 0
#include "engine/models/kernels/vec_check.inc"
