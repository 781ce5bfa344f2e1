// Keying's matching: every pixel of the processing area is compared with the
// enabled entries in order; at the first entry whose key colour lies within that
// entry's threshold the destination pixel's alpha becomes 0.  Red, green and blue
// are never touched, and matching always reads the source.  This is the
// colour-key walk of color_key_walk.h, with the depth rules below and their
// vector forms in keying_lanes.inc.  The render (render.cpp) runs it behind the
// copy; the test runs it on each vector path.
//
// The enabled entries and their thresholds are gathered (in order) once per
// render, so a disabled entry costs nothing per pixel.  Since only the alpha
// changes and every entry sets it to the same 0, "first entry wins" needs no
// bookkeeping: a pixel is keyed when any enabled entry keys it.  The float test
// is exact in single precision (see keying_lanes.inc).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "color_key_walk.h"
#include "keying.h"
#include "pixels.h"
#include "simd.h"

namespace keying {

// T = tolerance x 255 x 3 / 100 truncated toward zero to 64 bits (three float
// terms of up to 2^31 each can pass 2^31 together).
inline int64_t TruncThreshold(double t) { return rq::TruncThreshold<int64_t>(t); }

// Per-depth rules, one pixel at a time: the key colour and the distance in 8-bit
// units (Within).
struct Traits8 : rq::ByteDistance8<int64_t> {
  static Pixel KeyColor(const ParamInfo& i, int k) { return i.keyColor8[k]; }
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

#define RQ_SIMD_FILE "keying_lanes.inc"
#include "simd_paths.inc"

// The enabled entries, each clearing alpha.
template <class T>
rq::KeyEntries<T> Entries(const ParamInfo& info) {
  rq::KeyEntries<T> e;
  e.mask = rq::ChannelMask<typename T::Pixel>(true, false);
  for (int k = 0; k < kEntries; ++k)
    if (info.keyEnabled[k])
      e.Add(typename T::Key{T::KeyColor(info, k),
                            TruncThreshold(info.keyTolerance[k] * 255 * 3 / 100)},
            typename T::Pixel{});
  return e;
}

// The keying that follows the copy, on the given vector path (one the processor
// lacks falls back to the baseline).
template <class T, class Ahead>
void Walk(const ParamInfo& info, const PF_LayerDef& src, PF_LayerDef& dst, simd::Path path,
          Ahead& ahead) {
  const rq::Area area = rq::ProcessingArea(dst);
  if (area.empty()) return;
  RQ_SIMD_CALL(simd::UsableOr(path),
               WalkEntries<T, false>(Entries<T>(info), src, dst, area, ahead));
}

}  // namespace keying
