// Blur: the host's fast blur at a chosen size and quality, on a work world of the
// render's depth.  Shared by the parameter table (main.cpp) and the render
// (render.cpp).
#pragma once

#include "effect.h"

namespace blur {

struct ParamInfo {
  double blurSize;
  double blurQuality;  // popup value 1 (low) or 2 (high)
};

RQ_DECLARE_EFFECT(ParamInfo, "RQ_Blur_01_");

}  // namespace blur
