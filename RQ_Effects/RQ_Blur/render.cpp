// Blur's render: the input copied into a work world, blurred there by the host's
// fast blur and copied out.
#include <cmath>

#include "blur.h"

namespace blur {
namespace {

// Integer depths blur by whole pixels (2.9 becomes 2); float keeps the fraction.
// The whole part is taken in double, which is the integer truncation for every
// size an int holds and stays defined beyond (+ 0.0 turns -0.0 into 0).
template <class D>
double BlurRadius(double size) {
  if constexpr (D::kIsFloat)
    return size;
  else
    return std::trunc(size) + 0.0;
}

}  // namespace

struct Traits8 : rq::Depth8 {};
struct Traits16 : rq::Depth16 {};
struct Traits32 : rq::Depth32 {};

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  const rq::Area area = rq::ProcessingArea(*dst);
  const double radius = BlurRadius<T>(info.blurSize);
  const PF_Quality quality = info.blurQuality == 1.0 ? PF_Quality_LO : PF_Quality_HI;

  AEGP_SuiteHandler suites(in_data->pica_basicP);
  rq::TypedWorkWorld<T> work(suites, kMatchName, area.w, area.h);
  if (area.empty()) return PF_Err_NONE;
  if (!work.ok()) return work.error();
  in_data->utils->copy(in_data->effect_ref, src, work.get(), &dst->extent_hint, &dst->extent_hint);
  work.FastBlur(radius, PF_MF_Alpha_PREMUL, quality);
  in_data->utils->copy(in_data->effect_ref, work.get(), dst, &dst->extent_hint, &dst->extent_hint);
  return PF_Err_NONE;
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace blur
