// ColorChange's parameter table (which fills ParamInfo) and entry point.
#include "color_change.h"

namespace color_change {
namespace {

using Spec = rq::ParamSpec<ParamInfo>;

constexpr auto kStoreFrom =
    rq::StoreColor<&ParamInfo::fromColor8, &ParamInfo::fromColor16, &ParamInfo::fromColorF>;
constexpr auto kStoreTo =
    rq::StoreColor<&ParamInfo::toColor8, &ParamInfo::toColor16, &ParamInfo::toColorF>;
constexpr PF_Pixel kWhite{255, 255, 255, 255};
constexpr int kRowsPerEntry = 5;
constexpr size_t kRows = 2 + kRowsPerEntry * kEntries;

// Disk ids are the indices (1 = tolerance), so this order is part of every saved
// project.  Names are Shift-JIS.
constexpr std::array<Spec, kRows> MakeParams() {
  std::array<Spec, kRows> t{};
  // "許容値" (tolerance)
  t[0] = rq::FloatSlider<ParamInfo>(
      "\x8B\x96\x97"
      "e\x92l",
      0, 100, 0, 100, 0.0, 1, rq::Store<&ParamInfo::tolerance>);
  // "すべて実行" (apply all)
  t[1] = rq::Checkbox<ParamInfo>("\x82\xB7\x82\xD7\x82\xC4\x8E\xC0\x8Ds", "Enable", true,
                                 rq::Store<&ParamInfo::applyAll>);
  for (int k = 0; k < kEntries; ++k) {
    Spec* r = &t[2 + kRowsPerEntry * k];
    // "変更色%d" (change colour k), numbered from 0
    r[0] = rq::Numbered(rq::GroupStart<ParamInfo>("\x95\xCF\x8DX\x90"
                                                  "F%d"),
                        k);
    // "実行" (apply)
    r[1] = rq::Checkbox<ParamInfo>("\x8E\xC0\x8Ds", "Enable", false,
                                   rq::Store<&ParamInfo::entryEnabled>, k);
    // "変更前" (before: the colour to find)
    r[2] = rq::Color<ParamInfo>("\x95\xCF\x8DX\x91O", kWhite, kStoreFrom, k);
    // "変更後" (after: its replacement)
    r[3] = rq::Color<ParamInfo>("\x95\xCF\x8DX\x8C\xE3", kWhite, kStoreTo, k);
    r[4] = rq::GroupEnd<ParamInfo>();
  }
  return t;
}

struct ColorChange : color_change::Identity {
  static constexpr auto kParams = MakeParams();
};
static_assert(ColorChange::kParams.size() + 1 == 83);

}  // namespace
}  // namespace color_change

RQ_EFFECT_ENTRY_POINT(color_change::ColorChange)
