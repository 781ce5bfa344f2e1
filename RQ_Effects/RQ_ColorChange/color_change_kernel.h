// ColorChange's matching: every pixel of the processing area is compared with
// the enabled entries in order, and the first entry whose find colour lies within
// the threshold gives the pixel its replacement red, green and blue; alpha stays
// as copied.  This is the colour-key walk of color_key_walk.h, with the depth
// rules below and their vector forms in color_change_lanes.inc.  The render
// (render.cpp) runs it behind the copy; the test runs it on each vector path.
//
// Everything per entry (thresholds, vector forms of the find colours) is made
// once per render, for the enabled entries only, in order.
//
// The float rule needs exact double arithmetic per channel, which is slow in
// vectors; the vector test therefore works in single precision with a safety
// margin and sorts each pixel into "surely within", "surely not" or "too close to
// call".  The last kind (a distance within about 1.5 units of the threshold) is
// decided by the exact rule, in entry order, so the result is the exact rule's.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "color_change.h"
#include "color_key_walk.h"
#include "pixels.h"
#include "simd.h"

namespace color_change {

// The integer depths truncate the threshold toward zero in 32 bits (distances stay
// far below 2^31).
inline int32_t TruncThreshold(double t) { return rq::TruncThreshold<int32_t>(t); }

// Per-depth rules, one pixel at a time (Within).

// 8 bits: the sum of the three absolute byte differences against
// trunc(tolerance x 255 x 3 / 100).
struct Traits8 : rq::ByteDistance8<int32_t> {
  static Key MakeKey(const Pixel& from, double tolerance) {
    return Key{from, TruncThreshold(tolerance * 255 * 3 / 100)};
  }
  static Pixel From(const ParamInfo& i, int k) { return i.fromColor8[k]; }
  static Pixel To(const ParamInfo& i, int k) { return i.toColor8[k]; }
};

// 16 bits: the sum of the three absolute 16-bit differences against
// trunc(tolerance x 32768 x 3 / 100).
struct Traits16 : rq::Depth16 {
  struct Key {
    Pixel color;
    int32_t t;
  };
  static Key MakeKey(const Pixel& from, double tolerance) {
    return Key{from, TruncThreshold(tolerance * 32768 * 3 / 100)};
  }
  static Pixel From(const ParamInfo& i, int k) { return i.fromColor16[k]; }
  static Pixel To(const ParamInfo& i, int k) { return i.toColor16[k]; }
  static bool Within(const Pixel& p, const Key& k) {
    const int32_t d = std::abs(int32_t(p.red) - k.color.red) +
                      std::abs(int32_t(p.green) - k.color.green) +
                      std::abs(int32_t(p.blue) - k.color.blue);
    return d <= k.t;
  }
};

// Float: distances in units of 1/10000, each channel rounded on its own,
// trunc(|a - b| x 10000 + 0.5) in double; the threshold tolerance x 300 is not
// truncated.  A channel that is not a number or whose rounded distance would not
// fit an int32 (infinite or huge float input) makes the entry not match: its
// conversion would be undefined and could come out as any value, small ones
// included.
struct Traits32 : rq::Depth32 {
  struct Key {
    Pixel color;
    double t;
  };
  static Key MakeKey(const Pixel& from, double tolerance) { return Key{from, tolerance * 300}; }
  static Pixel From(const ParamInfo& i, int k) { return i.fromColorF[k]; }
  static Pixel To(const ParamInfo& i, int k) { return i.toColorF[k]; }

  static constexpr double kLimit = 2147483648.0;
  static double Scaled(float a, float b) {
    return static_cast<double>(std::fabs(a - b)) * 10000.0 + 0.5;
  }
  static double Trunc(double s) { return static_cast<double>(static_cast<int32_t>(s)); }
  static bool Within(const Pixel& p, const Key& k) {
    const double sr = Scaled(p.red, k.color.red);
    const double sg = Scaled(p.green, k.color.green);
    const double sb = Scaled(p.blue, k.color.blue);
    if (!(sr < kLimit && sg < kLimit && sb < kLimit)) return false;  // also NaN
    // Sums of three int32 values are exact in double.
    return Trunc(sr) + Trunc(sg) + Trunc(sb) <= k.t;
  }
};

#define RQ_SIMD_FILE "color_change_lanes.inc"
#include "simd_paths.inc"

// The enabled entries, each replacing red, green and blue.  None with "apply
// all" off.
template <class T>
rq::KeyEntries<T> Entries(const ParamInfo& info) {
  rq::KeyEntries<T> e;
  e.mask = rq::ChannelMask<typename T::Pixel>(false, true);
  if (!info.applyAll) return e;
  for (int k = 0; k < kEntries; ++k)
    if (info.entryEnabled[k]) e.Add(T::MakeKey(T::From(info, k), info.tolerance), T::To(info, k));
  return e;
}

// The matching that follows the copy, on the given vector path (one the processor
// lacks falls back to the baseline).
template <class T, class Ahead>
void Walk(const ParamInfo& info, const PF_LayerDef& src, PF_LayerDef& dst, simd::Path path,
          Ahead& ahead) {
  const rq::Area area = rq::ProcessingArea(dst);
  if (area.empty()) return;
  RQ_SIMD_CALL(simd::UsableOr(path), WalkEntries<T, true>(Entries<T>(info), src, dst, area, ahead));
}

}  // namespace color_change
