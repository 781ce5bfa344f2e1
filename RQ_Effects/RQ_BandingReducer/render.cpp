// BandingReducer's three render routines: one template, three depths.
#include "banding_reducer.h"

namespace banding_reducer {

PF_Err Iterate8(PF_InData* in_data, int64_t, int64_t, PF_LayerDef* src, PF_LayerDef* dst,
                ParamInfo* info) {
  return Render<Traits8>(in_data, src, dst, info);
}
PF_Err Iterate16(PF_InData* in_data, int64_t, int64_t, PF_LayerDef* src, PF_LayerDef* dst,
                 ParamInfo* info) {
  return Render<Traits16>(in_data, src, dst, info);
}
PF_Err Iterate32(PF_InData* in_data, int64_t, int64_t, PF_LayerDef* src, PF_LayerDef* dst,
                 ParamInfo* info) {
  return Render<Traits32>(in_data, src, dst, info);
}

}  // namespace banding_reducer
