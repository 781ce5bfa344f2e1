// ColorChange's render: the colour-key walk of color_change_kernel.h on the best vector path,
// behind the copy of the input.
#include "color_change_kernel.h"

namespace color_change {

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  return rq::WalkBehindCopy(
      in_data, src, dst, [&](auto& ahead) { Walk<T>(info, *src, *dst, simd::BestPath(), ahead); });
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace color_change
