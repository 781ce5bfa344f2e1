// Vector code: the one scheme the whole tree (effects and our host) follows.
//
// Regions.  Code for an instruction set beyond the build's baseline sits between
// RQ_TARGET_BEGIN_AVX2 (or RQ_TARGET_BEGIN_AVX512) and RQ_TARGET_END: every
// function defined there, templates and lambdas included, is compiled for that
// instruction set, and nothing else in the file is.  GCC spells that a target
// pragma, Clang an attribute pragma; the macros hide the difference.  Regions
// exist only where RQ_SIMD_X86 is 1; everywhere else the baseline alone is built.
//
// Paths.  A render runs one of the paths compiled in (simd::Path) and asks
// BestPath() which: the widest whose instruction set the processor has, by the
// one probe in cpu.h.  Every path performs the same IEEE operations in the same
// order (no fused multiply-add: the build has -ffp-contract=off, and no region
// enables FMA), so every path gives the same bits and the choice changes speed
// only.
//
// Code written once over the lane count (a `*_lanes.inc` file) is compiled once
// per path by simd_paths.inc: namespace baseline (four 32-bit lanes a register:
// SSE2 on x86-64, plain vector extensions elsewhere) and, on x86, namespace avx2
// (eight lanes) inside the AVX2 region; RQ_SIMD_CALL(path, f(...)) calls the
// chosen one.  Code written for one instruction set (intrinsics) sits in that
// set's region directly, next to the portable code it stands in for.
//
// Why not GCC's target_clones: its resolvers run before a sanitizer's runtime
// starts, so sanitized builds could not have them, and an exception (a failed
// allocation) cannot unwind through a cloned function; Clang also lacks the
// flatten-into-clones behaviour the clones relied on.  Regions have none of that.
//
// RQ_SIMD_PORTABLE (a CMake option) builds only the portable baseline on x86 as
// well, so that the code non-x86 targets get is tested here.
#pragma once

#include <cfloat>
#include <cmath>

#include "cpu.h"

#if (defined(__x86_64__) || defined(__i386__)) && !defined(RQ_SIMD_PORTABLE)
#define RQ_SIMD_X86 1
#else
#define RQ_SIMD_X86 0
#endif

#if RQ_SIMD_X86
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's intrinsic headers start some vectors from themselves ("undefined"
// vectors), which its uninitialised-use check reports in optimised sanitizer
// builds; the warning is about the header's idiom, not about the code using it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#if defined(__clang__)
// A _Pragma takes one string literal: the lines below stay unbroken.
// clang-format off
#define RQ_TARGET_BEGIN_AVX2 _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define RQ_TARGET_BEGIN_AVX512 _Pragma("clang attribute push(__attribute__((target(\"avx2,avx512f,avx512dq,avx512vl,avx512bw\"))), apply_to = function)")
// clang-format on
#define RQ_TARGET_END _Pragma("clang attribute pop")
#else
#define RQ_TARGET_BEGIN_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define RQ_TARGET_BEGIN_AVX512 \
  _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,avx512f,avx512dq,avx512vl,avx512bw\")")
#define RQ_TARGET_END _Pragma("GCC pop_options")
#endif
#endif

namespace simd {

// The paths of lane-generic code.
enum class Path { kBaseline, kAvx2 };

// Whether this build and this processor can run a path.
inline bool Usable(Path p) {
  return p == Path::kBaseline || (RQ_SIMD_X86 && rq::cpu::Avx2(rq::cpu::Current()));
}
inline Path BestPath() { return Usable(Path::kAvx2) ? Path::kAvx2 : Path::kBaseline; }
// A path asked for by a test, or the baseline where it cannot run.
inline Path UsableOr(Path p) { return Usable(p) ? p : Path::kBaseline; }

// The paths of a lane file compiled with RQ_SIMD_WITH_AVX512 (simd_paths.inc):
// the two above and one on AVX-512 registers; RQ_SIMD_WIDE_CALL calls the chosen one.
enum class WidePath { kBaseline, kAvx2, kAvx512 };
inline bool Usable(WidePath p) {
  switch (p) {
    case WidePath::kBaseline:
      return true;
    case WidePath::kAvx2:
      return Usable(Path::kAvx2);
    case WidePath::kAvx512:
      return RQ_SIMD_X86 && rq::cpu::Avx512(rq::cpu::Current());
  }
  return false;
}
inline WidePath BestWidePath() {
  if (Usable(WidePath::kAvx512)) return WidePath::kAvx512;
  return Usable(WidePath::kAvx2) ? WidePath::kAvx2 : WidePath::kBaseline;
}

// The largest float not above x and the smallest float not below x (NaN stays
// NaN), for bounds that must not move inward when narrowed to single precision.
inline float FloatBelow(double x) {
  if (std::isnan(x)) return static_cast<float>(x);
  if (x >= static_cast<double>(FLT_MAX)) return FLT_MAX;
  if (x < -static_cast<double>(FLT_MAX)) return -INFINITY;
  float f = static_cast<float>(x);
  if (static_cast<double>(f) > x) f = std::nextafter(f, -INFINITY);
  return f;
}
inline float FloatAbove(double x) {
  if (std::isnan(x)) return static_cast<float>(x);
  if (x > static_cast<double>(FLT_MAX)) return INFINITY;
  if (x <= -static_cast<double>(FLT_MAX)) return -FLT_MAX;
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, INFINITY);
  return f;
}

}  // namespace simd

// Calls the chosen path's instance of lane-generic code, in the namespaces that
// simd_paths.inc made: RQ_SIMD_CALL(path, Walk<T>(args)).
#if RQ_SIMD_X86
#define RQ_SIMD_CALL(path, ...) \
  ((path) == ::simd::Path::kAvx2 ? avx2::__VA_ARGS__ : baseline::__VA_ARGS__)
#define RQ_SIMD_WIDE_CALL(path, ...)                            \
  ((path) == ::simd::WidePath::kAvx512 ? avx512::__VA_ARGS__    \
   : (path) == ::simd::WidePath::kAvx2 ? avx2::__VA_ARGS__      \
                                       : baseline::__VA_ARGS__)
#else
#define RQ_SIMD_CALL(path, ...) ((void)(path), baseline::__VA_ARGS__)
#define RQ_SIMD_WIDE_CALL(path, ...) ((void)(path), baseline::__VA_ARGS__)
#endif
