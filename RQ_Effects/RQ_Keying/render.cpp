// Keying's render: after the copy, every pixel of the processing area is compared
// with the enabled entries in order; at the first entry whose key colour lies
// within that entry's threshold the destination pixel's alpha becomes 0.  Red,
// green and blue are never touched, and matching always reads the source.
//
// Speed: the enabled entries and their thresholds are gathered (in order) before
// the walk, so a disabled entry costs nothing per pixel.  Pixels are taken four
// at a time into vectors; each enabled entry's test gives a lane mask, collected
// as one bit per entry.  Since only the alpha changes and every entry sets it to
// the same 0, "first entry wins" needs no bookkeeping: a pixel is keyed when any
// enabled entry keys it.  Only groups with a keyed pixel fall back to per-pixel
// work.  The float test is exact in single precision (see Traits32).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keying.h"
#include "simd.h"

namespace keying {
namespace {

using namespace simd;

// T = tolerance x 255 x 3 / 100 truncated toward zero to 64 bits.  Distances are
// never negative, so every threshold below -1 behaves like -1; clamping first
// keeps the conversion defined (a tolerance that is not a number keys nothing).
int64_t TruncThreshold(double t) {
  if (!(t > -1.0)) return -1;
  if (t >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<int64_t>(t);
}

// Integer distances stay far below 2^31, so the threshold narrows to 32 bits
// without changing any comparison.
int32_t Narrow(int64_t t) { return t > INT32_MAX ? INT32_MAX : static_cast<int32_t>(t); }

// Per-depth rules: the key colour, the distance in 8-bit units as the scalar rule
// (Within) and the same test on a group of four pixels (Test, one lane mask per
// pixel; "unsure" lanes are decided by Within).
struct Traits8 : rq::Depth8 {
  struct Key {
    Pixel color;
    int32_t t;
    u8x16 color4;
    s32x4 tv;
  };
  static Key MakeKey(const Pixel& color, int64_t t) {
    Key k{color, Narrow(t), Splat4(color), {}};
    k.tv = s32x4{} + k.t;
    return k;
  }
  static Pixel KeyColor(const ParamInfo& i, int k) { return i.keyColor8[k]; }
  static bool Within(const Pixel& p, const Key& k) {
    const int d = std::abs(p.red - k.color.red) + std::abs(p.green - k.color.green) +
                  std::abs(p.blue - k.color.blue);
    return d <= k.t;
  }
  using Group = u8x16;
  static Group Prepare(const Pixel* p) { return LoadBytes<u8x16>(p); }
  static s32x4 Test(const Group& g, const Key& k, s32x4* unsure) {
    *unsure = s32x4{};
    return RGBByteDistance(g, k.color4) <= k.tv;
  }
};

// A 16-bit channel difference a (0..32768) is rounded to 8-bit units:
// (a x 255 + 16384) / 32768.
struct Traits16 : rq::Depth16 {
  struct Key {
    Pixel color;
    int32_t t;
    s32x4 r, g, b, tv;
  };
  static Key MakeKey(const Pixel& color, int64_t t) {
    Key k{color, Narrow(t), {}, {}, {}, {}};
    k.r = s32x4{} + color.red;
    k.g = s32x4{} + color.green;
    k.b = s32x4{} + color.blue;
    k.tv = s32x4{} + k.t;
    return k;
  }
  static Pixel KeyColor(const ParamInfo& i, int k) { return i.keyColor16[k]; }
  static int32_t Term(A_u_short a, A_u_short b) {
    return (std::abs(int32_t(a) - int32_t(b)) * 255 + 16384) >> 15;
  }
  static bool Within(const Pixel& p, const Key& k) {
    return Term(p.red, k.color.red) + Term(p.green, k.color.green) +
               Term(p.blue, k.color.blue) <= k.t;
  }
  using Group = RGB16x4;
  static Group Prepare(const Pixel* p) { return SplitRGB16(p); }
  static s32x4 Terms(s32x4 a) { return (Abs(a) * 255 + 16384) >> 15; }
  static s32x4 Test(const Group& g, const Key& k, s32x4* unsure) {
    *unsure = s32x4{};
    return Terms(g.r - k.r) + Terms(g.g - k.g) + Terms(g.b - k.b) <= k.tv;
  }
};

// A float channel difference a becomes a x 255 in single precision, then plus 0.5
// in double, truncated.  A channel that is not a number or whose term would not
// fit an int32 (infinite or huge float input) makes the entry not key the pixel:
// its conversion would be undefined and could come out as any value, small ones
// included.
struct Traits32 : rq::Depth32 {
  // Lane terms are clipped to 2^26, which changes no comparison with a threshold
  // below 2^26 (any tolerance up to millions of percent); larger thresholds leave
  // every pixel to the scalar rule.
  static constexpr int32_t kClip = 1 << 26;
  struct Key {
    Pixel color;
    int64_t t;
    f32x4 r, g, b;
    s32x4 tv;
    s32x4 scalar_only;
  };
  static Key MakeKey(const Pixel& color, int64_t t) {
    Key k{};
    k.color = color;
    k.t = t;
    k.r = f32x4{} + color.red;
    k.g = f32x4{} + color.green;
    k.b = f32x4{} + color.blue;
    k.tv = s32x4{} + static_cast<int32_t>(t < kClip ? t : kClip - 1);
    k.scalar_only = s32x4{} + (t < kClip ? 0 : -1);
    return k;
  }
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

  // trunc(double(u) + 0.5) computed exactly in single precision: u's integer
  // part plus one when its fraction (exact, u - trunc(u)) is at least 0.5.
  // double(u) + 0.5 < 2^31 exactly when u < 2^31.
  static s32x4 Term(f32x4 a, f32x4 key, s32x4* fits) {
    const f32x4 u = FAbs(a - key) * 255.0f;
    const s32x4 ok = u < 2147483648.0f;  // false for NaN
    *fits &= ok;
    const f32x4 v = ok ? u : f32x4{};
    const s32x4 whole = __builtin_convertvector(v, s32x4);
    const s32x4 up = (v - __builtin_convertvector(whole, f32x4)) >= 0.5f;
    const s32x4 term = whole - up;
    return term < kClip ? term : kClip;
  }
  using Group = RGBFx4;
  static Group Prepare(const Pixel* p) { return SplitRGBF(p); }
  static s32x4 Test(const Group& g, const Key& k, s32x4* unsure) {
    s32x4 fits = s32x4{} - 1;
    const s32x4 d = Term(g.r, k.r, &fits) + Term(g.g, k.g, &fits) + Term(g.b, k.b, &fits);
    *unsure = k.scalar_only;
    return fits & (d <= k.tv) & ~k.scalar_only;
  }
};

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  using Pixel = typename T::Pixel;
  using Channel = typename T::Channel;
  using Key = typename T::Key;

  in_data->utils->copy(in_data->effect_ref, src, dst, &dst->extent_hint, &dst->extent_hint);
  const rq::Area area = rq::ProcessingArea(*dst);
  if (area.empty()) return PF_Err_NONE;

  std::array<Key, kEntries> keys;
  int n = 0;
  for (int k = 0; k < kEntries; ++k) {
    const int64_t t = TruncThreshold(info.keyTolerance[k] * 255 * 3 / 100);
    if (info.keyEnabled[k]) keys[n++] = T::MakeKey(T::KeyColor(info, k), t);
  }
  if (n == 0) return PF_Err_NONE;

  // Whether some enabled entry keys p, given the lanes' bits.
  auto keyed = [&](const Pixel& p, uint32_t within, uint32_t unsure) {
    if (within != 0) return true;
    for (uint32_t c = unsure; c != 0; c &= c - 1)
      if (T::Within(p, keys[__builtin_ctz(c)])) return true;
    return false;
  };

  // The last group tested and which of its pixels are keyed.  Flat areas repeat
  // the same four pixels group after group, and the outcome depends on the
  // pixels' bytes alone, so it is reused then.
  Pixel last[4] = {};
  bool hit[4] = {};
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
        for (int i = 0; i < 4; ++i) hit[i] = keyed(p[i], uint32_t(within[i]), uint32_t(unsure[i]));
    }
    if (!any) return;
    for (A_long i = 0; i < lanes; ++i)
      if (hit[i]) d[i].alpha = Channel(0);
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

}  // namespace keying
