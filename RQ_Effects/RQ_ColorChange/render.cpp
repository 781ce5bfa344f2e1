// ColorChange's render: after the copy, every pixel of the processing area is
// compared with the enabled entries in order, and the first entry whose find
// colour lies within the threshold gives the pixel its replacement red, green and
// blue.  Matching always reads the source, so a replaced pixel is never looked at
// again.
//
// The work is done a row at a time and an entry at a time: for each enabled entry
// a tight, branch-free loop over the row records, for pixels not claimed by an
// earlier entry, whether this entry matches.  The enabled entries are gathered
// (in order) before the walk, so a disabled entry costs nothing per pixel, and the
// threshold is computed once per render.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "color_change.h"

namespace color_change {
namespace {

constexpr uint8_t kNoMatch = 0xFF;

// The integer depths truncate the threshold toward zero.  Distances are never
// negative and stay far below 2^31, so a threshold below -1 behaves like -1 and one
// beyond the int32 range like its maximum; clamping first keeps the conversion
// defined (a tolerance that is not a number matches nothing).
int32_t TruncThreshold(double t) {
  if (!(t > -1.0)) return -1;
  if (t >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(t);
}

// Per-depth rules: the entry colours, the threshold and the distance test.
struct Traits8 : rq::Depth8 {
  using Threshold = int32_t;
  static Threshold MakeThreshold(double tolerance) {
    return TruncThreshold(tolerance * 255 * 3 / 100);
  }
  static Pixel From(const ParamInfo& i, int k) { return i.fromColor8[k]; }
  static Pixel To(const ParamInfo& i, int k) { return i.toColor8[k]; }
  static bool Within(const Pixel& p, const Pixel& c, Threshold t) {
    const int d = std::abs(p.red - c.red) + std::abs(p.green - c.green) +
                  std::abs(p.blue - c.blue);
    return d <= t;
  }
};

struct Traits16 : rq::Depth16 {
  using Threshold = int32_t;
  static Threshold MakeThreshold(double tolerance) {
    return TruncThreshold(tolerance * 32768 * 3 / 100);
  }
  static Pixel From(const ParamInfo& i, int k) { return i.fromColor16[k]; }
  static Pixel To(const ParamInfo& i, int k) { return i.toColor16[k]; }
  static bool Within(const Pixel& p, const Pixel& c, Threshold t) {
    const int32_t d = std::abs(int32_t(p.red) - c.red) + std::abs(int32_t(p.green) - c.green) +
                      std::abs(int32_t(p.blue) - c.blue);
    return d <= t;
  }
};

// Float distances are counted in units of 1/10000, each channel rounded on its
// own: trunc(|a - b| x 10000 + 0.5).  The threshold, tolerance x 300, is not
// truncated.  A channel that is not a number or whose rounded distance would not
// fit an int32 (infinite or huge float input) makes the entry not match: its
// conversion would be undefined and could come out as any value, small ones
// included.
struct Traits32 : rq::Depth32 {
  using Threshold = double;
  static Threshold MakeThreshold(double tolerance) { return tolerance * 300; }
  static Pixel From(const ParamInfo& i, int k) { return i.fromColorF[k]; }
  static Pixel To(const ParamInfo& i, int k) { return i.toColorF[k]; }

  static constexpr double kLimit = 2147483648.0;
  static double Scaled(float a, float b) {
    return static_cast<double>(std::fabs(a - b)) * 10000.0 + 0.5;
  }
  static double Trunc(double s) { return static_cast<double>(static_cast<int32_t>(s)); }
  static bool Within(const Pixel& p, const Pixel& c, Threshold t) {
    const double sr = Scaled(p.red, c.red);
    const double sg = Scaled(p.green, c.green);
    const double sb = Scaled(p.blue, c.blue);
    const bool fits = (sr < kLimit) & (sg < kLimit) & (sb < kLimit);  // false for NaN
    // Sums of three int32 values are exact in double.
    const double d = Trunc(fits ? sr : 0.0) + Trunc(fits ? sg : 0.0) + Trunc(fits ? sb : 0.0);
    return fits & (d <= t);
  }
};

template <class T>
struct Entry {
  typename T::Pixel from;
  typename T::Pixel to;
  typename T::Threshold threshold;
};

// hit[x] becomes the index of the first of the n entries that matches s[x], or
// kNoMatch.
template <class T>
void FirstMatches(const typename T::Pixel* s, A_long w, const Entry<T>* entries, int n,
                  uint8_t* hit) {
  {
    const auto from = entries[0].from;
    const auto t = entries[0].threshold;
    for (A_long x = 0; x < w; ++x) hit[x] = T::Within(s[x], from, t) ? 0 : kNoMatch;
  }
  for (int k = 1; k < n; ++k) {
    const auto from = entries[k].from;
    const auto t = entries[k].threshold;
    const auto idx = static_cast<uint8_t>(k);
    for (A_long x = 0; x < w; ++x) {
      const bool take = (hit[x] == kNoMatch) & T::Within(s[x], from, t);
      hit[x] = take ? idx : hit[x];
    }
  }
}

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  using Pixel = typename T::Pixel;

  in_data->utils->copy(in_data->effect_ref, src, dst, &dst->extent_hint, &dst->extent_hint);
  if (!info.applyAll) return PF_Err_NONE;
  const rq::Area area = rq::ProcessingArea(*dst);
  if (area.empty()) return PF_Err_NONE;

  std::array<Entry<T>, kEntries> entries{};
  int n = 0;
  const typename T::Threshold threshold = T::MakeThreshold(info.tolerance);
  for (int k = 0; k < kEntries; ++k)
    if (info.entryEnabled[k]) entries[n++] = Entry<T>{T::From(info, k), T::To(info, k), threshold};
  if (n == 0) return PF_Err_NONE;

  const rq::WorldView<const Pixel> in(*src);
  const rq::WorldView<Pixel> out(*dst);
  std::vector<uint8_t> hit(static_cast<size_t>(area.w));
  for (A_long y = 0; y < area.h; ++y) {
    FirstMatches<T>(in.row(y), area.w, entries.data(), n, hit.data());
    Pixel* d = out.row(y);
    for (A_long x = 0; x < area.w; ++x) {
      if (hit[x] == kNoMatch) continue;
      const Pixel& c = entries[hit[x]].to;
      d[x].red = c.red;
      d[x].green = c.green;
      d[x].blue = c.blue;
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
