// NoiseCut: a bilateral filter over a square window.  A neighbour's weight is a
// Gaussian of its distance from the centre times, separately for red, green and
// blue, a Gaussian of its value's difference from the centre's; each channel is
// the weighted average of its window.  Alpha is not touched.
//
// The filter runs once per frame through the band runner (argument form), the
// quotient split of the rows.  threadMain is one template over the depth traits
// below; the test includes this header for the depth rules.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "band_runner.h"
#include "effect.h"

namespace noise_cut {

inline constexpr const char* kMatchName = "RQ_NoiseCut_01_";

struct ParamInfo {
  A_long radius;     // half-width of the window, 1..4
  double distance;   // spatial spread in pixels
  double luminance;  // value spread in percent of full scale
};

// Spatial weights: entry k = exp(-k f), f = 1 / (2 distance^2), for k = dx^2 + dy^2.
inline constexpr int kSpatialEntries = 82;

// ---------------------------------------------------------------------------
// Depth rules.
//  8-bit:  Δ² in 32-bit integers; value weights from a table of the 256 possible
//          |Δ|, exp(j² q) with j² an integer, which is exactly what evaluating
//          exp(Δ² q) per neighbour gives; store trunc(avg + 0.5).
//  16-bit: the same with a table of 32800 entries per band.  A 16-bit world can
//          hold values up to 65535, so |Δ| can exceed the table: such a difference
//          takes the weight of the largest difference the table holds (entry
//          32799, effectively zero), never an index past its end.
//  float:  Δ and Δ² in single precision, exp(Δ² q) evaluated per neighbour and
//          channel; store the average as a float, not clamped.
struct Traits8 : rq::Depth8 {
  static constexpr double kScale = 255.0;
  static constexpr int32_t kTableSize = 256;
};
struct Traits16 : rq::Depth16 {
  static constexpr double kScale = 32768.0;
  static constexpr int32_t kTableSize = 32800;
};
struct Traits32 : rq::Depth32 {
  static constexpr double kScale = 1.0;
  static constexpr int32_t kTableSize = 0;  // no table: exp per neighbour
};

// q = -1 / (2 s^2) with s = luminance x full / 100.
template <class T>
double ValueFactor(double luminance) {
  const double s = luminance * T::kScale / 100.0;
  return -1.0 / (2.0 * s * s);
}

inline std::array<double, kSpatialEntries> SpatialTable(double distance) {
  const double f = 1.0 / (2.0 * distance * distance);
  std::array<double, kSpatialEntries> t{};
  for (int k = 0; k < kSpatialEntries; ++k) t[k] = std::exp(-k * f);
  return t;
}

// Table entry j = exp((j * j) q), j * j a 32-bit integer.
template <class T>
std::vector<double> ValueTable(double q) {
  std::vector<double> t(static_cast<size_t>(T::kTableSize));
  for (int32_t j = 0; j < T::kTableSize; ++j) t[static_cast<size_t>(j)] = std::exp((j * j) * q);
  return t;
}

// The table index of a difference: |Δ|, held to the table's last entry.
template <class T>
int32_t TableIndex(int32_t delta) {
  return std::min(std::abs(delta), T::kTableSize - 1);
}

// ---------------------------------------------------------------------------
// The band worker.
template <class T>
int threadMain(PF_InData*, int64_t, int64_t, PF_LayerDef* input, PF_LayerDef* output,
               ParamInfo* info, int32_t threadCount, int32_t threadIndex) {
  using Pixel = typename T::Pixel;
  const rq::Area area = rq::ProcessingArea(*output);
  if (area.empty()) return 0;
  const rq::Band band = rq::QuotientBand(area.h, threadCount, threadIndex);
  if (band.empty()) return 0;

  const std::array<double, kSpatialEntries> spatial = SpatialTable(info->distance);
  const double q = ValueFactor<T>(info->luminance);
  std::vector<double> values;
  if constexpr (!T::kIsFloat) values = ValueTable<T>(q);
  const double* vt = values.data();

  const rq::WorldView<Pixel> src(*input), dst(*output);
  const A_long W = area.w, H = area.h, R = info->radius;

  for (A_long y = static_cast<A_long>(band.start); y < band.end; ++y) {
    const A_long dy0 = -std::min(y, R), dy1 = std::min(R, H - 1 - y);
    Pixel* out = dst.row(y);
    for (A_long x = 0; x < W; ++x) {
      const A_long dx0 = -std::min(x, R), dx1 = std::min(R, W - 1 - x);
      const Pixel c = src.at(x, y);
      double sr = 0, sg = 0, sb = 0, tr = 0, tg = 0, tb = 0;
      for (A_long dy = dy0; dy <= dy1; ++dy) {
        const Pixel* row = src.row(y + dy);
        for (A_long dx = dx0; dx <= dx1; ++dx) {
          const double ws = spatial[static_cast<size_t>(dx * dx + dy * dy)];
          const Pixel& n = row[x + dx];
          if constexpr (T::kIsFloat) {
            auto weight = [&](float nv, float cv) {
              const float d = nv - cv;
              const float d2 = d * d;
              return ws * std::exp(d2 * q);
            };
            const double wr = weight(n.red, c.red);
            const double wg = weight(n.green, c.green);
            const double wb = weight(n.blue, c.blue);
            sr += wr * n.red, tr += wr;
            sg += wg * n.green, tg += wg;
            sb += wb * n.blue, tb += wb;
          } else {
            const double wr = ws * vt[TableIndex<T>(int32_t(n.red) - int32_t(c.red))];
            const double wg = ws * vt[TableIndex<T>(int32_t(n.green) - int32_t(c.green))];
            const double wb = ws * vt[TableIndex<T>(int32_t(n.blue) - int32_t(c.blue))];
            sr += wr * n.red, tr += wr;
            sg += wg * n.green, tg += wg;
            sb += wb * n.blue, tb += wb;
          }
        }
      }
      Pixel& o = out[x];
      if constexpr (T::kIsFloat) {
        o.red = static_cast<float>(sr / tr);
        o.green = static_cast<float>(sg / tg);
        o.blue = static_cast<float>(sb / tb);
      } else {
        using Channel = typename T::Channel;
        o.red = static_cast<Channel>(static_cast<int32_t>(sr / tr + 0.5));
        o.green = static_cast<Channel>(static_cast<int32_t>(sg / tg + 0.5));
        o.blue = static_cast<Channel>(static_cast<int32_t>(sb / tb + 0.5));
      }
    }
  }
  return 0;
}

// The frame, one template for the three render routines.
template <class T>
PF_Err Render(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
              PF_LayerDef* dst, ParamInfo* info) {
  in_data->utils->copy(in_data->effect_ref, src, dst, &dst->extent_hint, &dst->extent_hint);
  rq::MultiCore_Function(&threadMain<T>, in_data, base, final_, src, dst, info);
  return PF_Err_NONE;
}

PF_Err Iterate8(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                PF_LayerDef* dst, ParamInfo* info);
PF_Err Iterate16(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info);
PF_Err Iterate32(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info);

}  // namespace noise_cut
