// Keying's render: after the copy, every pixel of the processing area is compared
// with the enabled entries in order; at the first entry whose key colour lies
// within that entry's threshold the destination pixel's alpha becomes 0.  Red,
// green and blue are never touched, and matching always reads the source.
//
// Speed: the enabled entries and their thresholds are gathered (in order) once
// per render, so a disabled entry costs nothing per pixel.  Pixels are taken a
// group at a time (four on SSE2, eight on AVX2 where the processor has it; see
// simd.h); each enabled entry's test gives a lane mask.  Since only the alpha
// changes and every entry sets it to the same 0, "first entry wins" needs no
// bookkeeping: a pixel is keyed when any enabled entry keys it.  8-bit groups
// are decided wholly in vectors; at the other depths only groups with a keyed
// pixel fall back to per-pixel work, a group that repeats the previous one
// reuses its outcome, and untouched groups are not written.  The copy is made a
// band of rows ahead of the walk, so the walk works on rows still in cache.  The
// float test is exact in single precision (see keying_lanes.inc).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keying.h"
#include "pixels.h"
#include "simd.h"

namespace keying {
namespace {

// T = tolerance x 255 x 3 / 100 truncated toward zero to 64 bits.  Distances are
// never negative, so every threshold below -1 behaves like -1; clamping first
// keeps the conversion defined (a tolerance that is not a number keys nothing).
int64_t TruncThreshold(double t) {
  if (!(t > -1.0)) return -1;
  if (t >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<int64_t>(t);
}

// Per-depth rules, one pixel at a time: the key colour and the distance in 8-bit
// units (Within).  The vector forms of the same tests are in keying_lanes.inc.
struct Traits8 : rq::Depth8 {
  struct Key {
    Pixel color;
    int64_t t;
  };
  static Pixel KeyColor(const ParamInfo& i, int k) { return i.keyColor8[k]; }
  static bool Within(const Pixel& p, const Key& k) {
    const int d = std::abs(p.red - k.color.red) + std::abs(p.green - k.color.green) +
                  std::abs(p.blue - k.color.blue);
    return d <= k.t;
  }
};

// A 16-bit channel difference a (0..32768) is rounded to 8-bit units:
// (a x 255 + 16384) / 32768.
struct Traits16 : rq::Depth16 {
  struct Key {
    Pixel color;
    int64_t t;
  };
  static Pixel KeyColor(const ParamInfo& i, int k) { return i.keyColor16[k]; }
  static int32_t Term(A_u_short a, A_u_short b) {
    return (std::abs(int32_t(a) - int32_t(b)) * 255 + 16384) >> 15;
  }
  static bool Within(const Pixel& p, const Key& k) {
    return Term(p.red, k.color.red) + Term(p.green, k.color.green) + Term(p.blue, k.color.blue) <=
           k.t;
  }
};

// A float channel difference a becomes a x 255 in single precision, then plus 0.5
// in double, truncated.  A channel that is not a number or whose term would not
// fit an int32 (infinite or huge float input) makes the entry not key the pixel:
// its conversion would be undefined and could come out as any value, small ones
// included.
struct Traits32 : rq::Depth32 {
  struct Key {
    Pixel color;
    int64_t t;
  };
  static Pixel KeyColor(const ParamInfo& i, int k) { return i.keyColorF[k]; }
  static constexpr double kLimit = 2147483648.0;
  static double Scaled(float a, float b) {
    const float units = std::fabs(a - b) * 255.0f;
    return static_cast<double>(units) + 0.5;
  }
  static bool Within(const Pixel& p, const Key& k) {
    const double sr = Scaled(p.red, k.color.red);
    const double sg = Scaled(p.green, k.color.green);
    const double sb = Scaled(p.blue, k.color.blue);
    if (!(sr < kLimit && sg < kLimit && sb < kLimit)) return false;  // also NaN
    return int64_t(int32_t(sr)) + int64_t(int32_t(sg)) + int64_t(int32_t(sb)) <= k.t;
  }
};

// Whether some enabled entry keys p, given its lane's bits: a "within" bit keys
// it, an "unsure" bit asks the exact rule.
template <class T>
bool Keyed(const typename T::Pixel& p, const typename T::Key* keys, uint32_t within,
           uint32_t unsure) {
  if (within != 0) return true;
  for (uint32_t c = unsure; c != 0; c &= c - 1)
    if (T::Within(p, keys[__builtin_ctz(c)])) return true;
  return false;
}

namespace sse2 {
#define RQ_LANES 4
#include "simd_lanes.inc"
#include "keying_lanes.inc"
#undef RQ_LANES
}  // namespace sse2

RQ_SIMD_BEGIN_AVX2
namespace avx2 {
#define RQ_LANES 8
#include "simd_lanes.inc"
#include "keying_lanes.inc"
#undef RQ_LANES
}  // namespace avx2
RQ_SIMD_END_AVX2

template <class T, class Ahead>
void Walk(const ParamInfo& info, const PF_LayerDef& src, PF_LayerDef& dst, simd::Path path,
          Ahead& ahead) {
  const rq::Area area = rq::ProcessingArea(dst);
  if (area.empty()) return;
  if (path == simd::Path::kAvx2 && simd::Avx2Available())
    avx2::Walk<T>(info, src, dst, area, ahead);
  else
    sse2::Walk<T>(info, src, dst, area, ahead);
}

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  simd::CopyAhead ahead(in_data, src, dst);
  Walk<T>(info, *src, *dst, simd::BestPath(), ahead);
  ahead.Finish();
  return PF_Err_NONE;
}

}  // namespace

void ApplyKeys(const ParamInfo& info, int bits, const PF_LayerDef& src, PF_LayerDef& dst,
               simd::Path path) {
  simd::NoCopy none;
  if (bits == 8) Walk<Traits8>(info, src, dst, path, none);
  if (bits == 16) Walk<Traits16>(info, src, dst, path, none);
  if (bits == 32) Walk<Traits32>(info, src, dst, path, none);
}

PF_Err Iterate8(PF_InData* in_data, int64_t, int64_t, PF_LayerDef* src, PF_LayerDef* dst,
                ParamInfo* info) {
  return Render<Traits8>(in_data, src, dst, *info);
}
PF_Err Iterate16(PF_InData* in_data, int64_t, int64_t, PF_LayerDef* src, PF_LayerDef* dst,
                 ParamInfo* info) {
  return Render<Traits16>(in_data, src, dst, *info);
}
PF_Err Iterate32(PF_InData* in_data, int64_t, int64_t, PF_LayerDef* src, PF_LayerDef* dst,
                 ParamInfo* info) {
  return Render<Traits32>(in_data, src, dst, *info);
}

}  // namespace keying
