// Scroll: the layer shifted by whole pixels, either leaving the uncovered part
// empty or, in loop mode, wrapping the picture around.
#pragma once

#include "effect.h"

namespace scroll {

struct ParamInfo {
  A_long shiftX;
  A_long shiftY;
  bool loop;
};

inline constexpr const char* kMatchName = "RQ_Scroll_01_";

RQ_DECLARE_RENDER(ParamInfo);
PF_Err Iterate16(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info);
PF_Err Iterate32(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info);

}  // namespace scroll
