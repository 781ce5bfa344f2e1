// Gradation: up to sixteen target colours, grouped into eight blur channels, are
// blurred among themselves and written back onto those pixels only, optionally one
// 4-connected region at a time.  Shared between the parameter table (main.cpp) and
// the render (render.cpp).
#pragma once

#include <cmath>
#include <cstdint>

#include "effect.h"

namespace gradation {

inline constexpr int kTargets = 16;
inline constexpr int kChannels = 8;

// Filled by the parameter table's store functions in both render paths; read-only
// for the render.  Popup values stay as the host gives them (1-based).
struct ParamInfo {
  double range[kChannels];
  PF_Pixel targetColor8[kTargets];
  PF_Pixel16 targetColor16[kTargets];
  PF_PixelFloat targetColorF[kTargets];  // zero in the plain path (it never renders float)
  A_u_char targetChannel[kTargets];      // popup 1..8: blur channel + 1
  A_u_char quality[kChannels];           // popup 1 (Low) or 2 (High)
  bool segmentation[kChannels];
};

// How far the host's fast blur reaches: after a blur of this radius and quality a
// pixel depends only on the pixels within this many pixels of it along each axis.
// The segmented pass blurs a window around each region grown by this margin, so
// the region's pixels come out as a whole-frame blur would give them.  The host's
// blur is a running box of pass radius p per axis, reaching ceil(p) per pass: one
// pass of p = r at Low quality, three of p = r / sqrt(3) at High.  One pixel more
// is added as a guard; a larger margin only costs time, a smaller one would let the
// window's replicated border reach the region.  The margin is capped at `cap` (a
// window never needs to be larger than the frame), which also keeps a huge or
// non-finite radius from reaching an out-of-range conversion.
inline A_long BlurReach(double radius, PF_Quality quality, A_long cap) {
  const double reach = quality == PF_Quality_HI ? 3.0 * std::ceil(radius / std::sqrt(3.0)) + 1.0
                                                : std::ceil(radius) + 1.0;
  if (!(reach < static_cast<double>(cap))) return cap;  // also NaN
  if (reach < 0.0) return 0;
  return static_cast<A_long>(reach);
}

RQ_DECLARE_EFFECT(ParamInfo, "RQ_Gradation_01_");

}  // namespace gradation
