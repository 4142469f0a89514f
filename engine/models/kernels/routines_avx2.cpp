// routines_avx2.cpp: the routine bodies on the avx2 path (-mavx2 -mfma -mf16c).
#define KELVO_VEC_ISA 1
#define KELVO_ROUTINES_TABLE kAvx2Routines
#include "engine/models/kernels/routines.inc"
