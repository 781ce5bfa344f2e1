// PseudoShading: a soft shade band beside chosen line-art colours and a highlight
// band away from them, each from a blurred mask of the line art.  Shared between
// the parameter table (main.cpp) and the render (render.cpp).
#pragma once

#include <cstdint>

#include "effect.h"

namespace pseudo_shading {

inline constexpr int kLineColors = 4;

// Filled by the parameter table's store functions in both render paths; read-only
// for the render.  Values arrive exactly as the host holds them (no downsample
// scaling); popups stay 1-based (1 multiply, 2 screen, 3 add, 4 subtract).
struct ParamInfo {
  PF_Pixel lineColor8[kLineColors];
  PF_Pixel16 lineColor16[kLineColors];
  PF_PixelFloat lineColorF[kLineColors];  // zero in the plain path (it never renders float)
  int64_t shadeEmphasis;
  double shadeRange;
  double shadeStrength;
  double shadeTone;
  int64_t shadeMode;
  int64_t highlightEmphasis;
  double highlightRange;
  double highlightStrength;
  double highlightTone;
  int64_t highlightMode;
};

RQ_DECLARE_EFFECT(ParamInfo, "RQ_PseudoShading_02_");

}  // namespace pseudo_shading
