// ColorChange's render: after the copy, every pixel of the processing area is
// compared with the enabled entries in order, and the first entry whose find
// colour lies within the threshold gives the pixel its replacement red, green and
// blue; alpha stays as copied.  Matching always reads the source, so a replaced
// pixel is never looked at again.
//
// Speed: the enabled entries are gathered (in order) with their thresholds before
// the walk, so a disabled entry costs nothing per pixel.  Pixels are taken four at
// a time into vectors; each enabled entry's test gives a lane mask, and the masks
// are collected as one bit per entry, so the first matching entry is the lowest
// set bit.  Only groups with a match fall back to per-pixel work.
//
// The float rule needs exact double arithmetic per channel, which is slow in
// vectors; the vector test therefore works in single precision with a safety
// margin and sorts each pixel into "surely within", "surely not" or "too close to
// call".  The last kind (a distance within about 1.5 units of the threshold) is
// decided by the exact rule, in entry order, so the result is the exact rule's.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "color_change.h"
#include "simd.h"

namespace color_change {
namespace {

using namespace simd;

// The integer depths truncate the threshold toward zero.  Distances are never
// negative and stay far below 2^31, so a threshold below -1 behaves like -1 and one
// beyond the int32 range like its maximum; clamping first keeps the conversion
// defined (a tolerance that is not a number matches nothing).
int32_t TruncThreshold(double t) {
  if (!(t > -1.0)) return -1;
  if (t >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(t);
}

// 8 bits: the sum of the three absolute byte differences against
// trunc(tolerance x 255 x 3 / 100).
struct Traits8 : rq::Depth8 {
  struct Key {
    Pixel from;
    int32_t t;
    u8x16 from4;  // the find colour in all four pixels of a group
    s32x4 tv;
  };
  static Key MakeKey(const Pixel& from, double tolerance) {
    Key k{from, TruncThreshold(tolerance * 255 * 3 / 100), {}, {}};
    k.from4 = Splat4(from);
    k.tv = s32x4{} + k.t;
    return k;
  }
  static Pixel From(const ParamInfo& i, int k) { return i.fromColor8[k]; }
  static Pixel To(const ParamInfo& i, int k) { return i.toColor8[k]; }

  // The rule itself, one pixel at a time.
  static bool Within(const Pixel& p, const Key& k) {
    const int d = std::abs(p.red - k.from.red) + std::abs(p.green - k.from.green) +
                  std::abs(p.blue - k.from.blue);
    return d <= k.t;
  }

  using Group = u8x16;  // four pixels as they lie in memory
  static Group Prepare(const Pixel* p) { return LoadBytes<u8x16>(p); }
  static s32x4 Test(const Group& g, const Key& k, s32x4* unsure) {
    *unsure = s32x4{};
    return RGBByteDistance(g, k.from4) <= k.tv;
  }
};

// 16 bits: the sum of the three absolute 16-bit differences against
// trunc(tolerance x 32768 x 3 / 100).
struct Traits16 : rq::Depth16 {
  struct Key {
    Pixel from;
    int32_t t;
    s32x4 r, g, b, tv;
  };
  static Key MakeKey(const Pixel& from, double tolerance) {
    Key k{from, TruncThreshold(tolerance * 32768 * 3 / 100), {}, {}, {}, {}};
    k.r = s32x4{} + from.red;
    k.g = s32x4{} + from.green;
    k.b = s32x4{} + from.blue;
    k.tv = s32x4{} + k.t;
    return k;
  }
  static Pixel From(const ParamInfo& i, int k) { return i.fromColor16[k]; }
  static Pixel To(const ParamInfo& i, int k) { return i.toColor16[k]; }

  static bool Within(const Pixel& p, const Key& k) {
    const int32_t d = std::abs(int32_t(p.red) - k.from.red) +
                      std::abs(int32_t(p.green) - k.from.green) +
                      std::abs(int32_t(p.blue) - k.from.blue);
    return d <= k.t;
  }

  using Group = RGB16x4;
  static Group Prepare(const Pixel* p) { return SplitRGB16(p); }
  static s32x4 Test(const Group& g, const Key& k, s32x4* unsure) {
    *unsure = s32x4{};
    return Abs(g.r - k.r) + Abs(g.g - k.g) + Abs(g.b - k.b) <= k.tv;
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
    f32x4 r, g, b;
    f32x4 sure;      // single-precision sums up to this are surely within
    f32x4 possible;  // sums beyond this are surely not
    s32x4 zero_within;  // all lanes set when a zero distance is within
  };

  // The single-precision sum s of the three |a - b| x 10000 differs from the
  // exact one, V, by less than 4 x 2^-24 x V (three roundings of non-negative
  // terms); the rounded distance D lies within 1.5 of V.  So D <= t surely when
  // V <= t - 1.5 (and V < 2^31 - 1, which keeps every channel within an int32),
  // and D > t surely when V > t + 1.5.  The bounds below keep a wide margin.
  static constexpr double kRel = 1e-6;
  static Key MakeKey(const Pixel& from, double tolerance) {
    Key k{};
    k.from = from;
    k.t = tolerance * 300;
    k.r = f32x4{} + from.red;
    k.g = f32x4{} + from.green;
    k.b = f32x4{} + from.blue;
    const double sure = (std::min(k.t - 1.5, 2147483647.0) - 0.01) * (1 - kRel);
    const double possible = (k.t + 1.5 + 0.01) * (1 + kRel);
    k.sure = f32x4{} + FloatBelow(sure);
    k.possible = f32x4{} + FloatAbove(possible);
    k.zero_within = s32x4{} + (k.t >= 0 ? -1 : 0);
    return k;
  }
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

  using Group = RGBFx4;
  static Group Prepare(const Pixel* p) { return SplitRGBF(p); }
  static s32x4 Test(const Group& g, const Key& k, s32x4* unsure) {
    const f32x4 s = FAbs(g.r - k.r) * 10000.0f + FAbs(g.g - k.g) * 10000.0f +
                    FAbs(g.b - k.b) * 10000.0f;
    const s32x4 within = (s <= k.sure) | ((s == 0.0f) & k.zero_within);
    *unsure = (s <= k.possible) & ~within;  // NaN and infinite sums are neither
    return within;
  }
};

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  using Pixel = typename T::Pixel;
  using Key = typename T::Key;

  in_data->utils->copy(in_data->effect_ref, src, dst, &dst->extent_hint, &dst->extent_hint);
  if (!info.applyAll) return PF_Err_NONE;
  const rq::Area area = rq::ProcessingArea(*dst);
  if (area.empty()) return PF_Err_NONE;

  std::array<Key, kEntries> keys;
  std::array<Pixel, kEntries> to;
  int n = 0;
  for (int k = 0; k < kEntries; ++k) {
    if (!info.entryEnabled[k]) continue;
    keys[n] = T::MakeKey(T::From(info, k), info.tolerance);
    to[n] = T::To(info, k);
    ++n;
  }
  if (n == 0) return PF_Err_NONE;

  // The first of the enabled entries that matches p, given the lanes' bits.
  auto first = [&](const Pixel& p, uint32_t within, uint32_t unsure) -> int {
    for (uint32_t c = within | unsure; c != 0; c &= c - 1) {
      const int k = __builtin_ctz(c);
      if ((within >> k) & 1u || T::Within(p, keys[k])) return k;
    }
    return -1;
  };

  // The last group tested and its winners.  Flat areas repeat the same four
  // pixels group after group, and the winners depend on the pixels' bytes alone,
  // so they are reused then.
  Pixel last[4] = {};
  int win[4] = {-1, -1, -1, -1};
  bool any = false;
  bool tested = false;
  auto group = [&](const Pixel* p, Pixel* d, A_long lanes) __attribute__((always_inline)) {
    if (!tested || std::memcmp(p, last, sizeof last) != 0) {
      tested = true;
      std::memcpy(last, p, sizeof last);
      const typename T::Group g = T::Prepare(p);
      s32x4 within{}, unsure{};
      for (int k = 0; k < n; ++k) {
        s32x4 u;
        const s32x4 m = T::Test(g, keys[k], &u);
        within |= m & (1 << k);
        unsure |= u & (1 << k);
      }
      any = Any(within | unsure);
      if (any)
        for (int i = 0; i < 4; ++i) win[i] = first(p[i], uint32_t(within[i]), uint32_t(unsure[i]));
    }
    if (!any) return;
    for (A_long i = 0; i < lanes; ++i) {
      if (win[i] < 0) continue;
      Pixel q = to[win[i]];
      q.alpha = d[i].alpha;  // alpha stays as copied
      d[i] = q;
    }
  };

  const rq::WorldView<const Pixel> in(*src);
  const rq::WorldView<Pixel> out(*dst);
  const A_long full = area.w & ~A_long{3};
  for (A_long y = 0; y < area.h; ++y) {
    const Pixel* s = in.row(y);
    Pixel* d = out.row(y);
    for (A_long x = 0; x < full; x += 4) group(s + x, d + x, 4);
    if (full < area.w) {
      Pixel tail[4] = {};
      std::copy(s + full, s + area.w, tail);
      group(tail, d + full, area.w - full);
    }
  }
  return PF_Err_NONE;
}

}  // namespace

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
