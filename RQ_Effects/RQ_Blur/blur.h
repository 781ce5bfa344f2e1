// Blur: the host's fast blur at a chosen size and quality, on a work world of the
// render's depth.  Shared by the parameter table (main.cpp) and the render
// (render.cpp).
#pragma once

#include "effect.h"

namespace blur {

inline constexpr const char* kMatchName = "RQ_Blur_01_";

struct ParamInfo {
  double blurSize;
  double blurQuality;  // popup value 1 (low) or 2 (high)
};

RQ_DECLARE_RENDER(ParamInfo);

}  // namespace blur
