// PseudoShading: parameter table (which fills ParamInfo) and entry point.  The render lives in
// render.cpp.
//
// Parameters (disk id = index; index 0 is the input layer), 21 in all.  Names are
// Shift-JIS; the decoded text is beside each row.
#include <array>

#include "effect.h"
#include "pseudo_shading.h"

namespace {

using pseudo_shading::ParamInfo;
using Spec = rq::ParamSpec<ParamInfo>;

constexpr auto kStoreLineColor =
    rq::StoreColor<&ParamInfo::lineColor8, &ParamInfo::lineColor16, &ParamInfo::lineColorF>;

constexpr PF_Pixel kBlack{255, 0, 0, 0};  // alpha, red, green, blue

// "主線強調量" (line emphasis amount), "範囲" (range), "強さ" (strength), "トーン" (tone),
// "効果" (effect) with the choices "乗算|スクリーン|加算|減算" (multiply | screen | add |
// subtract).
constexpr const char* kEmphasis = "\x8E\xE5\x90\xFC\x8B\xAD\x92\xB2\x97\xCA";
constexpr const char* kRange = "\x94\xCD\x88\xCD";
constexpr const char* kStrength = "\x8B\xAD\x82\xB3";
constexpr const char* kTone = "\x83\x67\x81\x5B\x83\x93";
constexpr const char* kEffect = "\x8C\xF8\x89\xCA";
constexpr const char* kModes =
    "\x8F\xE6\x8E\x5A|\x83\x58\x83\x4E\x83\x8A\x81\x5B\x83\x93|\x89\xC1\x8E\x5A|\x8C\xB8\x8E\x5A";

struct PseudoShading : pseudo_shading::Identity {
  static constexpr auto kParams = std::array{
      // 1 "陰対象の主線" (line art that takes shading)
      rq::GroupStart<ParamInfo>("\x89\x41\x91\xCE\x8F\xDB\x82\xCC\x8E\xE5\x90\xFC"),
      // 2..5 "主線の色1".."主線の色4" (line colour 1..4)
      rq::Color<ParamInfo>("\x8E\xE5\x90\xFC\x82\xCC\x90\x46"
                           "1",
                           kBlack, kStoreLineColor, 0),
      rq::Color<ParamInfo>("\x8E\xE5\x90\xFC\x82\xCC\x90\x46"
                           "2",
                           kBlack, kStoreLineColor, 1),
      rq::Color<ParamInfo>("\x8E\xE5\x90\xFC\x82\xCC\x90\x46"
                           "3",
                           kBlack, kStoreLineColor, 2),
      rq::Color<ParamInfo>("\x8E\xE5\x90\xFC\x82\xCC\x90\x46"
                           "4",
                           kBlack, kStoreLineColor, 3),
      rq::GroupEnd<ParamInfo>(),  // 6
      // 7 "シェード設定" (shade settings)
      rq::GroupStart<ParamInfo>("\x83\x56\x83\x46\x81\x5B\x83\x68\x90\xDD\x92\xE8"),
      rq::Slider<ParamInfo>(kEmphasis, 0, 20, 0, 20, 5, rq::Store<&ParamInfo::shadeEmphasis>),
      rq::FloatSlider<ParamInfo>(kRange, 0, 100, 0, 100, 10.0, 1,
                                 rq::Store<&ParamInfo::shadeRange>),
      rq::FloatSlider<ParamInfo>(kStrength, 0, 20, 0, 20, 1.0, 1,
                                 rq::Store<&ParamInfo::shadeStrength>),
      rq::FloatSlider<ParamInfo>(kTone, -1, 1, -1, 1, 0.0, 1, rq::Store<&ParamInfo::shadeTone>),
      rq::Popup<ParamInfo>(kEffect, 4, 1, kModes, rq::Store<&ParamInfo::shadeMode>),
      rq::GroupEnd<ParamInfo>(),  // 13
      // 14 "ハイライト設定" (highlight settings)
      rq::GroupStart<ParamInfo>("\x83\x6E\x83\x43\x83\x89\x83\x43\x83\x67\x90\xDD\x92\xE8"),
      rq::Slider<ParamInfo>(kEmphasis, 0, 20, 0, 20, 0, rq::Store<&ParamInfo::highlightEmphasis>),
      rq::FloatSlider<ParamInfo>(kRange, 0, 100, 0, 100, 0.0, 1,
                                 rq::Store<&ParamInfo::highlightRange>),
      rq::FloatSlider<ParamInfo>(kStrength, 0, 20, 0, 20, 1.0, 1,
                                 rq::Store<&ParamInfo::highlightStrength>),
      rq::FloatSlider<ParamInfo>(kTone, -1, 1, -1, 1, 0.0, 1, rq::Store<&ParamInfo::highlightTone>),
      rq::Popup<ParamInfo>(kEffect, 4, 2, kModes, rq::Store<&ParamInfo::highlightMode>),
      rq::GroupEnd<ParamInfo>(),  // 20
  };
  static_assert(kParams.size() + 1 == 21);
};

}  // namespace

RQ_EFFECT_ENTRY_POINT(PseudoShading)
