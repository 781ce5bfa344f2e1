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

// The margin around a region that a window needs for the region's own pixels to
// come out as the whole frame's blur gives them, when everything else in the
// window is transparent (zero lanes).  At 8 and 16 bits each box pass is a
// fixed function of the exact sums within its box, so the pixels come out the
// same bits; float sums are grouped in blocks counted from the window's first
// pixel, so there they come out the same within the rounding of a sum (as any
// window does).  Beyond the window the
// blur replicates the border: that is the same as the zeros beyond it for as
// long as the border itself is still zero.  A pass reaches ceil(p), so after the
// first of three High passes the zeros begin ceil(p) + 1 away from the region
// box, and the border there stays zero for the second pass; what the third pass
// gives within the box reads only the second pass's values within ceil(p) of
// the box, which lie inside the window.  So a margin of ceil(p) + 1 keeps High
// exact, and a margin of one pixel keeps Low (one pass) exact: the zeros that
// the border replicates are what the frame holds there.  Another region's
// pixels do reach farther (BlurReach), which is what decides whether regions
// may share a blur.  Capped as BlurReach is.
inline A_long BlurMargin(double radius, PF_Quality quality, A_long cap) {
  const double margin = quality == PF_Quality_HI ? std::ceil(radius / std::sqrt(3.0)) + 1.0 : 1.0;
  if (!(margin < static_cast<double>(cap))) return cap;  // also NaN
  if (margin < 0.0) return 0;
  return static_cast<A_long>(margin);
}

RQ_DECLARE_EFFECT(ParamInfo, "RQ_Gradation_01_");

}  // namespace gradation
