// CustomMask: a matte with the shape of the input's alpha, filled with one solid
// colour and softened by the host's fast blur.
#pragma once

#include "effect.h"

namespace custom_mask {

struct ParamInfo {
  PF_Pixel maskColor8;
  PF_Pixel16 maskColor16;    // CONV16 of maskColor8
  PF_PixelFloat maskColorF;  // the host's float form; smart path only
  double blurAmount;
};

RQ_DECLARE_EFFECT(ParamInfo, "RQ_CustomMask_01_");

}  // namespace custom_mask
