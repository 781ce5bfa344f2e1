// Smoothing's render: the render body of one depth over its traits (the
// per-depth arithmetic in smoothing_kernel.h, everything else shared).
#include "smoothing_kernel.h"

namespace smoothing {

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  using Pixel = typename T::Pixel;
  ToneSin<T>();  // the depth's sine table exists from the first render on

  const rq::Area frame = rq::ProcessingArea(*dst);
  // Every pass may read any source pixel and write any destination pixel of the
  // frame; worlds that do not hold it end the render instead of being overrun.
  if (!frame.empty() && (src->width < frame.w || src->height < frame.h || dst->width < frame.w ||
                         dst->height < frame.h))
    return PF_Err_BAD_CALLBACK_PARAM;

  in_data->utils->copy(in_data->effect_ref, src, dst, &dst->extent_hint, &dst->extent_hint);

  const Settings<T> settings(info);
  if (frame.h < 3 || frame.w < 3) return PF_Err_NONE;
  Smoother<T> smoother(rq::WorldView<Pixel>(*src), rq::WorldView<Pixel>(*dst), frame.w, frame.h,
                       settings);
  return smoother.Run() ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY;
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace smoothing
