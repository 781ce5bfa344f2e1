// Blur's render: the input copied into a work world, blurred there by the host's
// fast blur and copied out.
//
// Why the blur is PF_MF_Alpha_STRAIGHT at every depth (as in Gradation): worlds hold
// straight colour, and the colour stored under fully transparent pixels is anything
// at all (what a keyer left, the ground a painter filled).  A premultiplied blur
// blurs each channel on its own and pulls that hidden colour into the visible edge
// as a halo; the straight blur weights colour by alpha, so only what can be seen
// takes part, as in every compositor's blur.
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
  work.FastBlur(radius, PF_MF_Alpha_STRAIGHT, quality);
  in_data->utils->copy(in_data->effect_ref, work.get(), dst, &dst->extent_hint, &dst->extent_hint);
  return PF_Err_NONE;
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace blur
