// Keying: up to sixteen key colours, each with its own tolerance in percent; a
// pixel within an enabled entry's tolerance of its key colour gets alpha 0 and
// keeps its red, green and blue.  Distances are measured in 8-bit units at every
// depth, so a tolerance means the same whatever the depth.  Shared by the
// parameter table (main.cpp) and the render (render.cpp, keying_kernel.h).
#pragma once

#include "effect.h"

namespace keying {

inline constexpr int kEntries = 16;

struct ParamInfo {
  bool keyEnabled[kEntries];
  double keyTolerance[kEntries];  // percent
  PF_Pixel keyColor8[kEntries];
  PF_Pixel16 keyColor16[kEntries];    // CONV16 of keyColor8
  PF_PixelFloat keyColorF[kEntries];  // the host's float form; smart path only
};

RQ_DECLARE_EFFECT(ParamInfo, "RQ_Keying_01_");

}  // namespace keying
