// Gradation: parameter table (which fills ParamInfo) and entry point.  The render lives in
// render.cpp.
//
// Parameters (disk id = index; index 0 is the input layer), 105 in all:
//   1 + 4*i, i = 0..15   target group "target<i>": colour, channel popup, group end
//   65 + 5*c, c = 0..7   blur-channel group "blur-channel <c>": quality, range,
//                        segmentation, group end
// The names are plain ASCII, which Shift-JIS stores unchanged.
#include <array>

#include "effect.h"
#include "gradation.h"

namespace {

using gradation::kChannels;
using gradation::kTargets;
using gradation::ParamInfo;
using Spec = rq::ParamSpec<ParamInfo>;

constexpr auto kStoreColor =
    rq::StoreColor<&ParamInfo::targetColor8, &ParamInfo::targetColor16, &ParamInfo::targetColorF>;

constexpr int kTargetRows = 4;
constexpr int kChannelRows = 5;
constexpr size_t kRows = kTargets * kTargetRows + kChannels * kChannelRows;  // 104

constexpr std::array<Spec, kRows> MakeParams() {
  std::array<Spec, kRows> rows{};
  size_t n = 0;
  for (int i = 0; i < kTargets; ++i) {
    rows[n++] = rq::Numbered(rq::GroupStart<ParamInfo>("target%d"), i);
    rows[n++] = rq::Color<ParamInfo>("color", PF_Pixel{255, 255, 255, 255}, kStoreColor, i);
    rows[n++] = rq::Popup<ParamInfo>("channel", 8, 1, "ch0|ch1|ch2|ch3|ch4|ch5|ch6|ch7",
                                     rq::Store<&ParamInfo::targetChannel>, i);
    rows[n++] = rq::GroupEnd<ParamInfo>();
  }
  for (int c = 0; c < kChannels; ++c) {
    rows[n++] = rq::Numbered(rq::GroupStart<ParamInfo>("blur-channel %d"), c);
    rows[n++] =
        rq::Popup<ParamInfo>("quality", 2, 1, "Low|High", rq::Store<&ParamInfo::quality>, c);
    rows[n++] = rq::FloatSlider<ParamInfo>("range", 0, 255, 0, 255, c < 2 ? 10.0 : 0.0, 1,
                                           rq::Store<&ParamInfo::range>, c);
    rows[n++] = rq::Checkbox<ParamInfo>("segmentation", "Enable", false,
                                        rq::Store<&ParamInfo::segmentation>, c);
    rows[n++] = rq::GroupEnd<ParamInfo>();
  }
  return rows;
}

struct Gradation : gradation::Identity {
  static constexpr auto kParams = MakeParams();
  static_assert(kParams.size() + 1 == 105);
};

}  // namespace

RQ_EFFECT_ENTRY_POINT(Gradation)
