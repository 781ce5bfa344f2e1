// NoiseCut's render: the input copied to the output, then the band worker
// threadMain run once through the band runner (argument form), each band its rows
// by the quotient split.
#include "band_runner.h"
#include "noise_cut_kernel.h"

namespace noise_cut {
namespace {

template <class T>
int threadMain(PF_InData*, int64_t, int64_t, PF_LayerDef* input, PF_LayerDef* output,
               const ParamInfo* info, int32_t threadCount, int32_t threadIndex) {
  using Pixel = typename T::Pixel;
  const rq::Area area = rq::ProcessingArea(*output);
  if (area.empty()) return 0;
  const rq::Band band = rq::QuotientBand(area.h, threadCount, threadIndex);
  if (band.empty()) return 0;
  const Path path = BestPath<T>();
  // The pairs' path reads no value table (see MakeTables).
  const bool pairs = path == Path::kCertified && PairsApply<T>(area.w, info->radius);
  const Tables tables = MakeTables<T>(*info, !pairs);
  const rq::WorldView<Pixel> src(*input), dst(*output);
  FilterRows<T>(src, dst, area.w, area.h, info->radius, band, tables, path);
  return 0;
}

}  // namespace

// The frame: the input copied to the output, then the filter over the four bands.
// The progress arguments of the runner's argument form are passed as 0: no band
// reads them (the skeleton's own progress values stop at Iterate8/16/32).
template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  in_data->utils->copy(in_data->effect_ref, src, dst, &dst->extent_hint, &dst->extent_hint);
  rq::MultiCore_Function(&threadMain<T>, in_data, 0, 0, src, dst, &info);
  return PF_Err_NONE;
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace noise_cut
