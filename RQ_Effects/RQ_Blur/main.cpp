// Blur: the host's fast blur at a chosen size and quality, on a work world of the
// render's depth.
#include <cmath>

#include "effect.h"

namespace {

struct ParamInfo {
  double blurSize;
  double blurQuality;  // popup value 1 (low) or 2 (high)
};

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

template <class D>
PF_Err Render(PF_InData* in_data, PF_LayerDef* src, PF_LayerDef* dst, const ParamInfo* info) {
  static constexpr const char* kMatch = "RQ_Blur_01_";
  const rq::Area area = rq::ProcessingArea(*dst);
  const double radius = BlurRadius<D>(info->blurSize);
  const PF_Quality quality = info->blurQuality == 1.0 ? PF_Quality_LO : PF_Quality_HI;

  AEGP_SuiteHandler suites(in_data->pica_basicP);
  rq::TypedWorkWorld<D> work(suites, kMatch, area.w, area.h);
  if (area.empty()) return PF_Err_NONE;
  if (!work.ok()) return work.error();
  in_data->utils->copy(in_data->effect_ref, src, work.get(), &dst->extent_hint, &dst->extent_hint);
  work.FastBlur(radius, PF_MF_Alpha_PREMUL, quality);
  in_data->utils->copy(in_data->effect_ref, work.get(), dst, &dst->extent_hint, &dst->extent_hint);
  return PF_Err_NONE;
}

void StoreSize(ParamInfo& i, const rq::ParamValue& v, int) { i.blurSize = v.float_value(); }
void StoreQuality(ParamInfo& i, const rq::ParamValue& v, int) {
  i.blurQuality = static_cast<double>(v.popup());
}

struct Blur {
  using ParamInfo = ::ParamInfo;
  static constexpr const char* kMatchName = "RQ_Blur_01_";
  // Names are Shift-JIS: "ブラーサイズ" (blur size), "ブラー品質" (blur quality),
  // choices "低品質|高品質" (low | high).
  static constexpr auto kParams = std::array{
      rq::FloatSlider<ParamInfo>("\x83\x75\x83\x89\x81\x5B\x83\x54\x83\x43\x83\x59", 0, 255, 0, 255,
                                 0.0, 1, StoreSize),
      rq::Popup<ParamInfo>("\x83\x75\x83\x89\x81\x5B\x95\x69\x8E\xBF", 2, 2,
                           "\x92\xE1\x95\x69\x8E\xBF|\x8D\x82\x95\x69\x8E\xBF", StoreQuality),
  };
  static PF_Err Iterate8(PF_InData* in, int64_t, int64_t, PF_LayerDef* s, PF_LayerDef* d,
                         ParamInfo* i) {
    return Render<rq::Depth8>(in, s, d, i);
  }
  static PF_Err Iterate16(PF_InData* in, int64_t, int64_t, PF_LayerDef* s, PF_LayerDef* d,
                          ParamInfo* i) {
    return Render<rq::Depth16>(in, s, d, i);
  }
  static PF_Err Iterate32(PF_InData* in, int64_t, int64_t, PF_LayerDef* s, PF_LayerDef* d,
                          ParamInfo* i) {
    return Render<rq::Depth32>(in, s, d, i);
  }
};

}  // namespace

RQ_EFFECT_ENTRY_POINT(Blur)
