// ColorChange: up to sixteen find/replace colour pairs; a pixel within the
// tolerance of an enabled entry's find colour takes that entry's replacement red,
// green and blue and keeps its alpha.  Shared by the parameter table (main.cpp)
// and the render (render.cpp, color_change_kernel.h).
#pragma once

#include "effect.h"

namespace color_change {

inline constexpr int kEntries = 16;

struct ParamInfo {
  double tolerance;  // percent
  bool applyAll;
  bool entryEnabled[kEntries];
  PF_Pixel fromColor8[kEntries];
  PF_Pixel16 fromColor16[kEntries];    // CONV16 of fromColor8
  PF_PixelFloat fromColorF[kEntries];  // the host's float form; smart path only
  PF_Pixel toColor8[kEntries];
  PF_Pixel16 toColor16[kEntries];    // CONV16 of toColor8
  PF_PixelFloat toColorF[kEntries];  // the host's float form; smart path only
};

RQ_DECLARE_EFFECT(ParamInfo, "RQ_ColorChange_01_");

}  // namespace color_change
