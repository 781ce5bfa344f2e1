// Diffusion: a four-layer glow spreading from the pixels of one colour, blended by
// one of five modes, with up to sixteen colours that receive no glow.  Shared
// between the parameter table (main.cpp) and the render (render.cpp).
#pragma once

#include <cstdint>

#include "effect.h"

namespace diffusion {

inline constexpr int kIgnoreColors = 16;

// Filled by the parameter table's store functions in both render paths; read-only
// for the render.  Values arrive exactly as the host holds them (no downsample
// scaling); the popup stays 1-based (1 normal, 2 multiply, 3 screen, 4 add,
// 5 subtract).
struct ParamInfo {
  PF_Pixel diffusionColor8;
  PF_Pixel16 diffusionColor16;
  PF_PixelFloat diffusionColorF;  // zero in the plain path (it never renders float)
  bool ignoreEnabled[kIgnoreColors];
  PF_Pixel ignoreColor8[kIgnoreColors];
  PF_Pixel16 ignoreColor16[kIgnoreColors];
  PF_PixelFloat ignoreColorF[kIgnoreColors];
  double diffusionAmount;
  int64_t pixelExpansion;
  double lightIntensity;
  int64_t blendMode;
};

RQ_DECLARE_EFFECT(ParamInfo, "RQ_Diffusion_01_");

}  // namespace diffusion
