// ExpandRegion: the pixels of one colour grow by a square of a given half-size,
// optionally with everything else made transparent.
#pragma once

#include "effect.h"

namespace expand_region {

struct ParamInfo {
  PF_Pixel regionColor8;
  PF_Pixel16 regionColor16;    // CONV16 of regionColor8
  PF_PixelFloat regionColorF;  // the host's float form; smart path only
  A_long expand;
  bool transparent;
};

RQ_DECLARE_EFFECT(ParamInfo, "RQ_ExpandRegion_01_");
PF_Err Iterate16(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info);
PF_Err Iterate32(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info);

}  // namespace expand_region
