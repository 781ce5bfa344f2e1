// BandingReducer's render: the input copied to the output, then four passes
// through the band runner, each a barrier for the next:
//   sobel    input -> T1      edge magnitude per channel
//   maximize T1    -> T2      dilation, window reach = expansion + 1
//   minimize T2    -> T1      erosion, same reach (together: a closing)
//   reducer  input -> output  disc average of flat pixels, masked by T1
// T1 and T2 are packed W x H x 4 channel arrays of the render's channel type; only
// red, green and blue are ever written or read.  Alpha is never changed.
#include "banding_reducer_kernel.h"

namespace banding_reducer {

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  using Channel = typename T::Channel;
  in_data->utils->copy(in_data->effect_ref, src, dst, &dst->extent_hint, &dst->extent_hint);
  const rq::Area area = rq::ProcessingArea(*dst);
  if (area.empty()) return PF_Err_NONE;

  Planes<T> planes(area);
  if (!planes.ok()) return PF_Err_OUT_OF_MEMORY;
  Channel* t1 = planes.t1.get();
  Channel* t2 = planes.t2.get();

  const int64_t packed = int64_t{4} * area.w;
  const int64_t srcStride = src->rowbytes / static_cast<A_long>(sizeof(Channel));
  const int64_t dstStride = dst->rowbytes / static_cast<A_long>(sizeof(Channel));
  auto* input = static_cast<const Channel*>(src->data);
  auto* output = static_cast<Channel*>(dst->data);

  ParamCore<T> core;
  core.info = &info;
  core.width = area.w;
  core.height = area.h;
  core.reach = int64_t{info.expansion} + 1;

  auto pass = [&](int (*kernel)(ParamCore<T>), const Channel* from, int64_t fromStride, Channel* to,
                  int64_t toStride) {
    ParamCore<T> p = core;
    p.src = from, p.srcStride = fromStride;
    p.dst = to, p.dstStride = toStride;
    rq::MultiCore_Function(kernel, p);
  };
  pass(&sobel<T>, input, srcStride, t1, packed);
  pass(&maximize<T>, t1, packed, t2, packed);
  pass(&minimize<T>, t2, packed, t1, packed);
  core.mask = t1;
  core.maskStride = packed;
  pass(&reducer<T>, input, srcStride, output, dstStride);
  return PF_Err_NONE;
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace banding_reducer
