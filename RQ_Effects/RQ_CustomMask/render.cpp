// CustomMask's render: a work world of the render's depth receives the input's
// alpha under the mask colour, is blurred by the host's fast blur and copied out.
// The input's colour channels are never read.
#include "custom_mask.h"

namespace custom_mask {

// Per-depth rules: the mask colour at the depth.
struct Traits8 : rq::Depth8 {
  static Pixel MaskColor(const ParamInfo& i) { return i.maskColor8; }
};
struct Traits16 : rq::Depth16 {
  static Pixel MaskColor(const ParamInfo& i) { return i.maskColor16; }
};
struct Traits32 : rq::Depth32 {
  // The host's float form of the colour, not a conversion of the 8-bit value.
  static Pixel MaskColor(const ParamInfo& i) { return i.maskColorF; }
};

template <class T>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo& info) {
  using Pixel = typename T::Pixel;

  const rq::Area area = rq::ProcessingArea(*dst);
  AEGP_SuiteHandler suites(in_data->pica_basicP);
  rq::TypedWorkWorld<T> work(suites, kMatchName, area.w, area.h);
  if (area.empty()) return PF_Err_NONE;
  if (!work.ok()) return work.error();

  work.Clear();
  const rq::WorldView<const Pixel> in(*src);
  const rq::WorldView<Pixel> matte = work.view();
  Pixel fill = T::MaskColor(info);
  for (A_long y = 0; y < area.h; ++y) {
    const Pixel* s = in.row(y);
    Pixel* m = matte.row(y);
    for (A_long x = 0; x < area.w; ++x) {
      fill.alpha = s[x].alpha;
      m[x] = fill;
    }
  }
  work.FastBlur(info.blurAmount, PF_MF_Alpha_PREMUL, PF_Quality_HI);
  in_data->utils->copy(in_data->effect_ref, work.get(), dst, &dst->extent_hint, &dst->extent_hint);
  return PF_Err_NONE;
}

RQ_INSTANTIATE_RENDER(ParamInfo)

}  // namespace custom_mask
