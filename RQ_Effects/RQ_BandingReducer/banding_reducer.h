// BandingReducer: removes the steps of smooth gradients in flat areas and leaves
// edges alone.  Shared by the parameter table (main.cpp), the render
// (render.cpp) and its kernels (banding_reducer_kernel.h).
#pragma once

#include "effect.h"

namespace banding_reducer {

struct ParamInfo {
  double threshold;   // percent of full scale
  A_long expansion;   // 0..4
  A_long blurRadius;  // 1..10
  double strength;    // percent of full scale
};

RQ_DECLARE_EFFECT(ParamInfo, "RQ_BandingReducer_01_");

}  // namespace banding_reducer
