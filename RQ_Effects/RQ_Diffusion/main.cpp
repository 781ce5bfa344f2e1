// Diffusion: parameter table (which fills ParamInfo) and entry point.  The render lives in
// render.cpp.
//
// Parameters (disk id = index; index 0 is the input layer), 40 in all.  Names are
// Shift-JIS; the decoded text is beside each row.
//   1            "拡散色" (diffusion colour)
//   2            group "拡散無視色" (colours the diffusion ignores)
//   3 + 2i       "無視色<i>実行" (ignore colour i: apply), i = 0..15
//   4 + 2i       "無視色<i>" (ignore colour i)
//   35           group end
//   36..39       "拡散量" (amount), "ピクセル拡張量" (pixel expansion), "光強度" (light
//                intensity), "効果" (effect)
#include <array>

#include "diffusion.h"
#include "effect.h"

namespace {

using diffusion::kIgnoreColors;
using diffusion::ParamInfo;
using Spec = rq::ParamSpec<ParamInfo>;

constexpr auto kStoreDiffusionColor =
    rq::StoreColor<&ParamInfo::diffusionColor8, &ParamInfo::diffusionColor16,
                   &ParamInfo::diffusionColorF>;
constexpr auto kStoreIgnoreColor =
    rq::StoreColor<&ParamInfo::ignoreColor8, &ParamInfo::ignoreColor16, &ParamInfo::ignoreColorF>;

constexpr size_t kRows = 39;

constexpr std::array<Spec, kRows> MakeParams() {
  std::array<Spec, kRows> rows{};
  size_t n = 0;
  // "拡散色"
  rows[n++] = rq::Color<ParamInfo>("\x8A\x67\x8E\x55\x90\x46", PF_Pixel{255, 255, 255, 255},
                                   kStoreDiffusionColor);
  // "拡散無視色"
  rows[n++] = rq::GroupStart<ParamInfo>("\x8A\x67\x8E\x55\x96\xB3\x8E\x8B\x90\x46");
  for (int i = 0; i < kIgnoreColors; ++i) {
    // "無視色%d実行", then "無視色%d"
    rows[n++] =
        rq::Numbered(rq::Checkbox<ParamInfo>("\x96\xB3\x8E\x8B\x90\x46%d\x8E\xC0\x8D\x73", "Enable",
                                             false, rq::Store<&ParamInfo::ignoreEnabled>, i),
                     i);
    rows[n++] = rq::Numbered(rq::Color<ParamInfo>("\x96\xB3\x8E\x8B\x90\x46%d",
                                                  PF_Pixel{255, 0, 0, 0}, kStoreIgnoreColor, i),
                             i);
  }
  rows[n++] = rq::GroupEnd<ParamInfo>();
  // "拡散量"
  rows[n++] = rq::FloatSlider<ParamInfo>("\x8A\x67\x8E\x55\x97\xCA", 5, 100, 5, 100, 30.0, 1,
                                         rq::Store<&ParamInfo::diffusionAmount>);
  // "ピクセル拡張量"
  rows[n++] = rq::Slider<ParamInfo>("\x83\x73\x83\x4E\x83\x5A\x83\x8B\x8A\x67\x92\xA3\x97\xCA", 1,
                                    20, 1, 20, 3, rq::Store<&ParamInfo::pixelExpansion>);
  // "光強度"
  rows[n++] = rq::FloatSlider<ParamInfo>("\x8C\xF5\x8B\xAD\x93\x78", 0, 10, 0, 10, 1.0, 1,
                                         rq::Store<&ParamInfo::lightIntensity>);
  // "効果": "通常|乗算|スクリーン|加算|減算" (normal | multiply | screen | add | subtract)
  rows[n++] = rq::Popup<ParamInfo>(
      "\x8C\xF8\x89\xCA", 5, 1,
      "\x92\xCA\x8F\xED|\x8F\xE6\x8E\x5A|\x83\x58\x83\x4E\x83\x8A\x81\x5B\x83\x93|\x89\xC1\x8E\x5A|"
      "\x8C\xB8\x8E\x5A",
      rq::Store<&ParamInfo::blendMode>);
  return rows;
}

struct Diffusion : diffusion::Identity {
  static constexpr auto kParams = MakeParams();
  static_assert(kParams.size() + 1 == 40);
};

}  // namespace

RQ_EFFECT_ENTRY_POINT(Diffusion)
