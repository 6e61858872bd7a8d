#pragma once

// Internal to encoding/: picks the SIMD loops at run time, so one binary
// runs on any x86-64 and still uses AVX2 where the CPU has it.

#if defined(__x86_64__) || defined(__i386__)
#define ULVEXOCR_ENCODING_X86 1
#endif

namespace ulvexocr::encoding_internal {

inline bool CpuHasAvx2() {
#ifdef ULVEXOCR_ENCODING_X86
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

}  // namespace ulvexocr::encoding_internal
