// ColorChange's render: the colour-key walk over the processing area, with the
// copy of the input made a band of rows ahead of it (so the walk works on rows
// still in cache).
#include "color_change_kernel.h"

namespace color_change {

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  rq::CopyAhead ahead(in_data, src, dst);
  Walk<T>(info, *src, *dst, simd::BestPath(), ahead);
  ahead.Finish();
  return PF_Err_NONE;
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace color_change
