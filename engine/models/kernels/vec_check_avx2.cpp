// vec_check_avx2.cpp: the vector layer check on the avx2 path.
#define KELVO_VEC_ISA 1
#include "engine/models/kernels/vec_check.inc"
