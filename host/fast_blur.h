// The host's fast blur: the reach of its kernel and the blur on a chosen vector
// path.  The blur itself is rqhost::FastBlur in host.h (its threads: HostThreads
// there); fast_blur.cpp documents the kernel.
#pragma once

#include "../RQ_Effects/framework/ae_api.h"
#include "../RQ_Effects/framework/simd.h"

namespace rqhost {

// Radii above this are blurred as this radius (it keeps every running sum exact).
inline constexpr double kFastBlurMaxRadius = 16000.0;

// How far one pixel's value can travel along each axis, in whole pixels: after a
// blur of this radius and quality, a pixel (x, y) depends only on the pixels
// (x', y') with |x' - x| <= reach and |y' - y| <= reach (border pixels stand in for
// the positions outside the world).  0 when the blur changes nothing.
//   PF_Quality_LO: ceil(r)
//   PF_Quality_HI: 3 * ceil(r / sqrt(3))
// with r the radius limited to kFastBlurMaxRadius.
double FastBlurReach(double radius, PF_Quality quality);

// The blur's vector paths: simd::Path's two, and one on AVX-512 registers.
using FastBlurPath = simd::WidePath;
// Whether this build and this processor can run a path (the probe of cpu.h).
inline bool FastBlurPathUsable(FastBlurPath path) { return simd::Usable(path); }
// The widest usable path: the one FastBlur runs.
inline FastBlurPath FastBlurBestPath() { return simd::BestWidePath(); }

enum class Depth;
// FastBlur (host.h) on a given vector path (one the processor lacks falls back
// to the baseline), for tests that compare the paths; every path gives the same
// bits.
PF_Err FastBlurOnPath(PF_EffectWorld& world, Depth depth, double radius, PF_ModeFlags mode,
                      PF_Quality quality, FastBlurPath path);

}  // namespace rqhost
