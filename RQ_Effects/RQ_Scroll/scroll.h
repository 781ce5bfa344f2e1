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

RQ_DECLARE_EFFECT(ParamInfo, "RQ_Scroll_01_");
PF_Err Iterate16(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info);
PF_Err Iterate32(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info);

}  // namespace scroll
