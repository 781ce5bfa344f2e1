// NoiseCut: a bilateral filter over a square window.  Shared by the parameter
// table (main.cpp), the render (render.cpp) and the filter (noise_cut_kernel.h).
#pragma once

#include "effect.h"

namespace noise_cut {

struct ParamInfo {
  A_long radius;     // half-width of the window, 1..4
  double distance;   // spatial spread in pixels
  double luminance;  // value spread in percent of full scale
};

RQ_DECLARE_EFFECT(ParamInfo, "RQ_NoiseCut_01_");

}  // namespace noise_cut
