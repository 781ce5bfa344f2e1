// Smoothing: anti-aliasing of jagged line art.  An alpha pass smooths the outline
// against transparency, a colour pass smooths edges between flat colours; both
// redraw measured staircase steps as tone-curve ramps.
#pragma once

#include "effect.h"

namespace smoothing {

// The values one render needs, each the slider's value exactly as the host holds it.
struct ParamInfo {
  double alphaThreshold;
  double alphaPower;
  double alphaWeight;
  double colorThreshold;
  double colorPower;
  double colorWeight;
};

inline constexpr const char* kMatchName = "RQ_Smoothing_02_";

// The render entries, one per depth; the band arguments are not used (the whole
// output frame is always processed).
PF_Err Iterate8(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                PF_LayerDef* dst, ParamInfo* info);
PF_Err Iterate16(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info);
PF_Err Iterate32(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info);

}  // namespace smoothing
