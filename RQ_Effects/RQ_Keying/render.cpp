// Keying's render: after the copy, every pixel of the processing area is compared
// with the enabled entries in order; at the first entry whose key colour lies
// within that entry's threshold the destination pixel's alpha becomes 0.  Red,
// green and blue are never touched, and matching always reads the source.
//
// The work is done a row at a time and an entry at a time: for each enabled entry
// a tight, branch-free loop over the row records which pixels it keys.  The
// enabled entries and their thresholds are gathered (in order) before the walk, so
// a disabled entry costs nothing per pixel.  Since only the alpha changes and
// every entry sets it to the same 0, "first entry wins" needs no bookkeeping: a
// pixel is keyed when any enabled entry keys it.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "keying.h"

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

// Integer distances stay far below 2^31, so the threshold narrows to 32 bits
// without changing any comparison.
int32_t Narrow(int64_t t) { return t > INT32_MAX ? INT32_MAX : static_cast<int32_t>(t); }

// Per-depth rules: the key colour and the distance in 8-bit units.
struct Traits8 : rq::Depth8 {
  using Threshold = int32_t;
  static Threshold MakeThreshold(int64_t t) { return Narrow(t); }
  static Pixel Key(const ParamInfo& i, int k) { return i.keyColor8[k]; }
  static bool Within(const Pixel& p, const Pixel& c, Threshold t) {
    const int d = std::abs(p.red - c.red) + std::abs(p.green - c.green) +
                  std::abs(p.blue - c.blue);
    return d <= t;
  }
};

// A 16-bit channel difference a (0..32768) is rounded to 8-bit units:
// (a x 255 + 16384) / 32768.
struct Traits16 : rq::Depth16 {
  using Threshold = int32_t;
  static Threshold MakeThreshold(int64_t t) { return Narrow(t); }
  static Pixel Key(const ParamInfo& i, int k) { return i.keyColor16[k]; }
  static int32_t Term(A_u_short a, A_u_short b) {
    return (std::abs(int32_t(a) - int32_t(b)) * 255 + 16384) >> 15;
  }
  static bool Within(const Pixel& p, const Pixel& c, Threshold t) {
    return Term(p.red, c.red) + Term(p.green, c.green) + Term(p.blue, c.blue) <= t;
  }
};

// A float channel difference a becomes a x 255 in single precision, then plus 0.5
// in double, truncated.  A channel that is not a number or whose term would not
// fit an int32 (infinite or huge float input) makes the entry not key the pixel:
// its conversion would be undefined and could come out as any value, small ones
// included.
struct Traits32 : rq::Depth32 {
  // The distance of three int32 terms stays below 2^33; a threshold clipped to
  // 2^40 compares the same and is exact in double, like every distance.
  using Threshold = double;
  static Threshold MakeThreshold(int64_t t) {
    return static_cast<double>(t > (int64_t{1} << 40) ? (int64_t{1} << 40) : t);
  }
  static Pixel Key(const ParamInfo& i, int k) { return i.keyColorF[k]; }

  static constexpr double kLimit = 2147483648.0;
  static double Scaled(float a, float b) {
    const float units = std::fabs(a - b) * 255.0f;
    return static_cast<double>(units) + 0.5;
  }
  static double Trunc(double s) { return static_cast<double>(static_cast<int32_t>(s)); }
  static bool Within(const Pixel& p, const Pixel& c, Threshold t) {
    const double sr = Scaled(p.red, c.red);
    const double sg = Scaled(p.green, c.green);
    const double sb = Scaled(p.blue, c.blue);
    const bool fits = (sr < kLimit) & (sg < kLimit) & (sb < kLimit);  // false for NaN
    const double d = Trunc(fits ? sr : 0.0) + Trunc(fits ? sg : 0.0) + Trunc(fits ? sb : 0.0);
    return fits & (d <= t);
  }
};

template <class T>
struct Entry {
  typename T::Pixel key;
  typename T::Threshold threshold;
};

// keyed[x] becomes 1 when one of the n entries keys s[x], else 0.
template <class T>
void MarkKeyed(const typename T::Pixel* s, A_long w, const Entry<T>* entries, int n,
               uint8_t* keyed) {
  {
    const auto key = entries[0].key;
    const auto t = entries[0].threshold;
    for (A_long x = 0; x < w; ++x) keyed[x] = T::Within(s[x], key, t) ? 1 : 0;
  }
  for (int k = 1; k < n; ++k) {
    const auto key = entries[k].key;
    const auto t = entries[k].threshold;
    for (A_long x = 0; x < w; ++x) keyed[x] |= T::Within(s[x], key, t) ? 1 : 0;
  }
}

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  using Pixel = typename T::Pixel;
  using Channel = typename T::Channel;

  in_data->utils->copy(in_data->effect_ref, src, dst, &dst->extent_hint, &dst->extent_hint);
  const rq::Area area = rq::ProcessingArea(*dst);
  if (area.empty()) return PF_Err_NONE;

  std::array<Entry<T>, kEntries> entries{};
  int n = 0;
  for (int k = 0; k < kEntries; ++k) {
    const int64_t t = TruncThreshold(info.keyTolerance[k] * 255 * 3 / 100);
    if (info.keyEnabled[k]) entries[n++] = Entry<T>{T::Key(info, k), T::MakeThreshold(t)};
  }
  if (n == 0) return PF_Err_NONE;

  const rq::WorldView<const Pixel> in(*src);
  const rq::WorldView<Pixel> out(*dst);
  std::vector<uint8_t> keyed(static_cast<size_t>(area.w));
  for (A_long y = 0; y < area.h; ++y) {
    MarkKeyed<T>(in.row(y), area.w, entries.data(), n, keyed.data());
    Pixel* d = out.row(y);
    for (A_long x = 0; x < area.w; ++x)
      if (keyed[x]) d[x].alpha = Channel(0);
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
