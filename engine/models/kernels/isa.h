// isa.h: the instruction-set path of the kernel library, chosen once at load.
//
// Paths, widest first: avx512 (AVX-512 F, BW, VL, DQ and VNNI, all five), avx2 (AVX2 + FMA + F16C),
// scalar (plain C++, the reference every other path is tested against). The
// library takes the widest path the processor supports. The environment
// variable KELVO_KERNEL_ISA ("avx512", "avx2" or "scalar") may force a
// narrower one, for tests; a wider or unknown value is ignored. The choice is
// made when the library is loaded (the loader asks kelvo_library_isa) and
// never changes afterwards.
//
// Only the files of a path (routines_avx2.cpp, routines_avx512.cpp) are
// compiled with that path's instruction-set flags; nothing else may call into
// them unless supported_isa() allows it (routines.h).
#pragma once

namespace kelvo::kernels {

enum class Isa { kScalar = 0, kAvx2 = 1, kAvx512 = 2 };

// The widest path this processor runs.
Isa supported_isa();
// `supported` narrowed by the text of KELVO_KERNEL_ISA (null: not set).
Isa choose_isa(Isa supported, const char* forced);
// The path of this process, chosen at the first call.
Isa active_isa();
const char* isa_name(Isa isa);

}  // namespace kelvo::kernels
