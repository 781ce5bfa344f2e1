// Smoothing's render entries: the one render body instantiated per depth.
#include "smoothing_kernel.h"

namespace smoothing {

PF_Err Iterate8(PF_InData* in_data, int64_t, int64_t, PF_LayerDef* src, PF_LayerDef* dst,
                ParamInfo* info) {
  return procMain<Smooth8>(in_data, src, dst, info);
}

PF_Err Iterate16(PF_InData* in_data, int64_t, int64_t, PF_LayerDef* src, PF_LayerDef* dst,
                 ParamInfo* info) {
  return procMain<Smooth16>(in_data, src, dst, info);
}

PF_Err Iterate32(PF_InData* in_data, int64_t, int64_t, PF_LayerDef* src, PF_LayerDef* dst,
                 ParamInfo* info) {
  return procMain<Smooth32>(in_data, src, dst, info);
}

}  // namespace smoothing
