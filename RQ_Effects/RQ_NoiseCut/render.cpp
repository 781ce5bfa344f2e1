// NoiseCut's three render routines: one template, three depths.
#include "noise_cut.h"

namespace noise_cut {

PF_Err Iterate8(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                PF_LayerDef* dst, ParamInfo* info) {
  return Render<Traits8>(in_data, base, final_, src, dst, info);
}
PF_Err Iterate16(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info) {
  return Render<Traits16>(in_data, base, final_, src, dst, info);
}
PF_Err Iterate32(PF_InData* in_data, int64_t base, int64_t final_, PF_LayerDef* src,
                 PF_LayerDef* dst, ParamInfo* info) {
  return Render<Traits32>(in_data, base, final_, src, dst, info);
}

}  // namespace noise_cut
