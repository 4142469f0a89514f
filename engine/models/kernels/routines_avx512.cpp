// routines_avx512.cpp: the routine bodies on the avx512 path (-mavx512f -mavx512bw -mavx512vl -mavx512dq
// -mavx512vnni).
#define KELVO_VEC_ISA 2
#define KELVO_ROUTINES_TABLE kAvx512Routines
#include "engine/models/kernels/routines.inc"
