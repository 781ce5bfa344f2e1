// Keying's render: the colour-key walk of keying_kernel.h on the best vector path,
// behind the copy of the input.
#include "keying_kernel.h"

namespace keying {

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  return rq::WalkBehindCopy(
      in_data, src, dst, [&](auto& ahead) { Walk<T>(info, *src, *dst, simd::BestPath(), ahead); });
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace keying
