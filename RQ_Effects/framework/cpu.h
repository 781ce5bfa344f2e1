// The processor features the vector paths use: the one place the tree asks the
// processor what it has.  Each module (and our host) probes once, on first use.
#pragma once

namespace rq::cpu {

// As the processor and the system report them (a feature whose registers the
// system does not save counts as absent).  All false off x86.
struct Features {
  bool avx2 = false;
  bool avx512f = false, avx512dq = false, avx512vl = false, avx512bw = false;
};

inline Features Detect() {
  Features f;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();  // harmless if the loader's constructors ran it already
  f.avx2 = __builtin_cpu_supports("avx2");
  f.avx512f = __builtin_cpu_supports("avx512f");
  f.avx512dq = __builtin_cpu_supports("avx512dq");
  f.avx512vl = __builtin_cpu_supports("avx512vl");
  f.avx512bw = __builtin_cpu_supports("avx512bw");
#endif
  return f;
}

inline const Features& Current() {
  static const Features f = Detect();
  return f;
}

// What the code of each region in simd.h needs.  The AVX-512 region is compiled
// for a target that includes AVX2, and the compiler mixes AVX2 instructions into
// it, so it needs AVX2 as well.
inline bool Avx2(const Features& f) { return f.avx2; }
inline bool Avx512(const Features& f) {
  return f.avx2 && f.avx512f && f.avx512dq && f.avx512vl && f.avx512bw;
}

}  // namespace rq::cpu
