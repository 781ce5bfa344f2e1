// ColorChange's render: after the copy, every pixel of the processing area is
// compared with the enabled entries in order, and the first entry whose find
// colour lies within the threshold gives the pixel its replacement red, green and
// blue; alpha stays as copied.  Matching always reads the source, so a replaced
// pixel is never looked at again.
//
// Speed: everything per entry (thresholds, vector forms of the find colours) is
// made once per render, for the enabled entries only, in order.  Pixels are taken
// a group at a time (four on SSE2, eight on AVX2 where the processor has it; see
// simd.h); each enabled entry's test gives a lane mask, collected as one bit per
// entry, so the first matching entry is the lowest set bit (8-bit groups are
// decided wholly in vectors, trying the entries last to first).  A group that
// repeats the previous one reuses its outcome, and at 16 bits and float a group
// without a match is not written at all.  The copy is made a band of rows ahead
// of the walk, so the walk works on rows still in cache.
//
// The float rule needs exact double arithmetic per channel, which is slow in
// vectors; the vector test therefore works in single precision with a safety
// margin and sorts each pixel into "surely within", "surely not" or "too close to
// call".  The last kind (a distance within about 1.5 units of the threshold) is
// decided by the exact rule, in entry order, so the result is the exact rule's.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "color_change.h"
#include "pixels.h"
#include "simd.h"

namespace color_change {
namespace {

// The integer depths truncate the threshold toward zero.  Distances are never
// negative and stay far below 2^31, so a threshold below -1 behaves like -1 and one
// beyond the int32 range like its maximum; clamping first keeps the conversion
// defined (a tolerance that is not a number matches nothing).
int32_t TruncThreshold(double t) {
  if (!(t > -1.0)) return -1;
  if (t >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(t);
}

// Per-depth rules, one pixel at a time (Within); the vector forms of the same
// tests are in color_change_lanes.inc.

// 8 bits: the sum of the three absolute byte differences against
// trunc(tolerance x 255 x 3 / 100).
struct Traits8 : rq::Depth8 {
  struct Key {
    Pixel from;
    int32_t t;
  };
  static Key MakeKey(const Pixel& from, double tolerance) {
    return Key{from, TruncThreshold(tolerance * 255 * 3 / 100)};
  }
  static Pixel From(const ParamInfo& i, int k) { return i.fromColor8[k]; }
  static Pixel To(const ParamInfo& i, int k) { return i.toColor8[k]; }
  static bool Within(const Pixel& p, const Key& k) {
    const int d = std::abs(p.red - k.from.red) + std::abs(p.green - k.from.green) +
                  std::abs(p.blue - k.from.blue);
    return d <= k.t;
  }
};

// 16 bits: the sum of the three absolute 16-bit differences against
// trunc(tolerance x 32768 x 3 / 100).
struct Traits16 : rq::Depth16 {
  struct Key {
    Pixel from;
    int32_t t;
  };
  static Key MakeKey(const Pixel& from, double tolerance) {
    return Key{from, TruncThreshold(tolerance * 32768 * 3 / 100)};
  }
  static Pixel From(const ParamInfo& i, int k) { return i.fromColor16[k]; }
  static Pixel To(const ParamInfo& i, int k) { return i.toColor16[k]; }
  static bool Within(const Pixel& p, const Key& k) {
    const int32_t d = std::abs(int32_t(p.red) - k.from.red) +
                      std::abs(int32_t(p.green) - k.from.green) +
                      std::abs(int32_t(p.blue) - k.from.blue);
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
    Pixel from;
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
    const double sr = Scaled(p.red, k.from.red);
    const double sg = Scaled(p.green, k.from.green);
    const double sb = Scaled(p.blue, k.from.blue);
    if (!(sr < kLimit && sg < kLimit && sb < kLimit)) return false;  // also NaN
    // Sums of three int32 values are exact in double.
    return Trunc(sr) + Trunc(sg) + Trunc(sb) <= k.t;
  }
};

// The first of the enabled entries that matches p, given its lane's bits: an
// entry with its "within" bit matches, one with its "unsure" bit is asked the
// exact rule.  -1 when none matches.
template <class T>
int FirstMatch(const typename T::Pixel& p, const typename T::Key* keys, uint32_t within,
               uint32_t unsure) {
  for (uint32_t c = within | unsure; c != 0; c &= c - 1) {
    const int k = __builtin_ctz(c);
    if ((within >> k) & 1u || T::Within(p, keys[k])) return k;
  }
  return -1;
}

namespace sse2 {
#define RQ_LANES 4
#include "simd_lanes.inc"
#include "color_change_lanes.inc"
#undef RQ_LANES
}  // namespace sse2

RQ_SIMD_BEGIN_AVX2
namespace avx2 {
#define RQ_LANES 8
#include "simd_lanes.inc"
#include "color_change_lanes.inc"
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
  if (info.applyAll) Walk<T>(info, *src, *dst, simd::BestPath(), ahead);
  ahead.Finish();
  return PF_Err_NONE;
}

}  // namespace

void ApplyEntries(const ParamInfo& info, int bits, const PF_LayerDef& src, PF_LayerDef& dst,
                  simd::Path path) {
  if (!info.applyAll) return;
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

}  // namespace color_change
