// Vector support for effects that test every pixel against a few colours.
//
// The vector code itself is written once over a lane count and compiled twice
// (see simd_lanes.inc): four pixels a group on the SSE2 baseline every x86-64
// machine has, eight on AVX2 where the processor has it.  The module itself is
// built for the baseline; only the functions compiled under
// RQ_SIMD_BEGIN_AVX2 ... RQ_SIMD_END_AVX2 use AVX2, and they are only called
// after Avx2Available() said yes.  Both widths follow the same scalar rule, so
// they give the same bits.
//
// This header holds what both widths share: the path choice and scalar helpers.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ae_api.h"

#if !defined(__x86_64__) && !defined(__i386__)
#error "simd.h: the vector paths are written for x86 (SSE2 baseline, AVX2 optional)"
#endif

#include <immintrin.h>

// Opens and closes a region of functions compiled for AVX2 (GCC/Clang).
#define RQ_SIMD_BEGIN_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define RQ_SIMD_END_AVX2 _Pragma("GCC pop_options")

namespace simd {

// The vector width a render uses.
enum class Path { kSse2, kAvx2 };

inline bool Avx2Available() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
inline Path BestPath() { return Avx2Available() ? Path::kAvx2 : Path::kSse2; }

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

// The host's copy of src to dst over dst's extent hint, made a band of rows at
// a time just ahead of a walk that changes dst's rows from the top down: before
// the walk touches rows below `end`, CopyRows(end) has copied every row above
// `end` (each row once, so a changed row is never copied over again).  The
// walk then finds the rows it reads and writes still in cache instead of
// fetching the whole frame from memory a second time.  Finish() copies what is
// left.  The union of the bands is the single copy's rectangle, so the result
// is the same.
class CopyAhead {
 public:
  CopyAhead(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst)
      : in_data_(in_data), src_(src), dst_(dst), rect_(dst->extent_hint), done_(rect_.top) {}
  void CopyRows(A_long end) {
    if (end > rect_.bottom) end = rect_.bottom;
    if (end <= done_) return;
    PF_Rect band{rect_.left, done_, rect_.right, end};
    in_data_->utils->copy(in_data_->effect_ref, src_, dst_, &band, &band);
    done_ = end;
  }
  void Finish() { CopyRows(rect_.bottom); }

 private:
  PF_InData* in_data_;
  PF_LayerDef* src_;
  PF_LayerDef* dst_;
  PF_Rect rect_;
  A_long done_;
};

// No copy to make ahead of a walk (the caller copied already).
struct NoCopy {
  void CopyRows(A_long) {}
};

}  // namespace simd
