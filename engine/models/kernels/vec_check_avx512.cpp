// vec_check_avx512.cpp: the vector layer check on the avx512 path.
#define KELVO_VEC_ISA 2
#include "engine/models/kernels/vec_check.inc"
